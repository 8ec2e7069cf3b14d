"""Comparing two versions of a 10,000-line module that differ in one function.

Goal: the change computation (collector construction and collect) costs less than the
interpreter's own ast.parse of the file. Run with the built tree on PYTHONPATH:

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_changes.py
"""
import ast
import os
import sys
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from tessaly.fast.module_registry import FastModuleRegistry  # noqa: E402
from tessaly.fast.source_analysis.import_collector import ImportCollector  # noqa: E402
from tessaly.fast.source_analysis.symbol_collector import SymbolCollector  # noqa: E402
from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace  # noqa: E402
from tessaly.vexil.source_analysis import changes, options, source_symbols as ss  # noqa: E402


def module_text(edited: int) -> str:
    parts = ["import os\nfrom collections import OrderedDict\n"]
    n = 0
    while sum(p.count("\n") for p in parts) < 10_000:
        value = n + 1000 if n == edited else n
        parts.append(
            f"class Widget{n}:\n"
            f"    size = {n}\n"
            f"    def grow(self, by):\n"
            f"        total = self.size + by\n"
            f"        return total * {value}\n"
            f"    @property\n"
            f"    def area(self):\n"
            f"        return self.size ** 2\n\n"
            f"def helper{n}(a, b={n}):\n"
            f"    values = [a, b, {n}]\n"
            f"    return sum(values)\n\n"
            f"SETTINGS{n} = {{'name': 'w{n}', 'size': {n}}}\n"
            f"handler{n} = lambda x: x + {n}\n\n"
        )
        n += 1
    return "".join(parts)


def build(text: str):
    text = options.preprocess_option_comments(text)
    tree = ast.parse(text)
    lines = text.splitlines(keepends=True)
    registry = FastModuleRegistry(types.SimpleNamespace(fast_debug=types.SimpleNamespace(enabled=True), root="/"))
    module = ss.SourceModule(trace=SymbolTrace([SymbolKey("big")]), registry=registry, path="/nowhere/big.py",
                             key=SymbolKey("big"), source_node=ss.ModuleNode(node=tree, lines=lines))
    visitor = options.OptionGroupVisitor(lines)
    visitor.start(tree)
    module.option_groups = visitor.option_groups
    SymbolCollector(module, registry).collect(tree)
    ImportCollector(module, registry).visit(tree)
    module.sort_children()
    return module


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    old_text, new_text = module_text(-1), module_text(300)
    old, new = build(old_text), build(new_text)
    found = [c.describe() for c in changes.ChangeCollector(old, new).collect()]
    assert len(found) == 2 and found[0].startswith("Update big.Widget300: ClassDef") \
        and found[1].startswith("Update big.Widget300.grow: FunctionDef"), found
    parse = best(lambda: ast.parse(new_text))
    compare = best(lambda: changes.ChangeCollector(old, new).collect())
    print(f"lines: {new_text.count(chr(10))}, changes: {found}")
    print(f"ast.parse: {parse * 1000:.1f} ms, compare: {compare * 1000:.1f} ms, ratio {compare / parse:.2f} "
          f"(goal: below 1.00)")


if __name__ == "__main__":
    main()
