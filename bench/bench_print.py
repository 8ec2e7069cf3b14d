"""Cost of the program's prints under the engine: a watched script prints 300,000 pairs
(`print(i, "x")`) to /dev/null, run with `tessaly run` and with plain python, each timing its own
loop; the best of several runs of each.

Goal: the engine's loop at most 1.10x the plain one, with the standard output buffered (the
interpreter's default for a file or a pipe) and unbuffered (`-u`, PYTHONUNBUFFERED: each piece of
a print is a write system call of its own).

A third row runs plain python with one idle thread beside the loop. The engine watches files on
threads of its own, and a process with more than one thread pays for each system call what a
process with one does not (the C library's cancellation bookkeeping of write, the kernel's
reference count of the descriptor's file, which a process with one thread skips): with unbuffered
output that is most of the engine's figure, and no engine that watches from a thread can avoid
it. The ratio against that row is what the engine itself adds.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
RUNS = int(os.environ.get("RUNS", "7"))
PAIRS = int(os.environ.get("PAIRS", "300000"))
GOAL = 1.10

LOOP = """\
import sys, time
start = time.perf_counter()
for i in range({pairs}):
    print(i, "x")
sys.stderr.write(f"{{time.perf_counter() - start:.6f}}\\n")
"""

# The same loop with a thread waiting beside it, which never runs while the loop does.
WITH_THREAD = """\
import threading
idle = threading.Event()
threading.Thread(target=idle.wait, daemon=True).start()
""" + LOOP


def best_seconds(args, cwd, env):
    times = []
    for _ in range(RUNS):
        with open(os.devnull, "w") as null:
            res = subprocess.run(args, cwd=cwd, env=env, stdout=null, stderr=subprocess.PIPE, text=True,
                                 check=True, timeout=300)
        times.append(float(res.stderr.strip().splitlines()[-1]))
    return min(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "loop.py").write_text(LOOP.format(pairs=PAIRS))
        (work / "loop_thread.py").write_text(WITH_THREAD.format(pairs=PAIRS))
        (work / "home").mkdir()
        base = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        base.update(PYTHONPATH=str(TREE), HOME=str(work / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1")
        engine_met = True
        for label, extra in (("buffered", {}), ("unbuffered", {"PYTHONUNBUFFERED": "1"})):
            env = dict(base, **extra)
            plain = best_seconds([PYTHON, "loop.py"], work, env)
            thread = best_seconds([PYTHON, "loop_thread.py"], work, env)
            engine = best_seconds([PYTHON, "-m", "tessaly", "run", "loop.py"], work, env)
            ratio = engine / plain
            engine_met = engine_met and ratio <= GOAL
            print(f"{label:>10}: python {plain:.3f} s, python with an idle thread {thread:.3f} s,"
                  f" tessaly run {engine:.3f} s (best of {RUNS}, {PAIRS} prints)")
            print(f"{label:>10}: engine / python {ratio:.2f}x (goal: at most {GOAL:.2f}x)"
                  f" -> {'met' if ratio <= GOAL else 'NOT met'};"
                  f" engine / python with an idle thread {engine / thread:.2f}x")
    print(f"load: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
