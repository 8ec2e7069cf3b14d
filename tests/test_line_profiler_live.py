"""The line profiler end to end: programs started as the IDE starts them under its debugger
(`tessaly pydev_proxy <pydevd's script> ... --file app.py`) with profiling on, against the fake IDE
debug server and the fake plug-in, which names the files open in the IDE and receives the
LineProfile events.

The profiler hears the lines of frames that the debugger traces. Without fast debug, the engine
traces a function's frames when a breakpoint lies in it: each profiled function holds a
breakpoint whose condition is never true."""
from __future__ import annotations

import collections
import time
from pathlib import Path

import pytest

from ide_run import PYDEVD_SCRIPT, IdeRun
pytestmark = pytest.mark.skipif(not Path(PYDEVD_SCRIPT).exists(), reason="Debian's pydevd is not installed")


class Profiled(IdeRun):
    """A program under the engine and pydevd with profiling on; the plug-in receives its events."""

    def __init__(self, folder: Path, home: Path, breakpoints, env=None):
        super().__init__(folder, home, breakpoints, {"QZ_PROFILING_ENABLED": "1", **(env or {})})

    def profiles(self, path="app.py"):
        return [m for m in self.plugin.messages if m["ID"] == "LineProfile" and Path(m["path"]).name == path]

    def wait_profile(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.profiles()):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"{what} not seen; stderr:\n{self.stderr}")

    def stop(self):
        (self.folder / "stop").write_text("")
        code = self.finish()
        assert code == 0, self.stderr
        assert "Traceback" not in self.stderr, self.stderr


@pytest.fixture
def profiled(project):
    made = []

    def start(breakpoints, env=None):
        p = Profiled(project.folder, project.home, breakpoints, env)
        made.append(p)
        return p

    yield start
    for p in made:
        p.close()


def per_line(events, field):
    total = collections.Counter()
    for event in events:
        for line, amount in event[field].items():
            total[int(line)] += amount
    return total


APP = """\
    import os, tracemalloc
    import helper
    tracemalloc.start(5)  # the program's own tracing: the profiler uses it and leaves it alone

    def work(n):
        total = 0
        for i in range(n):
            total += sum(range(3000))  # 8: busy
            total += 1                 # 9: cheap
        return total

    def grow(keep):
        keep.append(bytearray(300_000))  # 13: allocates
        del keep[:-3]
        return len(keep)

    print("READY", flush=True)
    keep = []
    while not os.path.exists("stop"):
        work(20)
        helper.other(20)
        grow(keep)
    statistics = tracemalloc.take_snapshot().statistics("filename")
    print("TRACING", tracemalloc.is_tracing(), tracemalloc.get_traceback_limit(),
          any(s.traceback[0].filename == __file__ for s in statistics), flush=True)
    print("DONE", flush=True)
    """

HELPER = """\
    def other(n):
        total = 0
        for i in range(n):
            total += sum(range(3000))
        return total
    """


def test_time_and_memory_per_line_of_the_open_files(project, profiled):
    project.write("app.py", APP)
    project.write("helper.py", HELPER)
    p = profiled([("app.py", 7, "work", "False"), ("app.py", 13, "grow", "False")])
    p.wait_output("READY")
    p.plugin.wait_connected()
    p.open_files("app.py")
    p.wait_profile(lambda events: per_line(events, "time_values")[8] > 300_000_000, "0.3 s on the busy line")
    time.sleep(0.5)
    times = per_line(p.profiles(), "time_values")
    assert times[8] > 3 * times[9] > 0, times
    # memory is not collected before the IDE asks for it
    assert set(per_line(p.profiles(), "memory_values").values()) == {0}
    seen = len(p.profiles())
    p.plugin.send({"ID": "QuickConfig", "content": {"profiler": "Memory"}})
    p.wait_profile(lambda events: per_line(events[seen:], "memory_values")[13] >= 10 * 300_000,
                   "the allocating line's memory")
    p.plugin.send({"ID": "QuickConfig", "content": {"profiler": "Time"}})
    p.plugin.wait_for_id("QuickConfig", count=2)
    time.sleep(0.5)
    p.stop()
    assert "TRACING True 5 True" in "".join(p.out)
    # A function that holds a breakpoint is traced, and the frame guard then adds its file to the
    # open files: the helper's holds none, and its file is not open.
    assert p.profiles("helper.py") == [] and p.profiles()
    assert all(not e["partial"] for e in p.profiles())


SUSPENDED_APP = """\
    import os, time

    def slow():
        time.sleep(1.5)  # 4: long
        return 1

    def cheap():
        x = 1  # 8: the breakpoint
        return x

    print("READY", flush=True)
    while not os.path.exists("stop"):
        slow()
        cheap()
    print("DONE", flush=True)
    """


def test_partial_figures_and_suspensions(project, profiled):
    project.write("app.py", SUSPENDED_APP)
    p = profiled([("app.py", 4, "slow", "False"), ("app.py", 8, "cheap", "None")],
                 env={"QZ_PROFILING_PARTIALS": "1"})
    p.wait_output("READY")
    p.plugin.wait_connected()
    p.open_files("app.py")
    first = p.ide.next_suspension(0)
    time.sleep(2.0)  # suspended in the debugger: not the program's time
    p.ide.remove_break(project.folder / "app.py", 8)
    p.ide.resume(first.thread_id)
    # while the sleep runs, the time spent on it so far comes as partial figures
    p.wait_profile(lambda events: any(e["partial"] and e["time_values"].get("4", 0) > 0 for e in events),
                   "partial figures for the sleeping line")
    p.wait_profile(lambda events: per_line([e for e in events if not e["partial"]], "time_values")[4] > 2e9,
                   "two whole sleeps")
    p.stop()
    whole = per_line([e for e in p.profiles() if not e["partial"]], "time_values")
    assert 0 < whole[8] < 500_000_000, whole
    partial = [e for e in p.profiles() if e["partial"]]
    assert {e["pointer"] for e in partial if "4" in e["time_values"]} == {4}
