"""Managed threads: names, daemon flag, the reloader guard around the target, debugger-id waits."""
import threading
import time

import pytest

from conftest import run_python

from tessaly.vexil.support import wait as wait_module
from tessaly.vexil.utils import threads
from tessaly.vexil.utils.threads import EngineThread, ManagedThread


@pytest.mark.parametrize("role, name", [
    ("ide", "tessaly-ide"),
    ("cmd-ingester", "tessaly-cmd-ingester"),
    (None, "tessaly-None"),
    (7, "tessaly-7"),
])
def test_thread_name_is_product_and_role(role, name):
    assert threads.thread_name(role) == name
    thread = ManagedThread(target=lambda: None, name=role) if role is not None else ManagedThread(target=lambda: None)
    assert thread.name == name


def test_managed_thread_is_an_unstarted_daemon_until_started():
    ran = threading.Event()
    thread = ManagedThread(target=ran.set, name="ide")
    assert thread.daemon
    assert isinstance(thread, EngineThread) and isinstance(thread, threading.Thread)
    time.sleep(0.05)
    assert not ran.is_set() and thread.ident is None
    thread.start()
    thread.join(5)
    assert ran.is_set() and not thread.is_alive()


def test_extra_keywords_are_ignored_and_daemon_cannot_be_switched_off():
    seen = []
    thread = ManagedThread(target=lambda *a, **k: seen.append((a, k)), name="x", daemon=False,
                           kwargs={"boom": 1}, whatever=3)
    assert thread.daemon
    thread.start()
    thread.join(5)
    assert seen == [((), {})]


def test_target_gets_exactly_the_argument_tuple_and_its_result_is_dropped():
    seen = []

    def target(a, b):
        seen.append((a, b))
        return "dropped"

    thread = ManagedThread(target=target, name="cmd-ingester", args=("a", 2))
    thread.start()
    thread.join(5)
    assert seen == [("a", 2)]


def test_missing_target_fails_with_key_error():
    with pytest.raises(KeyError):
        ManagedThread(name="ide")


def test_is_managed_thread():
    class Sub(ManagedThread):
        pass

    assert not threads.is_managed_thread(threading.main_thread())
    assert not threads.is_managed_thread(threading.Thread(target=lambda: None))
    assert not threads.is_managed_thread(EngineThread(target=lambda: None))
    assert threads.is_managed_thread(ManagedThread(target=lambda: None, name="a"))
    assert threads.is_managed_thread(Sub(target=lambda: None, name="b"))


# A target that fails on a managed thread: the guard logs it as a reloader error (with the
# traceback of the failure) and the thread ends quietly; exceptions that are not ordinary ones
# pass the guard and reach the thread's own exception hook.
GUARD_PROBE = """
    import sys, threading
    from tessaly.vexil import logs
    from tessaly.vexil.utils.threads import ManagedThread

    records = []
    class Catch:
        level = 0
        def handle(self, record):
            records.append(record)
    logs.log_manager.logger.addHandler(Catch())
    hooked = []
    threading.excepthook = lambda args: hooked.append(args.exc_type.__name__)

    def fail():
        raise {exc}("bad value")

    t = ManagedThread(target=fail, name="event-handler")
    t.start()
    t.join(5)
    print("alive", t.is_alive())
    print("hooked", hooked)
    for r in records:
        print("record", r.levelname, r.getMessage())
        print("traceback", "{exc}: bad value" in r.data.get("traceback", ""))
"""


def test_failing_target_is_logged_as_reloader_error_and_contained():
    res = run_python(GUARD_PROBE.replace("{exc}", "ValueError"))
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert "alive False" in lines and "hooked []" in lines
    assert "record ERROR Reloader Error" in lines
    assert "traceback True" in lines
    # the user is told in red on the real error stream
    assert "\x1b[38;2;255;0;0m" in res.stderr


def test_interrupt_in_target_passes_the_guard():
    res = run_python(GUARD_PROBE.replace("{exc}", "KeyboardInterrupt"))
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert "hooked ['KeyboardInterrupt']" in lines
    assert not any(line.startswith("record") and "Reloader Error" in line for line in lines)


@pytest.fixture
def sleeps(monkeypatch):
    calls = []
    monkeypatch.setattr(wait_module, "sleep", lambda s: calls.append(s))
    return calls


class FakeThread:
    ident = 4242


def test_debugger_id_wait_gives_up_after_ten_checks(sleeps):
    assert threads.wait_for_debugger_id(FakeThread()) is False
    assert sleeps == [0.01] * 10
    assert threads.wait_for_debugger_id_by_ident(FakeThread()) == 4242


def test_debugger_id_present_answers_at_once(sleeps):
    thread = FakeThread()
    thread.__pydevd_id__ = 7
    assert threads.wait_for_debugger_id(thread) is True
    assert threads.wait_for_debugger_id_by_ident(thread) == 7
    assert sleeps == []


def test_debugger_id_set_while_waiting(monkeypatch):
    thread = FakeThread()
    checks = []

    def sleep(seconds):
        checks.append(seconds)
        if len(checks) == 3:
            thread.__pydevd_id__ = "pid_1_id_9"

    monkeypatch.setattr(wait_module, "sleep", sleep)
    assert threads.wait_for_debugger_id_by_ident(thread) == "pid_1_id_9"
    assert len(checks) == 3


def test_real_debugger_wait_takes_about_a_tenth_of_a_second():
    start = time.monotonic()
    assert threads.wait_for_debugger_id(threading.current_thread()) is False
    assert 0.08 <= time.monotonic() - start < 1.0


# Daemon threads that are still sleeping, waiting or spinning when the program ends: the
# interpreter ends them while it shuts down, and the process must still exit normally.
SHUTDOWN_PROBE = """
    import time
    import tessaly.vexil
    from tessaly.vexil.utils.threads import ManagedThread
    from tessaly.vexil.utils import terminal
    from tessaly.vexil.support import wait_until, poll_until

    def sleeper():
        while True:
            time.sleep(0.001)

    def waiter():
        wait_until(10 ** 7, 0.001, condition=lambda: False)

    def poller():
        poll_until(lambda: False, interval=0.001, timeout=10 ** 6)

    for target in (sleeper, waiter, poller) * 3:
        ManagedThread(target=target, name="background").start()
    terminal.spinner().__enter__()
    time.sleep(0.05)
    print("done")
"""


@pytest.mark.parametrize("attempt", range(3))
def test_process_exits_cleanly_with_busy_managed_threads(attempt):
    res = run_python(SHUTDOWN_PROBE, timeout=30)
    assert res.returncode == 0, res.stderr
    assert "done" in res.stdout
