"""A small program to run under the engine: it greets, then ticks once a second for a while.

While it runs, change `step` below (say, to `return n * n * n`) and save the file: the next
ticks use the new code while the loop keeps its running total. `scripts/run-example.sh --demo`
makes that edit by itself.
"""
import os
import time

TICKS = int(os.environ.get("EXAMPLE_TICKS", "30"))


def greeting(name):
    return f"Hello, {name}!"


def step(n):
    return n * n


def main():
    print(greeting("tessaly"), flush=True)
    print("Edit step() in this file and save it while the ticks run.", flush=True)
    total = 0
    for n in range(1, TICKS + 1):
        total += step(n)
        print(f"tick {n}: step({n}) = {step(n)}, total {total}", flush=True)
        time.sleep(1)
    print("done", flush=True)


if __name__ == "__main__":
    main()
