"""Cost of fast debug: a CPU-bound program (many small calls and loops) with one breakpoint in a
rarely called function (its condition is never true, so the program never stops), started as the
IDE starts it (`tessaly pydev_proxy <pydevd> ...`) with QZ_FASTDEBUG_WHOLEPROJECT=1, against the
same program under plain python. The engine under pydevd without fast debug is printed beside it.
pydevd runs its Python tracer (PYDEVD_USE_CYTHON=NO, the engine's setting).

Goal: at most 1.3x. The program times its own work loop, so start-up is not counted.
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
GOAL = 1.3
BREAKPOINT_LINE = 4

PROGRAM = """\
import time

def rare(x):
    y = x * 2  # the breakpoint
    return y

def small(a, b):
    return a + b if a < b else a - b

def work(n):
    total = 0
    for i in range(n):
        total = small(total % 97, i)
        for j in range(3):
            total += j
        if i % 10_000 == 0:
            total += rare(i) % 3
    return total

start = time.perf_counter()
work(3_000_000)
print("ELAPSED", time.perf_counter() - start, flush=True)
"""


def env_for(folder: Path, fast: bool) -> dict:
    env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(folder / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1",
               PYDEVD_USE_CYTHON="NO", QZ_PRINTLOGO="0")
    env.pop("QZ_FASTDEBUG_WHOLEPROJECT", None)
    if fast:
        env["QZ_FASTDEBUG_WHOLEPROJECT"] = "1"
    return env


def elapsed(out: str) -> float:
    return float(out.split("ELAPSED")[1].split()[0])


def debugged_run(folder: Path, fast: bool) -> float:
    with FakeIde(timeout=300) as ide:
        cmd = [PYTHON, "-m", "tessaly", "pydev_proxy", PYDEVD, "--port", str(ide.port), "--client", "127.0.0.1",
               "--file", "app.py"]
        proc = subprocess.Popen(cmd, cwd=folder, env=env_for(folder, fast), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        ide.accept()
        ide.handshake()
        ide.set_break(folder / "app.py", BREAKPOINT_LINE, func_name="rare", condition="x < 0")
        ide.run()
        out, _ = proc.communicate(timeout=300)
    return elapsed(out)


def plain_run(folder: Path) -> float:
    out = subprocess.run([PYTHON, "app.py"], cwd=folder, capture_output=True, text=True, timeout=300).stdout
    return elapsed(out)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "home").mkdir()
        (folder / "app.py").write_text(PROGRAM)
        plain = statistics.median(plain_run(folder) for _ in range(RUNS))
        fast = statistics.median(debugged_run(folder, True) for _ in range(RUNS))
        traced = statistics.median(debugged_run(folder, False) for _ in range(RUNS))
    print(f"plain python:                         {plain:7.3f} s (median of {RUNS})")
    print(f"engine under pydevd, fast debug:      {fast:7.3f} s (median of {RUNS})")
    print(f"engine under pydevd, no fast debug:   {traced:7.3f} s (median of {RUNS}, for information)")
    ratio = fast / plain
    print(f"fast debug / plain python: {ratio:.2f}x (goal: at most {GOAL}x) -> {'met' if ratio <= GOAL else 'NOT met'}")
    print(f"no fast debug / plain python: {traced / plain:.2f}x (for information)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
