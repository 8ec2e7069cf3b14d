"""The buffered hand-over of the engine's records to the run session, under threads: every record
reaches the run session once, in each thread's order, with WARNING records and timed hand-overs
happening and the run's registration replaying the offline events at the same time; records made
before the Core exists go with the first hand-over; nothing is buffered under the harness kinds."""
import json
import textwrap

import pytest

from conftest import run_python, settings_code

# Records are kept for the run session only where a usage-events service is configured (nothing
# is reached here: every run session below has a stand-in client or none).
SERVICE = {"QZ_ACCOUNTSERVICEURL": "https://127.0.0.1:9/api"}

STRESS = settings_code(log__flush_interval=0.02) + textwrap.dedent("""
    import json, os, sys, threading, time, types
    from tessaly.vexil import logs
    from tessaly.vexil.injected_names import InjectedNames, injected_holder
    from tessaly.vexil.telemetry import RunTracker, UserDb
    log = logs.log_manager.get_logger("tessaly.vexil.stress")
    for i in range(10):
        log.info(f"pre-{i}")                # no Core yet: kept

    received, batches = [], []
    class RunClient:
        def log(self, payloads):
            batches.append(len(payloads))
            received.extend(p["msg"] for p in payloads)
        def __getattr__(self, name):
            return lambda data: None
    class UserClient:
        def __init__(self, uuid): self.uuid = uuid
        def run(self, uuid): return RunClient()
        def start_run(self, record):
            time.sleep(0.3)                # the replay comes while the threads log
            return {"msg": None, "user_uuid": self.uuid}
    class Api:
        def user(self, uuid): return UserClient(uuid)
    core = types.SimpleNamespace(config=None, debugger=None)
    core.run_session = RunTracker(events_api=Api(), user_db=UserDb(), core=core)
    injected_holder.install(InjectedNames.core, core)

    def work(k):
        for i in range(400):
            (log.warning if i % 37 == 0 else log.info)(f"t{k}-{i}")
            if i % 100 == 0:
                time.sleep(0.01)
    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads: t.start()
    for t in threads: t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    end = time.time() + 20
    while time.time() < end and not core.run_session.online_run:
        time.sleep(0.05)
    logs.log_manager.flush()
    end = time.time() + 20
    while time.time() < end and sum(1 for m in received if m.startswith("t")) < 3200:
        time.sleep(0.05)
    print(json.dumps([[m for m in received if m.startswith(("t", "pre-"))], max(batches)]))
""")


def test_every_record_reaches_the_run_session_once_in_each_threads_order(tmp_path):
    res = run_python(STRESS, env={"HOME": str(tmp_path), **SERVICE}, timeout=180)
    assert res.returncode == 0, res.stderr
    received, largest = json.loads(res.stdout.strip().splitlines()[-1])
    assert [m for m in received if m.startswith("pre-")] == [f"pre-{i}" for i in range(10)]
    assert received.index("pre-9") < min(received.index(f"t{k}-0") for k in range(8))
    for k in range(8):
        mine = [m for m in received if m.startswith(f"t{k}-")]
        assert mine == [f"t{k}-{i}" for i in range(400)], k
    assert largest <= 60  # batches stay near the capacity (5 growing to 50)


@pytest.mark.parametrize("kind, buffered", [(None, True), ("cluster", True), ("unit", False), ("integr", False),
                                            ("e2e", False)])
def test_records_are_buffered_only_without_a_harness_kind_or_in_the_cluster_kind(kind, buffered):
    # (and only with a service configured: test_a_logger_says_whether_a_record_would_reach_a_handler)
    res = run_python(settings_code(test_kind=kind) + textwrap.dedent("""
        import json, threading, time
        from tessaly.vexil import logs
        mgr = logs.LogManager()
        mgr.get_logger("tessaly.vexil.x").warning("w")
        threads = [t.name for t in threading.enumerate() if t.name.endswith("-internal")]
        print(json.dumps([type(mgr.logger.handlers[0]).__name__ if mgr.buffered_handler else None,
                          len(threads)]))
    """), env=SERVICE)
    assert res.returncode == 0, res.stderr
    handler, threads = json.loads(res.stdout.strip().splitlines()[-1])
    assert handler == ("BufferedHandler" if buffered else None)
    assert threads == (1 if buffered else 0)


def test_a_timed_hand_over_that_fails_clears_its_thread(tmp_path):
    res = run_python(settings_code(log__flush_interval=0.05) + textwrap.dedent("""
        import json, threading, time, types
        from tessaly.vexil import logs
        mgr = logs.LogManager()
        calls = []
        def failing_flush():
            calls.append(1)
            raise RuntimeError("broken hand-over")
        mgr.flush = failing_flush
        log = mgr.get_logger("tessaly.vexil.x")
        log.info("first")
        time.sleep(0.5)
        log.info("second")             # starts the next timed hand-over
        time.sleep(0.5)
        print(json.dumps([len(calls), mgr.flush_thread is None]))
    """), env={"HOME": str(tmp_path), **SERVICE})
    assert res.returncode == 0, res.stderr
    assert json.loads(res.stdout.strip().splitlines()[-1]) == [2, True]


# The same calls through a manager whose logger is not made (its records are kept as their raw
# parts) and through one with a log file (its records are the logging package's): the run session
# must send the same payloads for both, each naming the calling line.
ROADS = textwrap.dedent("""
    import json, sys, time, types
    import tessaly.vexil.settings as S
    from tessaly.vexil import logs
    from tessaly.vexil.injected_names import InjectedNames, injected_holder
    from tessaly.vexil.telemetry import RunTracker, UserDb
    real = S.get_settings
    def with_file():
        s = real()
        s.log_file = sys.argv[1]
        return s
    S.get_settings = with_file
    built = logs.LogManager()
    S.get_settings = real
    light = logs.LogManager()
    assert built.__dict__.get("_unbuilt") is None and light.__dict__.get("_unbuilt") is not None

    payloads = []
    class RunClient:
        def log(self, batch): payloads.extend(batch)
        def __getattr__(self, name): return lambda data: None
    class UserClient:
        def __init__(self, uuid): self.uuid = uuid
        def run(self, uuid): return RunClient()
        def start_run(self, record): return {"msg": None, "user_uuid": self.uuid}
    class Api:
        def user(self, uuid): return UserClient(uuid)
    core = types.SimpleNamespace(config=None, debugger=None)
    core.run_session = RunTracker(events_api=Api(), user_db=UserDb(), core=core)
    injected_holder.install(InjectedNames.core, core)
    end = time.time() + 20
    while time.time() < end and not core.run_session.online_run:
        time.sleep(0.02)

    def call(manager, method, *args, **kwargs):
        getattr(manager.get_logger("tessaly.vexil.roads"), method)(*args, **kwargs)  # CALL_LINE

    CASES = {
        "plain": ("info", ("plain",), {}),
        "extras": ("info", ("caf\\u00e9 \\u20ac ok",), {"data": {"path": "p\\u00e9", "count": 3, "k": (1, 2)},
                                                       "tags": ["watch", "reload"]}),
        "user debug": ("user_debug", ("ud",), {}),
        "warning": ("warning", ("w",), {}),
        "traceback": ("error", ("e",), {"exc_info": True}),
        "call stack": ("error", ("f",), {"frame": sys._getframe()}),
    }
    out = {}
    for case, (method, args, kwargs) in CASES.items():
        for road, manager in (("light", light), ("built", built)):
            before = time.time()
            try:
                raise ValueError("boom")
            except ValueError:
                call(manager, method, *args, **kwargs)
            manager.flush()
            end = time.time() + 20
            while time.time() < end and not any(q["name"] == "roads" for q in payloads):
                time.sleep(0.02)
            (p,) = [q for q in payloads if q["name"] == "roads"]
            payloads.clear()
            stamp = p.pop("datetime").timestamp()
            assert before - 0.01 <= stamp <= time.time() + 0.01, (case, road, before, stamp)
            out.setdefault(case, {})[road] = p
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def payloads_of_both_roads(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    res = run_python(ROADS, env={"HOME": str(home), **SERVICE}, args=[str(home / "engine.log")], timeout=120)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


CALL_LINE = next(i for i, line in enumerate(ROADS.splitlines(), 1) if "# CALL_LINE" in line)


@pytest.mark.parametrize("case, level, msg, tags, data, stack", [
    ("plain", 20, "plain", [], {}, False),
    ("extras", 20, "caf  ok", ["watch", "reload"], {"path": "p", "count": 3, "k": [1, 2]}, False),
    ("user debug", 45, "ud", [], {}, False),
    ("warning", 30, "w", [], {}, False),
    ("traceback", 40, "e", [], {}, False),  # the traceback never leaves
    ("call stack", 40, "f", [], {}, True),
])
def test_a_kept_record_reaches_the_run_session_as_a_record_of_the_logging_package(
        payloads_of_both_roads, case, level, msg, tags, data, stack):
    light, built = payloads_of_both_roads[case]["light"], payloads_of_both_roads[case]["built"]
    assert light == built
    assert (light["level"], light["name"], light["msg"]) == (level, "roads", msg)
    assert (light["tags"], light["data"]) == (tags, data)
    assert light["line"] == CALL_LINE
    assert [m.startswith("##### Call stack\n") for m in light["markdown"]] == ([True] if stack else [])


@pytest.mark.parametrize("road", ["light", "built"])
def test_a_full_buffer_hands_over_and_grows_and_a_warning_takes_what_is_held(road, tmp_path):
    res = run_python(textwrap.dedent(f"""
        import json, sys, types
        import tessaly.vexil.settings as S
        from tessaly.vexil import logs
        from tessaly.vexil.injected_names import InjectedNames, injected_holder
        real = S.get_settings
        def settings():
            s = real()
            if {road!r} == "built":
                s.log_file = sys.argv[1]
            return s
        S.get_settings = settings
        mgr = logs.LogManager()
        S.get_settings = real
        batches = []
        run = types.SimpleNamespace(add_event=lambda event: batches.append([r.msg for r in event]))
        injected_holder.install(InjectedNames.core, types.SimpleNamespace(
            run_session=types.SimpleNamespace(log_event_class=list, run=run)))
        log = mgr.get_logger("tessaly.vexil.x")
        for i in range(4):
            log.info(f"i{{i}}")
        held = len(batches)
        for i in range(4, 280):
            log.info(f"i{{i}}")
        log.info("a")
        log.info("b")
        log.warning("w")
        every = [f"i{{i}}" for i in range(280)] + ["a", "b", "w"]
        print(json.dumps([held, [len(b) for b in batches], batches[-1], sum(batches, []) == every]))
    """), env={"HOME": str(tmp_path), **SERVICE}, args=[str(tmp_path / "engine.log")])
    assert res.returncode == 0, res.stderr
    held, sizes, last, in_order = json.loads(res.stdout.strip().splitlines()[-1])
    assert held == 0
    # 5 + 10 + ... + 50 = 275 records in ten hand-overs; the warning takes the 7 held since and itself
    assert sizes == [5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 8]
    assert last == [f"i{i}" for i in range(275, 280)] + ["a", "b", "w"] and in_order
