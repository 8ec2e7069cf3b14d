"""Cost of creating instances of a class whose __init__ is in a watched file (the loader writes
the instance tracker into it), against plain python creating the same instances, in the same run.

A program in a temporary folder defines two classes in a watched module:
  - P: a trivial __init__ (two attribute stores);
  - W: an __init__ doing about 2 us of work (a loop of additions).
It times N creations of P and N/10 of W (best of REPEATS passes in each of ROUNDS runs, plain
and engine alternating) and prints the time per instance; it also
keeps N instances of P alive and prints the memory they take (tracemalloc), so that the
tracker's own memory per instance is the engine's figure less plain python's, and what they add to the
time of a full collection.
Goals: P at most 1.5x plain, W at most 1.1x plain. Beside each ratio: the same class compiled
as python compiles it (untracked) in the engine's own process, timed in turns with the tracked
one, which is free of the noise between two processes on a shared machine. Run with the built tree on PYTHONPATH:

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_instance_tracking.py
    PYTHONPATH=. /usr/bin/python3.11 bench/bench_instance_tracking.py --instructions
        instructions per P() under valgrind's callgrind: plain python's, and the tracker's (a
        tracked P under the engine less an untracked copy of it), stable when other work shares
        the machine
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = str(Path(__file__).resolve().parent.parent)
N = int(os.environ.get("N", "300000"))
REPEATS = int(os.environ.get("REPEATS", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))

CLASSES = """\
class P:
    def __init__(self, x):
        self.x = x
        self.y = x + 1


class W:
    def __init__(self, x):
        total = 0
        for i in range(100):
            total += i * x
        self.total = total
"""

APP = """\
import sys
import time
import tracemalloc
from classes import P, W

N = int(sys.argv[1])
REPEATS = int(sys.argv[2])
WHICH = sys.argv[3]


def per_instance(cls, count):
    best = None
    for _ in range(REPEATS):
        began = time.perf_counter()
        for i in range(count):
            cls(i)
        took = (time.perf_counter() - began) / count
        best = took if best is None or took < best else best
    return best


# The same classes made untracked (their text compiled as python compiles it).
untracked = {}
exec(compile(open("classes.py").read(), "untracked.py", "exec"), untracked)

if WHICH == "time":
    # Tracked and untracked in turns, the best of each kept.
    for _ in range(2):
        for name, cls, count in (("P", P, N), ("W", W, max(N // 10, 1)),
                                 ("UP", untracked["P"], N), ("UW", untracked["W"], max(N // 10, 1))):
            print(name, per_instance(cls, count))
elif WHICH == "memory":
    import gc

    def collection():
        best = None
        for _ in range(REPEATS):
            began = time.perf_counter()
            gc.collect()
            took = time.perf_counter() - began
            best = took if best is None or took < best else best
        return best

    P(0)  # a first instance makes what every later one shares
    alone = collection()  # the process's own objects (the engine's, under the engine)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    kept = [P(i) for i in range(N)]
    print("M", (tracemalloc.get_traced_memory()[0] - before) / N)
    tracemalloc.stop()
    print("G", collection() - alone)
else:
    # Against the untracked class, the engine's own start and threads cost both counts the same.
    C = P if WHICH == "count-P" else untracked["P"]
    for i in range(N):
        C(i)
"""


def make_project(folder: Path) -> None:
    (folder / "classes.py").write_text(CLASSES)
    (folder / "app.py").write_text(APP)


def run(folder: Path, home: Path, engine: bool, which: str, count: int, wrap=()) -> str:
    env = {**os.environ, "HOME": str(home), "QZ_PRINTLOGO": "0", "PYTHONPATH": TREE,
           "PYDEVD_DISABLE_FILE_VALIDATION": "1"}
    args = [PYTHON, "-m", "tessaly", "run", "app.py"] if engine else [PYTHON, "app.py"]
    out = subprocess.run([*wrap, *args, str(count), str(REPEATS), which], cwd=folder, env=env,
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(out.stdout + out.stderr)
    return out.stdout + out.stderr


def figures(text: str) -> dict:
    found = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("P", "W", "UP", "UW", "M", "G"):
            found[parts[0]] = float(parts[1])
    return found


def instructions(folder: Path, home: Path, engine: bool, which: str, count: int) -> int:
    text = run(folder, home, engine, which, count,
               wrap=("valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"))
    return next(int(line.split()[-1].replace(",", "")) for line in text.splitlines() if "Collected" in line)


def main(argv):
    base = Path(tempfile.mkdtemp(prefix="tessaly-bench-track-"))
    try:
        make_project(base)
        home = base / "home"
        home.mkdir()
        run(base, home, True, "count-P", 1)  # the engine's cache is made: later starts read it
        if argv[:1] == ["--instructions"]:
            count = 100000
            plain = (instructions(base, home, False, "count-P", count) - instructions(base, home, False, "count-P", 0)) / count
            tracked = instructions(base, home, True, "count-P", count)
            untracked = instructions(base, home, True, "count-Q", count)
            print(f"instructions per P(): plain python {plain:.0f}; the tracker's under the engine "
                  f"{(tracked - untracked) / count:.0f} (a tracked P against an untracked copy)")
            return
        # Alternating runs, the best of each kept: the machine is shared, and a run that lands on
        # a busy core is slow for its whole length.
        plain, engine = {}, {}
        for _ in range(ROUNDS):
            for best, on in ((plain, False), (engine, True)):
                for name, value in figures(run(base, home, on, "time", N)).items():
                    best[name] = min(best.get(name, value), value)
        plain_heap = figures(run(base, home, False, "memory", N))
        engine_heap = figures(run(base, home, True, "memory", N))
        plain_mem, engine_mem = plain_heap["M"], engine_heap["M"]
        for name, what, goal in (("P", "trivial __init__ (two stores)", 1.5), ("W", "__init__ of ~2 us work", 1.1)):
            ratio = engine[name] / plain[name]
            inside = engine[name] / engine["U" + name]
            print(f"{what:32s} plain {plain[name] * 1e9:6.0f} ns  engine {engine[name] * 1e9:6.0f} ns  "
                  f"{ratio:5.2f}x  (goal at most {goal}x: {'met' if ratio <= goal else 'NOT met'}); "
                  f"in the engine's process against an untracked copy {inside:5.2f}x")
        print(f"memory per live P: plain {plain_mem:.0f} B, engine {engine_mem:.0f} B, "
              f"tracker {engine_mem - plain_mem:.0f} B per instance")
        print(f"full collection, share of {N} live P: plain {plain_heap['G'] * 1e3:.1f} ms, engine "
              f"{engine_heap['G'] * 1e3:.1f} ms, {engine_heap['G'] / plain_heap['G']:.2f}x")
        print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
