"""The line profiler end to end: programs started as the IDE starts them under its debugger
(`tessaly pydev_proxy <pydevd's script> ... --file app.py`) with profiling on, against the fake IDE
debug server and the fake plug-in, which names the files open in the IDE and receives the
LineProfile events.

The profiler hears the lines of frames that the debugger traces. Without fast debug, the engine
traces a function's frames when a breakpoint lies in it: each profiled function holds a
breakpoint whose condition is never true."""
from __future__ import annotations

import collections
import json
import re
import textwrap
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


GENERATOR_APP = """\
    import asyncio, os

    def numbers():
        n = 0
        while True:
            n += sum(range(2000))  # 6: the generator's busy line
            yield n

    async def ticks(count):
        for _ in range(count):
            sum(range(2000))  # 12: the coroutine's busy line
            await asyncio.sleep(0)

    print("READY", flush=True)
    made = numbers()
    runs = 0
    while not os.path.exists("stop"):
        for _ in range(200):
            next(made)
        asyncio.run(ticks(50))
        runs += 1
    print("RUNS", runs, flush=True)
    print("DONE", flush=True)
    """


def test_a_resumed_frame_keeps_its_number(project, profiled):
    """A generator or coroutine frame is one frame for its life: every resumption's figures go
    under one frame number; a coroutine run again is a new frame."""
    project.write("app.py", GENERATOR_APP)
    p = profiled([("app.py", 6, "numbers", "False"), ("app.py", 12, "ticks", "False")])
    p.wait_output("READY")
    p.plugin.wait_connected()
    p.open_files("app.py")
    p.wait_profile(lambda events: per_line(events, "time_values")[6] > 200_000_000
                   and len({e["frame_uuid"] for e in events if "12" in e["time_values"]}) >= 3,
                   "0.2 s on the generator's line and three runs of the coroutine")
    p.stop()
    generator = {e["frame_uuid"] for e in p.profiles() if "6" in e["time_values"]}
    assert len(generator) == 1, generator
    # Each run's coroutine resumes 50 times: its frames are the runs (at most as many as the
    # program made), not the resumptions.
    runs = collections.Counter(e["frame_uuid"] for e in p.profiles() if "12" in e["time_values"])
    made = int(re.search(r"RUNS (\d+)", "".join(p.out)).group(1))
    assert 0 < len(runs) <= made and not generator & set(runs), runs


# Figures against a hand count. Each program times its own marked lines with perf_counter (the
# timing is on the marked line itself, so it belongs to that line's figure) and prints, per
# thread, the seconds it counted; the profiler's figure of a line may not exceed it by more
# than the sampling's own cost, and the line that does the work must get most of its count.
# The callers hold no breakpoint unless the case says so: the debugger then hears only the
# first line after each return in them.

FIGURES_HEAD = """\
    import json, os, threading, time
    from collections import defaultdict
    now = time.perf_counter
    counted = defaultdict(lambda: defaultdict(float))
    names = {}
    """

FIGURES_TAIL = """\
    def run(target):
        mine = counted[threading.get_ident()]
        target(mine)
        me = threading.current_thread()
        names[threading.get_ident()] = getattr(me, "__pydevd_id__", None) or me.ident

    print("READY", flush=True)
    while not os.path.exists("go"):
        time.sleep(0.02)
    threads = [threading.Thread(target=run, args=(main,)) for _ in range(THREADS)]
    for t in threads: t.start()
    for t in threads: t.join()
    time.sleep(1.2)  # one more pass of the profiler
    print("COUNTED", json.dumps({str(names[k]): v for k, v in counted.items()}), flush=True)
    """

CALL = """\
    THREADS = {threads}

    def work():
        time.sleep(0.04)  # <callee>
        return 1

    def main(mine):
        n = 0
        while not os.path.exists("stop"):
            t = now(); work(); mine["call"] += now() - t  # <call>
            t = now(); n += 1; mine["after"] += now() - t  # <after>
    """

GENERATOR = """\
    THREADS = 1

    def produce():
        while True:
            t = now(); time.sleep(0.03); counted[threading.get_ident()]["made"] += now() - t  # <made>
            yield 1  # <yield>

    def main(mine):
        t = now()
        for item in produce():  # <for>
            mine["for"] += now() - t
            t = now(); time.sleep(0.02); mine["used"] += now() - t  # <used>
            if os.path.exists("stop"):  # <check>
                break
            t = now()
    """

# Each depth's call line counts the depths below it, by hand and in the figures alike.
RECURSION = """\
    THREADS = 1

    def down(depth):
        if depth == 0:  # <test>
            t = now(); time.sleep(0.01); counted[threading.get_ident()]["leaf"] += now() - t  # <leaf>
            return 0
        t = now(); down(depth - 1); counted[threading.get_ident()]["deeper"] += now() - t  # <deeper>
        return depth

    def main(mine):
        while not os.path.exists("stop"):
            t = now(); down(4); mine["call"] += now() - t  # <call>
            t = now(); mine["after"] += now() - t  # <after>
    """


# A function that holds a breakpoint holds its own exceptions for a fix: the raising function
# holds none, and calls one that does.
RAISES = """\
    THREADS = 1

    def work():
        time.sleep(0.04)  # <callee>
        return 1

    def fail():
        t = now(); work(); counted[threading.get_ident()]["inner"] += now() - t  # <inner>
        raise ValueError("no")

    def main(mine):
        while not os.path.exists("stop"):
            t = now()
            try:
                fail()  # <call>
            except ValueError:  # <except>
                mine["call"] += now() - t  # <handler>
            t = now(); mine["after"] += now() - t  # <after>
    """


def marker_lines(source):
    lines = {}
    for number, text in enumerate(source.splitlines(), 1):
        if "# <" in text:
            lines[text.split("# <")[1].split(">")[0]] = number
    return lines


@pytest.mark.parametrize("body, traced, worked, idle", [
    pytest.param(CALL.format(threads=1), ["callee"], ["call"], ["after"], id="call-untraced-caller"),
    pytest.param(CALL.format(threads=1), ["callee", "after"], ["call"], ["after"], id="call-traced-caller"),
    pytest.param(CALL.format(threads=4), ["callee"], ["call"], ["after"], id="threads"),
    # the generator's own lines, and its consumer's: the time the generator waits at its yield
    # is the consumer's, and the resuming line gets the generator's
    pytest.param(GENERATOR, ["made", "check"], ["made", "for", "used"], ["yield"], id="generator"),
    pytest.param(RECURSION, ["test"], ["leaf", "deeper", "call"], ["after"], id="recursion"),
    pytest.param(RAISES, ["callee"], ["call", "inner"], ["except", "handler", "after"], id="callee-raises"),
])
def test_line_figures_match_a_hand_count(project, profiled, body, traced, worked, idle):
    source = textwrap.dedent(FIGURES_HEAD) + textwrap.dedent(body) + textwrap.dedent(FIGURES_TAIL)
    (project.folder / "app.py").write_text(source)
    lines = marker_lines(source)
    function_of = {"callee": "work", "after": "main", "made": "produce", "check": "main", "test": "down"}
    p = profiled([("app.py", lines[m], function_of[m], "False") for m in traced])
    p.wait_output("READY")
    p.plugin.wait_connected()
    p.open_files("app.py")
    time.sleep(1.0)  # the open files reach the engine
    (project.folder / "go").write_text("")
    time.sleep(3.0)
    p.stop()
    out = "".join(p.out)
    counted = json.loads(out.split("COUNTED ", 1)[1].splitlines()[0])
    figures = collections.defaultdict(collections.Counter)
    for event in p.profiles():
        if not event["partial"]:
            for line, amount in event["time_values"].items():
                figures[str(event["thread_id"])][int(line)] += amount / 1e9
    ratios = collections.defaultdict(list)
    for thread, hand in counted.items():
        got = figures.get(thread, {})
        for mark in worked + idle:
            # nothing is charged beyond what the line took, whoever else ran meanwhile
            assert got.get(lines[mark], 0) <= hand.get(mark, 0) * 1.15 + 0.03, (mark, got, hand)
        for mark in worked:
            ratios[mark].append(got.get(lines[mark], 0) / hand[mark])
    # the thread that the profiler followed (one per function at a time) got its lines' time
    for mark in worked:
        assert max(ratios[mark]) > 0.6, (mark, ratios, figures, counted)
