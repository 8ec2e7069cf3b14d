"""The run tracker and its runs in a fresh interpreter, with a recording stand-in for the service:
the offline run keeps a bounded number of events, add_event never raises and starts no thread per
event, the replay goes past an event it cannot send, the test kinds that register nothing."""
import json
import textwrap

import pytest

from conftest import run_python, settings_code

SETUP = """
    import json, sys, threading, time, types
    from tessaly.vexil.injected_names import InjectedNames, injected_holder
    from tessaly.vexil.telemetry import RunTracker, ReloadTelemetry, UserErrorTelemetry, UserDb
    from tessaly.vexil.telemetry import run_session as rs

    sent = []
    class RunClient:
        def __getattr__(self, kind):
            def post(data):
                if STALL.is_set():
                    time.sleep(3600)
                sent.append((kind, data))
            return post
    class UserClient:
        def __init__(self, uuid):
            self.uuid = uuid
        def run(self, uuid):
            return RunClient()
        def start_run(self, record):
            sent.append(("run", record))
            REPLY.wait(10)
            return {"msg": "hello\\x1b[2J from the service", "user_uuid": self.uuid}
    class Api:
        def user(self, uuid):
            return UserClient(uuid)
    STALL, REPLY = threading.Event(), threading.Event()
    core = types.SimpleNamespace(config=types.SimpleNamespace(watched_paths=[], ignored_paths=[]),
                                 debugger=types.SimpleNamespace(enabled=False))
    tracker = RunTracker(events_api=Api(), user_db=UserDb(), core=core)
    injected_holder.install(InjectedNames.core, core)
    def reload(i):
        return ReloadTelemetry(path="p.py", module="m", actions=[str(i)])
"""


def run_session(code, kind=None, tmp_path=None):
    res = run_python(settings_code(test_kind=kind) + textwrap.dedent(SETUP) + textwrap.dedent(code),
                     env={"HOME": str(tmp_path)} if tmp_path else None, timeout=120)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


def test_events_kept_offline_are_sent_once_registered_in_order(tmp_path):
    got = run_session("""
        run = tracker.current_run
        for i in range(3):
            run.add_event(reload(i))
        class Odd(UserErrorTelemetry):
            pass
        run.add_event(Odd(path="p", module="m", line=1))   # no sender for it: dropped when sent on
        run.add_event(reload(3))
        REPLY.set()
        end = time.time() + 20
        while time.time() < end and len([k for k, _ in sent if k == "reload"]) < 4:
            time.sleep(0.05)
        online = tracker.current_run
        print(json.dumps([bool(run), bool(online), online is tracker.run, len(run.events),
                          [d["actions"] for k, d in sent if k == "reload"], [k for k, _ in sent][0]]))
    """, tmp_path=tmp_path)
    assert got == [False, True, True, 5, [["0"], ["1"], ["2"], ["3"]], "run"]


def test_the_offline_run_keeps_the_latest_events_and_counts_the_dropped(tmp_path):
    got = run_session("""
        run = tracker.current_run
        for i in range(1500):
            run.add_event(reload(i))
        print(json.dumps([len(run.events), run.dropped_events, run.events[0].actions, run.events[-1].actions,
                          threading.active_count()]))
    """, kind="unit", tmp_path=tmp_path)
    assert got == [1000, 500, ["500"], ["1499"], 1]


@pytest.mark.parametrize("kind, registers", [("unit", False), ("integr", False), (None, True)])
def test_test_kinds_that_register_nothing(tmp_path, kind, registers):
    got = run_session("""
        REPLY.set()
        time.sleep(2.5)
        print(json.dumps([bool(tracker.current_run), [k for k, _ in sent],
                          [t.name for t in threading.enumerate() if t.name.endswith("-session")]]))
    """, kind=kind, tmp_path=tmp_path)
    assert got == ([True, ["run"], ["tessaly-session"]] if registers else [False, [], []])


def test_a_stalled_service_meets_one_worker_and_a_bounded_queue(tmp_path):
    got = run_session("""
        REPLY.set()
        end = time.time() + 20
        while time.time() < end and not tracker.online_run:
            time.sleep(0.05)
        STALL.set()
        run = tracker.current_run
        for i in range(20000):
            run.add_event(reload(i))
        print(json.dumps([bool(run), [t.name for t in threading.enumerate() if t.name.endswith("-session")],
                          rs.dropped_session_jobs() > 19000]))
    """, tmp_path=tmp_path)
    assert got == [True, ["tessaly-session"], True]


def test_the_services_message_is_shown_without_control_characters_and_ids_are_checked(tmp_path):
    got = run_session("""
        REPLY.set()
        end = time.time() + 20
        while time.time() < end and not tracker.online_run:
            time.sleep(0.05)
        print(json.dumps([tracker.online_run.message, tracker.run_id == tracker.online_run.uuid]))
    """, tmp_path=tmp_path)
    assert got == ["hello[2J from the service", True]
