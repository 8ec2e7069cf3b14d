"""What the engine's kept source models cost the program's full collections.

A program imports MODULES watched modules of about LINES lines each (classes, functions,
comprehensions), waits until the engine has idled long enough to build their full models
(WAIT seconds), then times REPEAT `gc.collect()` calls and counts the objects the collector
tracks. Run under plain Python and under the engine, in the same run; the ratio is printed
beside the goal.

Goal: a full collection under the engine at most 1.2x plain Python's, once the imports are quiet.
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
MODULES = int(os.environ.get("MODULES", "20"))
LINES = int(os.environ.get("LINES", "3000"))
WAIT = float(os.environ.get("WAIT", "10"))
REPEAT = int(os.environ.get("REPEAT", "200"))
RUNS = int(os.environ.get("RUNS", "3"))
GOAL = 1.2

MAIN = f"""\
import gc, time
{"".join(f"import mod{i}" + chr(10) for i in range(MODULES))}
time.sleep({WAIT})
best = None
for _ in range(3):
    start = time.perf_counter()
    for _ in range({REPEAT}):
        gc.collect()
    took = (time.perf_counter() - start) / {REPEAT}
    best = took if best is None else min(best, took)
print("collect", best, "tracked", len(gc.get_objects()), flush=True)
"""


def module_text(index):
    out = [f"import os\n\nBASE = {index}\n\n"]
    lines, n = 4, 0
    while lines < LINES:
        out.append(
            f"class Thing{n}:\n"
            f"    size = {n}\n\n"
            f"    def __init__(self, a, b=2):\n"
            f"        self.a = a\n"
            f"        self.b = [x * b for x in range(a)]\n\n"
            f"    def total(self):\n"
            f"        return sum(self.b) + BASE + {{k: v for k, v in enumerate(self.b)}}.get(0, 0)\n\n\n"
            f"def helper{n}(x, *args, **kw):\n"
            f"    if x > {n}:\n"
            f"        return [Thing{n}(i).total() for i in range(x) if i % 2]\n"
            f"    return os.path.join(str(x), *map(str, args))\n\n\n")
        lines, n = lines + 16, n + 1
    return "".join(out)


def run(args, cwd, env):
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    found = re.search(r"collect (\S+) tracked (\d+)", done.stdout)
    if not found:
        raise RuntimeError(f"{args} printed {done.stdout!r} {done.stderr[-2000:]!r}")
    return float(found.group(1)), int(found.group(2))


def main():
    env = dict(os.environ, PYTHONPATH=str(TREE), PYDEVD_DISABLE_FILE_VALIDATION="1", QZ_PRINTLOGO="0")
    with tempfile.TemporaryDirectory() as folder:
        for i in range(MODULES):
            Path(folder, f"mod{i}.py").write_text(module_text(i))
        Path(folder, "main.py").write_text(MAIN)
        plain, engine = [], []
        for _ in range(RUNS):
            plain.append(run([PYTHON, "main.py"], folder, env))
            engine.append(run([PYTHON, "-m", "tessaly", "run", "main.py"], folder, env))
    p_time, p_count = min(plain)
    e_time, e_count = min(engine)
    print(f"{MODULES} modules of {LINES} lines, best of {RUNS} runs x 3 x {REPEAT} collections")
    print(f"gc.collect(): plain {p_time * 1e3:.2f} ms, engine {e_time * 1e3:.2f} ms, "
          f"ratio {e_time / p_time:.2f}x (goal at most {GOAL}x)")
    print(f"tracked objects: plain {p_count}, engine {e_count}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
