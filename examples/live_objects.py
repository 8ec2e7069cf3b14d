"""A class and a data class whose instances live through edits of their methods.

Run it with `tessaly run examples/live_objects.py`. It makes one `Counter` and one `Point` at
the start and, every half second, asks both to describe themselves. Edit `Counter.describe` or
`Point.describe` (or `Point.scale`) and save: the same two objects answer with the new code,
and the counter keeps its count.
"""
import os
import time
from dataclasses import dataclass

TICKS = int(os.environ.get("EXAMPLE_TICKS", "60"))


class Counter:
    def __init__(self):
        self.count = 0

    def tick(self):
        self.count += 1

    def describe(self):
        return f"counter at {self.count}"


@dataclass
class Point:
    x: float
    y: float

    def scale(self):
        return 1

    def describe(self):
        return f"point ({self.x * self.scale()}, {self.y * self.scale()})"


def main():
    counter = Counter()
    point = Point(3, 4)
    for _ in range(TICKS):
        counter.tick()
        print(counter.describe(), "|", point.describe(), flush=True)
        time.sleep(0.5)
    print("done", flush=True)


if __name__ == "__main__":
    main()
