"""Cost of debugging under the engine: a CPU-bound program (many small calls and loops) under
pydevd with one breakpoint that is never hit, started as the IDE starts it
(`tessaly pydev_proxy <pydevd> ...`) against plain `python <pydevd> ...`, both with the Python
tracer (PYDEVD_USE_CYTHON=NO, the engine's setting), on the same program and fake IDE.

Goal: at most 1.1x. The ratio against pydevd with its compiled speed-ups is printed beside it,
for information. The program times its own work loop, so start-up is not counted.

Also printed: the same program under plain pydevd with each call of `small` wrapped in a bare
`with` block on a lock (a context manager written in C, doing nothing the engine's does). Under
a trace function CPython 3.11 runs every instruction through its tracing path, so that block
alone costs what a per-call context costs at the least: the floor under the engine's frame
context, which every instrumented call enters.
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


# `small` with its body in a `with` block on a lock; the breakpoint stays on line 4.
BLOCK_PROGRAM = PROGRAM.replace("import time\n\n", "import threading, time\nLOCK = threading.Lock()\n", 1).replace(
    "    return a + b if a < b else a - b\n", "    with LOCK:\n        return a + b if a < b else a - b\n", 1)


def one_run(folder: Path, engine: bool, cython: bool, script: str = "app.py") -> float:
    with FakeIde(timeout=300) as ide:
        options = [PYDEVD, "--port", str(ide.port), "--client", "127.0.0.1", "--file", script]
        cmd = [PYTHON, "-m", "tessaly", "pydev_proxy", *options] if engine else [PYTHON, *options]
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(folder / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1",
                   PYDEVD_USE_CYTHON="YES" if cython else "NO", QZ_PRINTLOGO="0")
        proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ide.accept()
        ide.handshake()
        ide.set_break(folder / script, 4)
        ide.run()
        out, _ = proc.communicate(timeout=300)
    return float(out.split("ELAPSED")[1].split()[0])


def median(folder, engine, cython, script="app.py"):
    return statistics.median(one_run(folder, engine, cython, script) for _ in range(RUNS))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "home").mkdir()
        (folder / "app.py").write_text(PROGRAM)
        (folder / "block.py").write_text(BLOCK_PROGRAM)
        assert PROGRAM.splitlines()[3] == BLOCK_PROGRAM.splitlines()[3] == "    return 0  # the breakpoint"
        plain = median(folder, False, False)
        engine = median(folder, True, False)
        compiled = median(folder, False, True)
        block = median(folder, False, False, "block.py")
    print(f"plain pydevd (Python tracer):   {plain:7.3f} s (median of {RUNS})")
    print(f"engine under pydevd:            {engine:7.3f} s (median of {RUNS})")
    print(f"plain pydevd (compiled tracer): {compiled:7.3f} s (median of {RUNS}, for information)")
    ratio = engine / plain
    print(f"engine / plain pydevd: {ratio:.2f}x (goal: at most {GOAL}x) -> {'met' if ratio <= GOAL else 'NOT met'}")
    print(f"engine / compiled pydevd: {engine / compiled:.2f}x (for information)")
    print(f"plain pydevd, a bare `with` block per call: {block:7.3f} s = {block / plain:.2f}x "
          "(the floor of any per-call context under the Python tracer)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
