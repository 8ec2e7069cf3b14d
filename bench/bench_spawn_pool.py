"""Start of a spawn Pool(4) and its first map of trivial tasks, under the engine (each child
runs an engine of its own) against plain python, timed inside the program.

Goal: at most 1.5x.
"""
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
RUNS = int(os.environ.get("RUNS", "5"))
GOAL = 1.5

PROGRAM = """\
import multiprocessing as mp, time

def square(x):
    return x * x

if __name__ == "__main__":
    start = time.perf_counter()
    with mp.get_context("spawn").Pool(4) as pool:
        pool.map(square, range(100))
    print("ELAPSED", time.perf_counter() - start, flush=True)
"""


def median(cmd, folder, env):
    times = []
    for _ in range(RUNS):
        out = subprocess.run(cmd, cwd=folder, env=env, capture_output=True, text=True, check=True).stdout
        times.append(float(out.split("ELAPSED")[1].split()[0]))
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "home").mkdir()
        (folder / "app.py").write_text(PROGRAM)
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(folder / "home"), QZ_PRINTLOGO="0",
                   PYDEVD_DISABLE_FILE_VALIDATION="1")
        plain = median([PYTHON, "app.py"], folder, env)
        engine = median([PYTHON, "-m", "tessaly", "run", "app.py"], folder, env)
    print(f"python app.py:         {plain * 1000:7.1f} ms (median of {RUNS})")
    print(f"tessaly run app.py:    {engine * 1000:7.1f} ms (median of {RUNS})")
    ratio = engine / plain
    print(f"engine / python: {ratio:.2f}x (goal: at most {GOAL}x) -> {'met' if ratio <= GOAL else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
