"""Start-up cost of the engine: `tessaly run` of an empty script against the plain interpreter.

Goal: the engine adds less than 40 ms. Prints the medians and the difference.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
RUNS = int(os.environ.get("RUNS", "15"))
GOAL = 0.040


def median_seconds(args, cwd, env):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(args, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "empty.py").write_text("")
        (work / "home").mkdir()
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(work / "home"),
                   PYDEVD_DISABLE_FILE_VALIDATION="1")
        plain = median_seconds([PYTHON, "empty.py"], work, env)
        engine = median_seconds([PYTHON, "-m", "tessaly", "run", "empty.py"], work, env)
    added = engine - plain
    print(f"python3.11 empty.py:              {plain * 1000:7.1f} ms (median of {RUNS})")
    print(f"python3.11 -m tessaly run empty.py: {engine * 1000:7.1f} ms (median of {RUNS})")
    print(f"engine adds:                      {added * 1000:7.1f} ms (goal: under {GOAL * 1000:.0f} ms)"
          f" -> {'met' if added < GOAL else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
