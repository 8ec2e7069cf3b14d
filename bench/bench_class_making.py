"""Cost of making the engine's classes: the bodies of engine modules that make many classes
(records, classes with C++ methods) run again, and the cost is divided by the classes the module
holds (a body also makes some classes it keeps elsewhere, so the figure is an upper bound).

A module's body runs again when the module leaves sys.modules and is imported anew (the module
system makes a new module object; the state the body keeps for the process is reused), so a
run measures the making of its classes and methods, with little else. Two measures:

    PYTHONPATH=$PWD /usr/bin/python3.11 bench/bench_class_making.py
        wall clock per class (median of RUNS runs of each body)
    PYTHONPATH=$PWD /usr/bin/python3.11 bench/bench_class_making.py --instructions
        instructions per class under valgrind's callgrind: the count of an interpreter that runs
        each body RUNS more times, less that of one that imports the modules only, divided by
        the classes made; stable from run to run, unlike the clock when other work shares the
        machine
"""
import os
import statistics
import subprocess
import sys
import time

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
RUNS = int(os.environ.get("RUNS", "10"))
MODULES = [
    "tessaly.vexil.source_analysis.source_symbols",  # records, deep class chains
    "tessaly.vexil.cli",  # classes with C++ methods
    "tessaly.vexil.errors",  # exceptions and small classes
]


def classes_of(module):
    return [v for v in vars(module).values() if isinstance(v, type) and v.__module__.startswith(module.__name__)]


def run_body(name):
    import importlib
    del sys.modules[name]
    return importlib.import_module(name)


def child(name, runs):
    """Inside the measured interpreter: import once, then run the body `runs` more times."""
    import importlib
    module = importlib.import_module(name)
    for _ in range(runs):
        module = run_body(name)
    print(len(classes_of(module)))


def instructions(name, runs):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", PYTHON, __file__,
                          "--child", name, str(runs)],
                         capture_output=True, text=True, check=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    total = next(int(line.split()[-1].replace(",", "")) for line in out.stderr.splitlines() if "Collected" in line)
    return total, int(out.stdout.split()[-1])


def main(argv):
    if argv[:1] == ["--child"]:
        return child(argv[1], int(argv[2]))
    if argv[:1] == ["--instructions"]:
        for name in MODULES:
            (base, classes), (more, _) = instructions(name, 0), instructions(name, RUNS)
            per_body = (more - base) / RUNS
            print(f"{name}: {classes} classes, {per_body / 1e6:.2f}M instructions per body, "
                  f"{per_body / classes / 1000:.1f}k per class")
        return 0
    import importlib
    for name in MODULES:
        classes = len(classes_of(importlib.import_module(name)))
        times = []
        for _ in range(RUNS):
            start = time.perf_counter()
            run_body(name)
            times.append(time.perf_counter() - start)
        median = statistics.median(times)
        print(f"{name}: {classes} classes, {median * 1000:.2f} ms per body, "
              f"{median / classes * 1e6:.1f} us per class (median of {RUNS})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
