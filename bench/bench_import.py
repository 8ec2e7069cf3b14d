"""Cost of `import tessaly.vexil` in a fresh interpreter (goal: under 50 ms on this machine).

Measured as the best of several fresh interpreters, with the interpreter's own start-up
(`python -c pass`) subtracted. Run with the built tree on PYTHONPATH:

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_import.py
"""
import os
import subprocess
import sys
import time

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")


def best_of(code: str, runs: int = 15) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([PYTHON, "-P", "-c", code], check=True, env=dict(os.environ))
        best = min(best, time.perf_counter() - start)
    return best


def main():
    base = best_of("pass")
    engine = best_of("import tessaly.vexil")
    inside = subprocess.run(
        [PYTHON, "-P", "-c", "import time; t = time.perf_counter(); import tessaly.vexil; "
                             "print(time.perf_counter() - t)"],
        check=True, capture_output=True, text=True).stdout.strip()
    print(f"python -c pass: {base * 1000:.1f} ms; import tessaly.vexil: {(engine - base) * 1000:.1f} ms more "
          f"(measured inside: {float(inside) * 1000:.1f} ms); goal: under 50 ms")


if __name__ == "__main__":
    sys.exit(main())
