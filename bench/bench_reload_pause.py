"""The longest pause a program's thread sees while a 1,000-line module is reloaded, beside the
reload's own time.

A thread of the program stamps the time in a tight loop and keeps the longest gap between two
stamps that falls within a reload. The bench reloads the module through the reload transaction
(the file already saved; no file watcher), once with one function changed and once with a
hundred changed and one renamed, with the hold of the program's threads on (the engine's way:
from the first action to the last no other thread runs) and off (the threads run between the
actions, on a mix of old and new definitions).

Goal: with the hold on, the longest pause is at most the reload's own time (the program never
waits for more than the reload). Also shown: what a thread that waits inside the changed
function costs the reload (it waits for the thread to leave, at most 50 ms).

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_reload_pause.py
"""
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from live_reload import LiveProgram, bench_program  # noqa: E402
from tessaly.vexil.utils import misc  # noqa: E402

LINES = 1_000
ROUNDS = 15
SETTLE_LIMIT = 0.050  # the longest the reload waits for threads to leave the code it replaces
SETTLE_SLACK = 0.002


def module_text(version: int, changed: int) -> str:
    """Functions of three lines each; the first `changed` of them follow `version`, and the last
    of those is renamed with it."""
    parts = ["import math\n\n"]
    n = 0
    while sum(p.count("\n") for p in parts) < LINES:
        follows = n < changed
        name = f"helper_{n}_v{version}" if follows and n == changed - 1 else f"helper_{n}"
        value = n + version if follows else n
        parts.append(f"def {name}(x):\n    y = x * {n} + 1\n    return math.sqrt(abs(y)) + {value}\n\n\n")
        n += 1
    return "".join(parts)


class Stamper(threading.Thread):
    """Stamps the time in a tight loop; keeps the longest gap inside the marked span."""

    def __init__(self):
        super().__init__(daemon=True)
        self.span = None
        self.longest = 0.0
        self.running = True

    def run(self):
        last = time.perf_counter()
        while self.running:
            now = time.perf_counter()
            span = self.span
            if span is not None and now - last > self.longest and last >= span[0] and (span[1] is None or now <= span[1]):
                self.longest = now - last
            last = now

    def measure(self, work):
        self.longest = 0.0
        start = time.perf_counter()
        self.span = (start, None)
        work()
        end = time.perf_counter()
        time.sleep(0.02)  # the stamp that ends the last gap
        self.span = (start, end)
        time.sleep(0.005)
        pause = self.longest
        self.span = None
        return end - start, pause


def measure(program: LiveProgram, stamper: Stamper, name: str, changed: int, hold: bool):
    path = program.path(name)
    was = misc.use_thread_hold(hold)
    times, pauses = [], []
    try:
        for i in range(ROUNDS):
            path.write_text(module_text(1000 + i + (0 if hold else 500), changed))
            elapsed, pause = stamper.measure(lambda: program.reload(name))
            program.core.ide.events.clear()
            program.core.printed.clear()
            times.append(elapsed)
            pauses.append(pause)
    finally:
        misc.use_thread_hold(was)
    return statistics.median(times), statistics.median(pauses), max(pauses)


def settle_cost(program: LiveProgram, stamper: Stamper) -> bool:
    """What a thread that waits inside a function the save changes costs the reload: the reload
    waits for it to leave, at most the gate's limit, before it holds the threads."""
    name = "bench_pause_waiting"
    text = "import time\n\n\ndef wait():\n    time.sleep(0.2)\n    return {}\n\n\n" + module_text(0, 1)
    module = program.load(name, text.format(0))
    path = program.path(name)
    running = [True]

    def waiter():
        while running[0]:
            module.wait()

    def reload_time(first):
        times = []
        for i in range(5):
            time.sleep(0.25)  # the waiting thread is in a call of the current code again
            path.write_text(text.format(first + i))
            elapsed, _ = stamper.measure(lambda: program.reload(name))
            program.core.ide.events.clear()
            times.append(elapsed)
        return statistics.median(times)

    plain = reload_time(1)
    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    waited = reload_time(10)
    running[0] = False
    thread.join()
    # The wait ends at the limit and the hold then starts: the limit itself, and the few hundred
    # microseconds the wait's own polling and the hand-over of the lock take, are the goal.
    extra = waited - plain
    goal = SETTLE_LIMIT + SETTLE_SLACK
    print(f"a thread waiting inside the changed function: reload {waited * 1000:7.2f} ms, without it "
          f"{plain * 1000:.2f} ms; the wait for it to leave {extra * 1000:.2f} ms (goal <= {goal * 1000:.0f} ms: "
          f"the limit of {SETTLE_LIMIT * 1000:.0f} ms and {SETTLE_SLACK * 1000:.0f} ms for the hand-over)")
    return extra <= goal


def main():
    print(f"hold through the interpreter lock's own state: {misc.thread_hold_exact()}")
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        program = bench_program(folder)
        stamper = Stamper()
        stamper.start()
        met = True
        for changed in (1, 100):
            name = f"bench_pause_{changed}"
            program.load(name, module_text(0, changed))
            program.reload(name)  # warm
            for hold in (True, False):
                reload_time, pause, worst = measure(program, stamper, name, changed, hold)
                label = "hold on " if hold else "hold off"
                print(f"{changed:>3} changed, {label}: reload {reload_time * 1000:7.2f} ms; longest pause of the "
                      f"program's thread {pause * 1000:7.2f} ms (median), {worst * 1000:7.2f} ms (worst); "
                      f"ratio {pause / reload_time:4.2f} (goal <= 1)")
                if hold:
                    met = met and pause <= reload_time
        met = settle_cost(program, stamper) and met
        figures = misc.thread_hold_figures()
        print(f"holds {figures['holds']}, ended early by a blocking call {figures['let_go']}, "
              f"longest hold {figures['longest'] * 1000:.2f} ms")
        stamper.running = False
        program.close()
    print("goal met" if met else "goal NOT met")


if __name__ == "__main__":
    main()
