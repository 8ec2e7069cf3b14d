"""A small program to run under the engine: it greets, counts for a few seconds and ends.

Once the reloader patches running programs, edits to `greeting` or `step` saved while it
runs show in the next ticks.
"""
import time


def greeting(name):
    return f"Hello, {name}!"


def step(n):
    return n * n


def main():
    print(greeting("tessaly"), flush=True)
    total = 0
    for n in range(1, 6):
        total += step(n)
        print(f"tick {n}: {total}", flush=True)
        time.sleep(1)
    print("done", flush=True)


if __name__ == "__main__":
    main()
