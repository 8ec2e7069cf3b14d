"""CPU cost of an idle program under the engine, against the same program under plain Python.

The program prints a line and sleeps. Its CPU time is read from the scheduler's per-thread
counters (nanoseconds, every thread of the process) over a window once it has settled: the
engine's watching must cost nothing while nothing changes (blocking waits, no polling, no
re-walks of the tree). Measured for a small project and for a watched tree of 50,000 files.

Goal: under 0.1% of one core, in both cases.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
WINDOW = float(os.environ.get("WINDOW", "10"))
FILES = int(os.environ.get("FILES", "50000"))
GOAL = 0.001  # of one core

IDLE = """\
import time
print("ready", flush=True)
time.sleep(3600)
"""


def cpu_seconds(pid):
    """CPU time of every thread of the process so far (scheduler counters, nanoseconds)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def idle_share(args, cwd, env):
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        while proc.stdout.readline().strip() != "ready":
            if proc.poll() is not None:
                raise RuntimeError(f"{args} ended early")
        time.sleep(2)  # let start-up work (the first walk of the tree, the cache) finish
        start_cpu, start = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(WINDOW)
        used, elapsed = cpu_seconds(proc.pid) - start_cpu, time.monotonic() - start
        threads = len(list(Path(f"/proc/{proc.pid}/task").iterdir()))
        return used / elapsed, threads
    finally:
        proc.kill()
        proc.wait()


def make_tree(root, count):
    per_folder = 100
    for i in range(count):
        folder = root / "pkg" / f"d{i // (per_folder * 20)}" / f"s{i // per_folder}"
        if i % per_folder == 0:
            folder.mkdir(parents=True, exist_ok=True)
        (folder / f"m{i}.py").write_text("x = 1\n")


def main():
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        (base / "home").mkdir()
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(base / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1")
        for label, count in (("small project", 0), (f"{FILES:,} watched files", FILES)):
            work = base / label.replace(" ", "_").replace(",", "")
            work.mkdir()
            (work / "idle.py").write_text(IDLE)
            if count:
                make_tree(work, count)
            plain, _ = idle_share([PYTHON, "idle.py"], work, env)
            engine, threads = idle_share([PYTHON, "-m", "tessaly", "run", "idle.py"], work, env)
            results.append((label, plain, engine, threads))
    met = True
    for label, plain, engine, threads in results:
        ok = engine < GOAL
        met = met and ok
        print(f"{label:>22}: plain python {plain * 100:.5f}% of a core, under the engine {engine * 100:.5f}% "
              f"({threads} threads) (goal: under {GOAL * 100:.1f}%) -> {'met' if ok else 'NOT met'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
