"""Cost of debugging under the engine: a CPU-bound program (many small calls and loops) under
pydevd with one breakpoint that is never hit, started as the IDE starts it
(`tessaly pydev_proxy <pydevd> ...`) against plain `python <pydevd> ...`, both with the Python
tracer (PYDEVD_USE_CYTHON=NO, the engine's setting), on the same program and fake IDE.

Goal: at most 1.1x. The ratio against pydevd with its compiled speed-ups is printed beside it,
for information. The program times its own work loop, so start-up is not counted.
"""
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from debugged_run import PYDEVD, PYTHON, REPO, TREE  # noqa: E402,F401  (puts tests/ on the path)
from fake_ide import FakeIde  # noqa: E402

RUNS = int(os.environ.get("RUNS", "5"))
GOAL = 1.1

PROGRAM = """\
import time

def never():
    return 0  # the breakpoint

def small(a, b):
    return a + b if a < b else a - b

def work(n):
    total = 0
    for i in range(n):
        total = small(total % 97, i)
        for j in range(3):
            total += j
    return total

start = time.perf_counter()
work(300_000)
print("ELAPSED", time.perf_counter() - start, flush=True)
"""


def one_run(folder: Path, engine: bool, cython: bool) -> float:
    with FakeIde(timeout=300) as ide:
        options = [PYDEVD, "--port", str(ide.port), "--client", "127.0.0.1", "--file", "app.py"]
        cmd = [PYTHON, "-m", "tessaly", "pydev_proxy", *options] if engine else [PYTHON, *options]
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(folder / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1",
                   PYDEVD_USE_CYTHON="YES" if cython else "NO", QZ_PRINTLOGO="0")
        proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ide.accept()
        ide.handshake()
        ide.set_break(folder / "app.py", 4)
        ide.run()
        out, _ = proc.communicate(timeout=300)
    return float(out.split("ELAPSED")[1].split()[0])


def median(folder, engine, cython):
    return statistics.median(one_run(folder, engine, cython) for _ in range(RUNS))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "home").mkdir()
        (folder / "app.py").write_text(PROGRAM)
        plain = median(folder, False, False)
        engine = median(folder, True, False)
        compiled = median(folder, False, True)
    print(f"plain pydevd (Python tracer):   {plain:7.3f} s (median of {RUNS})")
    print(f"engine under pydevd:            {engine:7.3f} s (median of {RUNS})")
    print(f"plain pydevd (compiled tracer): {compiled:7.3f} s (median of {RUNS}, for information)")
    ratio = engine / plain
    print(f"engine / plain pydevd: {ratio:.2f}x (goal: at most {GOAL}x) -> {'met' if ratio <= GOAL else 'NOT met'}")
    print(f"engine / compiled pydevd: {engine / compiled:.2f}x (for information)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
