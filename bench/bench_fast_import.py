"""Import of a generated package of 200 modules through the fast loader, against plain Python in
the same run; and the cost of the hooked `__import__` on a module that is already loaded.

Goals: without a cache (no byte-code cache for Python, analysis cache off for the engine) at
most 1.2x plain; with a warm cache (byte-code cache for Python, the engine's analysis cache
written by an earlier run) at most 1.10x plain; the hooked `import` of a loaded module within 10%
of the plain one. Each figure is the best of several fresh interpreters, plain and engine
run in turn.

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_fast_import.py
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(__file__).resolve().parent.parent
MODULES = 200
RUNS = 5

MODULE = '''\
"""Module {i} of the generated package."""
import os
from dataclasses import dataclass
from . import m{prev}

LIMIT = {i}
TABLE = {{"a": {i}, "b": [1, 2, 3], "c": ("x", "y")}}


@dataclass
class Record{i}:
    name: str
    size: int = {i}

    def grow(self, by: int) -> int:
        total = self.size
        for step in range(by):
            total += step * 2 if step % 2 else step
        return total


class Service{i}(m{prev}.Base if hasattr(m{prev}, "Base") else object):
    def __init__(self, value):
        self.value = value

    def run(self, items):
        return [item * self.value for item in items if item > LIMIT]

    @property
    def doubled(self):
        return self.value * 2


def helper_{i}(a, b=2, *rest, **named):
    try:
        return a + b + sum(rest)
    except TypeError:
        return None


def path_of(name):
    return os.path.join("root", name)
'''

BASE = '''\
class Base:
    def describe(self):
        return type(self).__name__
'''

MEASURE = '''\
import sys, time
sys.path.insert(0, {folder!r})
start = time.perf_counter()
import {package}
print(time.perf_counter() - start)
'''

HOOKED = '''\
import builtins, time
import os
code = compile("for _ in range(200000):\\n    import os\\n", "<loop>", "exec")
def best(importer):
    builtins.__import__ = importer
    times = []
    for _ in range(7):
        start = time.perf_counter()
        exec(code, {{}})
        times.append(time.perf_counter() - start)
    return min(times)
from tessaly.fast import import_hook
hooked = builtins.__import__
print(best(import_hook.saved_import), best(hooked))
builtins.__import__ = hooked
'''


# The models the import left for later, all made at once as the first reload's dependency query
# makes them (from the executed texts without a cache, else from the cache).
FIRST_USE = '''\
import builtins, sys, time
sys.path.insert(0, {folder!r})
import benchpkg
registry = builtins.__qz__.__qz_core__.module_registry
trace = registry.get_module_symbol_by_name("benchpkg.m1").trace
start = time.perf_counter()
registry.dependencies(trace)
print(time.perf_counter() - start)
'''


def make_package(folder: Path) -> None:
    pkg = folder / "benchpkg"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("".join(f"from . import m{i}\n" for i in range(MODULES)))
    (pkg / "m0.py").write_text(BASE)
    for i in range(1, MODULES):
        (pkg / f"m{i}.py").write_text(MODULE.format(i=i, prev=i - 1))


# The same number of modules with nothing in them: what the import road itself costs, apart from
# what its work does to the running of module bodies (their code and data pushed out of the
# processor's caches between one body and the next).
def make_empty_package(folder: Path) -> None:
    pkg = folder / "emptypkg"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("".join(f"from . import e{i}\n" for i in range(MODULES)))
    for i in range(MODULES):
        (pkg / f"e{i}.py").write_text("")


def environment(home: Path, extra: dict) -> dict:
    env = dict(os.environ)
    # Byte-code writing is each measurement's own choice: plain Python's warm import is measured
    # with its byte-code cache, whatever the calling shell says.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["PYTHONPATH"] = str(TREE)
    env["HOME"] = str(home)
    env["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"
    env.update(extra)
    return env


def timed(args: list[str], cwd: Path, env: dict) -> float:
    out = subprocess.run(args, cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def best(args, cwd, env, before=None) -> float:
    times = []
    for _ in range(RUNS):
        if before:
            before()
        times.append(timed(args, cwd, env))
    return min(times)


def best_of_pair(first, second, cwd) -> tuple[float, float]:
    """The best time of each of two (args, env, before) runs, taken in turn: a machine that slows
    down or speeds up during the measurement weighs on both alike."""
    times: tuple[list, list] = ([], [])
    for _ in range(RUNS):
        for (args, env, before), kept in zip((first, second), times):
            if before:
                before()
            kept.append(timed(args, cwd, env))
    return min(times[0]), min(times[1])


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        work = root / "work"
        work.mkdir()
        home = root / "home"
        home.mkdir()
        make_package(work)
        make_empty_package(work)
        (work / "measure.py").write_text(MEASURE.format(folder=str(work), package="benchpkg"))
        (work / "measure_empty.py").write_text(MEASURE.format(folder=str(work), package="emptypkg"))
        pycache = [work / "benchpkg" / "__pycache__", work / "emptypkg" / "__pycache__"]

        def drop_bytecode():
            for folder in pycache:
                shutil.rmtree(folder, ignore_errors=True)

        def drop_engine_cache():
            shutil.rmtree(home / ".tessaly", ignore_errors=True)

        plain = [PYTHON, "measure.py"]
        engine = [PYTHON, "-m", "tessaly", "run", "measure.py"]
        no_bytecode = {"PYTHONDONTWRITEBYTECODE": "1"}
        cold_plain, cold_engine = best_of_pair(
            (plain, environment(home, no_bytecode), drop_bytecode),
            (engine, environment(home, {**no_bytecode, "QZ_CACHE": "0"}), drop_bytecode), work)
        first_engine = best(engine, work, environment(home, no_bytecode), drop_engine_cache)
        timed(plain, work, environment(home, {}))  # writes the byte-code cache
        timed(engine, work, environment(home, no_bytecode))  # writes the analysis cache
        warm_plain, warm_engine = best_of_pair((plain, environment(home, {}), None),
                                               (engine, environment(home, no_bytecode), None), work)
        plain_empty, engine_empty = plain[:-1] + ["measure_empty.py"], engine[:-1] + ["measure_empty.py"]
        timed(plain_empty, work, environment(home, {}))
        timed(engine_empty, work, environment(home, no_bytecode))
        empty_plain, empty_engine = best_of_pair((plain_empty, environment(home, {}), None),
                                                 (engine_empty, environment(home, no_bytecode), None), work)

        (work / "first_use.py").write_text(FIRST_USE.format(folder=str(work)))
        first_use_cold = best(engine[:-1] + ["first_use.py"], work, environment(home, {**no_bytecode, "QZ_CACHE": "0"}))
        first_use_warm = best(engine[:-1] + ["first_use.py"], work, environment(home, no_bytecode))

        (work / "hooked.py").write_text(textwrap.dedent(HOOKED.format()))
        hooked_out = subprocess.run(engine[:-1] + ["hooked.py"], cwd=work, env=environment(home, {}), check=True,
                                    capture_output=True, text=True).stdout.split()
        plain_import, hooked_import = float(hooked_out[-2]), float(hooked_out[-1])

    print(f"import of {MODULES} modules, no cache:   plain {cold_plain * 1000:7.1f} ms, fast loader "
          f"{cold_engine * 1000:7.1f} ms: {cold_engine / cold_plain:.2f}x (goal: at most 1.2x)")
    print(f"import of {MODULES} modules, warm cache: plain {warm_plain * 1000:7.1f} ms, fast loader "
          f"{warm_engine * 1000:7.1f} ms: {warm_engine / warm_plain:.2f}x (goal: at most 1.10x)")
    print(f"  (the same with {MODULES} empty modules, the import road alone: plain {empty_plain * 1000:.1f} ms, "
          f"fast loader {empty_engine * 1000:.1f} ms, {(empty_engine - empty_plain) / MODULES * 1e6:.1f} us more per module; "
          f"with the bodies above, {(warm_engine - warm_plain) / MODULES * 1e6:.1f} us more per module)")
    print(f"  (first run of the fast loader, writing its cache: {first_engine * 1000:.1f} ms, "
          f"{first_engine / cold_plain:.2f}x plain without byte-code cache)")
    print(f"  (first use of all {MODULES} models after a start, as the first reload's dependency query: "
          f"{first_use_cold * 1000:.1f} ms without cache, {first_use_warm * 1000:.1f} ms from the cache)")
    per_plain = plain_import / 200000 * 1e9
    per_hooked = hooked_import / 200000 * 1e9
    print(f"`import os` of a loaded module: plain {per_plain:.0f} ns, hooked {per_hooked:.0f} ns: "
          f"{hooked_import / plain_import:.2f}x (goal: at most 1.10x)")
    print(json.dumps({"cold": cold_engine / cold_plain, "warm": warm_engine / warm_plain,
                      "hooked": hooked_import / plain_import}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
