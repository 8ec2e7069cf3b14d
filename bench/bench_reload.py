"""Reload processing of one changed function in a 1,000-line and a 10,000-line module.

Measured: one reload through the reload transaction with the file already saved (new source
model, change collection, actions, apply; no file watcher). Goal: at most 1.5 times the cost
of the interpreter's own ast.parse + compile of the same file, measured in the same run.

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_reload.py
"""
import ast
import gc
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from live_reload import LiveProgram, bench_program  # noqa: E402
from tessaly.vexil.symbols.reload_run import ModuleUpdateAction  # noqa: E402

GOAL = 1.5


def module_text(lines: int, value: int) -> str:
    parts = ["import os\nfrom collections import OrderedDict\n\n"]
    n = 0
    while sum(p.count("\n") for p in parts) < lines:
        result = value if n == 0 else n
        parts.append(
            f"class Widget{n}:\n"
            f"    size = {n}\n\n"
            f"    def grow(self, by):\n"
            f"        total = self.size + by\n"
            f"        return total * {n}\n\n"
            f"    @property\n"
            f"    def area(self):\n"
            f"        return self.size ** 2\n\n\n"
            f"def helper{n}(a, b={n}):\n"
            f"    values = [a, b, {n}]\n"
            f"    return sum(values) + {result}\n\n\n"
            f"SETTINGS{n} = {{'name': 'w{n}', 'size': {n}}}\n\n\n"
        )
        n += 1
    return "".join(parts)


def best_of(fn, rounds):
    times = []
    for i in range(rounds):
        times.append(fn(i))
    return statistics.median(times)


def measure(program: LiveProgram, name: str, lines: int, rounds: int):
    program.load(name, module_text(lines, 0))
    module = sys.modules[name]
    path = program.path(name)

    def reload_once(i, collector_off=False):
        program.edit(name, module_text(lines, 1000 + i))
        if collector_off:
            gc.disable()
        start = time.perf_counter()
        steps = program.reload(name)
        elapsed = time.perf_counter() - start
        gc.enable()
        program.core.ide.events.clear()
        program.core.printed.clear()
        assert [str(s) for s in steps][1:] == ["Update Function: helper0(16-18)"], [str(s) for s in steps]
        assert module.helper0(0) == 1000 + i
        return elapsed

    def parse_compile(i, paused=False):
        text = path.read_text()
        if paused:
            gc.disable()
        start = time.perf_counter()
        compile(ast.parse(text, str(path)), str(path), "exec")
        elapsed = time.perf_counter() - start
        gc.enable()
        return elapsed

    # Where a reload's time goes: the module update's reading of the new source model and its
    # change collection (the source model and the change collector) against the rest (runtime
    # symbols, actions, apply), both with the collector off.
    symbol = program.core.source_registry.get_modules(path)[0]

    def changes_only(i):
        run = ModuleUpdateAction(symbol=symbol, core=program.core, executed=[])
        gc.disable()
        start = time.perf_counter()
        run.collect_changes()
        elapsed = time.perf_counter() - start
        gc.enable()
        return elapsed

    reload_once(-1)  # warm
    reload_time = best_of(reload_once, rounds)
    reload_off_time = best_of(lambda i: reload_once(rounds + i, collector_off=True), rounds)
    plain_time = best_of(parse_compile, rounds)
    paused_time = best_of(lambda i: parse_compile(i, paused=True), rounds)
    changes_time = best_of(changes_only, rounds)
    ratio = reload_time / paused_time
    print(f"{lines:>6}-line module: reload {reload_time * 1000:7.2f} ms; ast.parse+compile "
          f"{plain_time * 1000:7.2f} ms ({paused_time * 1000:.2f} ms with the collector paused); "
          f"ratio {ratio:4.2f} against the paused one (goal <= {GOAL})")
    print(f"{'':>19}with the collector off the reload takes {reload_off_time * 1000:.2f} ms, ratio "
          f"{reload_off_time / paused_time:4.2f}; its collection of the new model's objects costs the difference")
    print(f"{'':>19}of that: new source model and change collection {changes_time * 1000:.2f} ms "
          f"(ratio {changes_time / paused_time:4.2f} alone), the rest (runtime symbols, actions, apply) "
          f"{max(reload_off_time - changes_time, 0) * 1000:.2f} ms")
    return ratio


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        program = bench_program(folder)
        ratios = [measure(program, "bench_small", 1_000, 30), measure(program, "bench_large", 10_000, 10)]
        program.close()
    print("goal met" if max(ratios) <= GOAL else "goal NOT met")


if __name__ == "__main__":
    main()
