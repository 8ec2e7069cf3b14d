"""One deep update on a heap of 2 million live objects.

A deep update replaces a live function by a new one in every dictionary that holds it (module
namespaces, class dictionaries, instance attributes kept inline). Goal: under 50 ms for one
reload's deep update, with one walk of the heap however many objects it replaces. Plain Python's
cost of one walk (gc.get_referrers of the object) is measured in the same run beside it.

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_deep_update.py
"""
import gc
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from live_reload import bench_program  # noqa: E402
from tessaly.vexil.symbols.symbol_base import ObjectSymbol  # noqa: E402

GOAL_MS = 50.0
HEAP = 2_000_000


class Point:
    def __init__(self, i):
        self.x = i
        self.y = [i]


class Handler:
    pass


class Replace(ObjectSymbol.DeepUpdate):
    new_object = None

    def apply(self):
        self.replace_references(self.symbol.py_obj, type(self).new_object)


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        program = bench_program(folder)
        app = program.load("bench_app", "def f():\n    return 1\n")
        users = [program.load(f"bench_user{i}", "from bench_app import f\n") for i in range(5)]
        symbol = program.core.source_registry.get_modules(program.path("bench_app"))[0]
        record = next(s for s in symbol.symbol.children.values() if s.name == "f")
        fn_symbol = symbol.get_child(record)

        # The heap: half a million points with a list each (1.5 million objects), and holders of
        # the function: instances with inline attributes and plain dictionaries.
        heap = [Point(i) for i in range(HEAP // 4)]
        holders = [Handler() for _ in range(1000)]
        tables = [{"handler": app.f} for _ in range(1000)]
        for h in holders:
            h.handler = app.f
        missing = HEAP - len(gc.get_objects())
        heap.extend(Point(len(heap) + i) for i in range(max(missing, 0) // 2 + 1))
        print(f"live objects tracked by the collector: {len(gc.get_objects()):,}")

        old = app.f
        replacements = [lambda: 2, lambda: 3]
        times, walks = [], []
        for round_ in range(6):
            Replace.new_object = replacements[round_ % 2]
            action = Replace(fn_symbol, fn_symbol.symbol)
            start = time.perf_counter()
            action.execute()
            times.append(time.perf_counter() - start)
            assert all(h.handler is Replace.new_object for h in holders)
            assert all(u.f is Replace.new_object for u in users) and app.f is Replace.new_object
            assert len(action.rewrites) >= 1 + 5 + 1000 + 1000
            action.rollback()
            assert app.f is old and holders[0].handler is old and tables[0]["handler"] is old
            # The symbol still names the old function (the rollback put it back).
            start = time.perf_counter()
            gc.get_referrers(old)
            walks.append(time.perf_counter() - start)
        deep, walk = statistics.median(times) * 1000, statistics.median(walks) * 1000
        print(f"deep update: {deep:.1f} ms (goal < {GOAL_MS:.0f} ms); plain Python's one walk of the heap "
              f"(gc.get_referrers): {walk:.1f} ms, ratio {deep / walk:.2f}; "
              f"{len(action.rewrites)} references rewritten")
        print("goal met" if deep < GOAL_MS else "goal NOT met")
        program.close()


if __name__ == "__main__":
    main()
