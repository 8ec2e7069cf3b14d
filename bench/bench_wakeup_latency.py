"""How late an I/O-bound program wakes while the engine works in the background after its imports.

The program imports MODULES generated modules of about LINES lines each (a first run: no
analysis cache, so the import watcher has every deferred source model to make), then at once
runs an event loop that sleeps 1 ms at a time for SECONDS seconds and records how late each
wake-up comes (the time past the 1 ms asked for). The same program runs under plain Python in
the same session. Each figure is the best of RUNS runs (a shared machine's load only adds).

Goal: the engine's p99 lateness at most 1.5x plain's plus 1 ms, and its longest at most 10 ms
more than plain's longest: a program that waits on I/O does not wait for the engine's lock.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
RUNS = int(os.environ.get("RUNS", "3"))
MODULES = int(os.environ.get("MODULES", "30"))
LINES = int(os.environ.get("LINES", "1500"))
SECONDS = float(os.environ.get("SECONDS", "4"))
P99_RATIO, P99_SLACK_MS, MAX_EXTRA_MS = 1.5, 1.0, 10.0

APP = """
import asyncio, os, time
{imports}

async def main(seconds):
    late = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t = time.perf_counter()
        await asyncio.sleep(0.001)
        late.append(time.perf_counter() - t - 0.001)
    late.sort()
    n = len(late)
    print("LATE", n, late[n // 2], late[int(n * 0.99)], late[-1], flush=True)

asyncio.run(main(float(os.environ["SECONDS"])))
"""


def module_text(index):
    parts = [f'"""Generated module {index}."""', "import os", ""]
    block = 0
    while sum(p.count("\n") + 1 for p in parts) < LINES:
        parts.append(f"class Item{block}:\n    def __init__(self, a, b):\n        self.a = a\n        self.b = b\n\n"
                     f"    def total(self):\n        return self.a + self.b + {block}\n")
        parts.append(f"def work{block}(values):\n    out = []\n    for v in values:\n        if v % 3 == {block % 3}:\n"
                     f"            out.append(v * {block})\n        else:\n            out.append(os.sep + str(v))\n"
                     f"    return out\n")
        block += 1
    return "\n".join(parts) + "\n"


def one_run(work, engine):
    env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(work / "home"), SECONDS=str(SECONDS),
               PYDEVD_DISABLE_FILE_VALIDATION="1", QZ_PRINTLOGO="0")
    cmd = [PYTHON, "-m", "tessaly", "run", "app.py"] if engine else [PYTHON, "app.py"]
    out = subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True, timeout=120).stdout
    for line in out.splitlines():
        if line.startswith("LATE"):
            _, n, p50, p99, top = line.split()
            return int(n), float(p50) * 1000, float(p99) * 1000, float(top) * 1000
    raise RuntimeError(f"no figures from the program: {out[-500:]}")


def main():
    print(f"load: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {MODULES} modules of ~{LINES} lines, "
          f"{SECONDS:.0f} s of 1 ms sleeps right after the imports, best of {RUNS}")
    with tempfile.TemporaryDirectory() as base:
        figures = {}
        for engine in (False, True):
            runs = []
            for i in range(RUNS):
                work = Path(base) / f"{'e' if engine else 'p'}{i}"
                (work / "home").mkdir(parents=True)
                for k in range(MODULES):
                    (work / f"gen{k}.py").write_text(module_text(k))
                (work / "app.py").write_text(APP.format(imports="\n".join(f"import gen{k}" for k in range(MODULES))))
                runs.append(one_run(work, engine))
            figures[engine] = tuple(min(r[j] for r in runs) for j in range(1, 4))
            name = "engine" if engine else "python"
            p50, p99, top = figures[engine]
            print(f"{name:>6}: wake-up lateness p50 {p50:6.2f} ms, p99 {p99:6.2f} ms, max {top:6.2f} ms "
                  f"({min(r[0] for r in runs)} wake-ups)")
    plain, eng = figures[False], figures[True]
    ok = eng[1] <= plain[1] * P99_RATIO + P99_SLACK_MS and eng[2] <= plain[2] + MAX_EXTRA_MS
    print(f"p99 {eng[1] / max(plain[1], 1e-6):.2f}x plain (goal: at most {P99_RATIO}x + {P99_SLACK_MS:.0f} ms), "
          f"max +{eng[2] - plain[2]:.1f} ms (goal: at most +{MAX_EXTRA_MS:.0f} ms) -> {'met' if ok else 'NOT met'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
