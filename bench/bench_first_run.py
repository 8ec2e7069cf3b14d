"""What the first run of a project and the first save after a start cost the program.

1. The first run's exit: a generated package of 200 modules (the one of bench_fast_import.py),
   no analysis cache yet. The program imports it and ends; printed is the time from its own last
   exit function to the end of the process, for a program that ends at once and for one that
   runs 4 s first (time in which the engine makes the models it left for later). Goal: at most
   0.2 s. The second run of each must then load the models from the cache the first one wrote.
2. The first reload after a start against later ones: a one-function edit of a 1,000-line and a
   10,000-line module, and of one module in a generated project of 400 modules, saved 8 s after
   the program started (time for the engine to make, while the program idles, the models it left
   for later, and to save them), 0.3 s after (the engine makes the models once the imports are
   quiet for 0.1 s), and for scale 4 s after. Printed: save to live less the merge period, first
   save against the median of later ones. Goal: the first at most 1.5x a later one, and for the
   400-module project within 20 ms of a later one, at 8 s and at 0.3 s (a save before the idle
   steps made the models builds only the edited module's and those of the modules whose imports
   may name what changed). The 4 s rows are for scale (the save may fall while the engine saves
   the models to the cache). The 8 s rows of the two single modules are run a second time from
   the same home, where the model comes from the cache.

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_first_run.py
    ROWS=1000:0.3,10000:0.3 PYTHONPATH=. /usr/bin/python3.11 bench/bench_first_run.py   # some rows only

ROWS picks rows by "exit" (the two exit rows) and "<lines>:<wait>" (a single module of 1000 or
10000 lines, or 400 for the project, saved <wait> s after the start).
"""
from __future__ import annotations

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_fast_import import BASE, MODULE  # noqa: E402
from bench_save_latency import module_text, save  # noqa: E402

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(__file__).resolve().parent.parent
MERGE = 0.05
LATER = int(os.environ.get("LATER", "8"))
ROWS = [row for row in os.environ.get("ROWS", "").split(",") if row]


def chosen(row: str) -> bool:
    return not ROWS or row in ROWS

EXIT_APP = '''
import atexit, builtins, sys, time
import pkg.all_modules
time.sleep({linger})
if {count}:
    mods = builtins.__qz__.__qz_core__.module_registry.modules.values()
    print("CACHED", sum(1 for m in mods if m.source_module.from_cache))
atexit.register(lambda: (sys.stdout.write(f"EXIT {{time.monotonic()}}\\n"), sys.stdout.flush()))
'''

RELOAD_APP = '''
import sys, time
{imports}
import big
print("READY", flush=True)
last = big.target()
while True:
    now = big.target()
    if now != last:
        print(f"SEEN {{now}} {{time.monotonic()}}", flush=True)
        last = now
    time.sleep(0.0005)
'''


def environment(home: Path) -> dict:
    return dict(os.environ, PYTHONPATH=str(TREE), HOME=str(home), PYDEVD_DISABLE_FILE_VALIDATION="1",
                QZ_MERGEEVENTSPERIOD=str(MERGE))


def write_package(root: Path, modules: int) -> None:
    pkg = root / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "m0.py").write_text(BASE)
    for i in range(1, modules):
        (pkg / f"m{i}.py").write_text(MODULE.format(i=i, prev=i - 1))
    (pkg / "all_modules.py").write_text("".join(f"from . import m{i}\n" for i in range(modules)))


def exit_time(work: Path, home: Path, linger: float, count: bool = False) -> tuple[float, int]:
    """Seconds from the program's last exit function to the process's end, and (`count`) the
    number of models the run took from the cache."""
    (work / "app.py").write_text(EXIT_APP.format(linger=linger, count=count))
    env = environment(home)
    proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=work, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=300)
    ended = time.monotonic()
    found = re.search(r"EXIT (\d+\.\d+)", out)
    if not found:
        raise RuntimeError(f"no exit line: {out[-2000:]} {err[-2000:]}")
    cached = re.search(r"CACHED (\d+)", out)
    return ended - float(found.group(1)), int(cached.group(1)) if cached else 0


def first_and_later(work: Path, home: Path, lines: int, imports: str, wait: float) -> tuple[float, float]:
    (work / "big.py").write_text(module_text(lines, 0))
    (work / "app.py").write_text(RELOAD_APP.format(imports=imports))
    proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=work, env=environment(home),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    times = []
    try:
        while "READY" not in proc.stdout.readline():
            if proc.poll() is not None:
                raise RuntimeError("the program ended early")
        time.sleep(wait)
        for version in range(1, LATER + 2):
            save(work / "big.py", module_text(lines, version))
            saved = time.monotonic()
            while True:
                line = proc.stdout.readline()
                if not line:
                    raise RuntimeError("the program ended")
                seen = re.search(rf"SEEN {version} (\d+\.\d+)", line)
                if seen:
                    break
            times.append(float(seen.group(1)) - saved - MERGE)
            time.sleep(0.3)
    finally:
        proc.kill()
        proc.wait()
    return times[0], statistics.median(times[1:])


def main() -> int:
    met = True
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        for linger in (0.0, 4.0) if chosen("exit") else ():
            work, home = base / f"exit{linger}", base / f"home{linger}"
            work.mkdir()
            home.mkdir()
            write_package(work, 200)
            first, _ = exit_time(work, home, linger)
            second, loaded = exit_time(work, home, linger, count=True)
            ok = first <= 0.2
            met = met and ok
            print(f"first run, 200 modules, no cache, program ends {'at once' if not linger else f'after {linger:.0f} s'}: "
                  f"process ends {first * 1000:.0f} ms after its exit functions (goal: at most 200 ms); "
                  f"second run: {second * 1000:.0f} ms, {loaded} models (201 of the package and the program) taken from the cache")
        for label, lines, modules in (("1,000-line module", 1000, 0), ("10,000-line module", 10000, 0),
                                      ("400-module project", 1000, 400)):
            for wait in (8.0, 4.0, 0.3):
                if not chosen(f"{modules or lines}:{wait:g}"):
                    continue
                work, home = base / f"r{lines}_{modules}_{wait}", base / f"rh{lines}_{modules}_{wait}"
                work.mkdir()
                home.mkdir()
                imports = ""
                if modules:
                    write_package(work, modules - 1)
                    imports = "import pkg.all_modules"
                first, later = first_and_later(work, home, lines, imports, wait)
                ratio = first / later if later > 0 else float("inf")
                goal = "at most 1.5x" if not modules else "within 20 ms"
                ok = ratio <= 1.5 if not modules else first - later <= 0.020
                judged = wait in (8.0, 0.3)
                if judged:
                    met = met and ok
                print(f"{label}, first save {wait:.1f} s after the start: first reload {first * 1000:.1f} ms, "
                      f"later {later * 1000:.1f} ms (median of {LATER}), {ratio:.2f}x, {(first - later) * 1000:+.1f} ms "
                      f"(goal: {goal}{'' if judged else ', for scale only'})")
                if wait == 8.0 and not modules:
                    # The same program started again: its model now comes from the cache.
                    first, later = first_and_later(work, home, lines, imports, wait)
                    ratio = first / later if later > 0 else float("inf")
                    met = met and ratio <= 1.5
                    print(f"{label}, second start (model from the cache), first save {wait:.1f} s after it: first reload "
                          f"{first * 1000:.1f} ms, later {later * 1000:.1f} ms (median of {LATER}), {ratio:.2f}x (goal: {goal})")
    print("goal met" if met else "goal NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
