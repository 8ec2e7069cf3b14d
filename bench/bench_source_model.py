"""Cost of building the source model of a 10,000-line module against the interpreter's own
ast.parse of the same text.

Goal: building the model (parse, module node and symbol, symbol collection, ordering) costs at
most 2x ast.parse of the text.

Run with the built tree on the path:
    PYTHONPATH=/path/to/tree /usr/bin/python3.11 bench/bench_source_model.py
"""
from __future__ import annotations

import ast
import gc
import time
import types
from pathlib import Path

from tessaly.fast import module_registry as mr
from tessaly.fast.source_analysis import symbol_collector as sc
from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
from tessaly.vexil.source_analysis import source_symbols as ss

LINES = 10_000
ROUNDS = 7


def chunk(i: int) -> list[str]:
    return [
        f"CONST_{i} = {i}",
        f"TABLE_{i} = {{'a': {i}, 'b': {{'c': [1, 2, 3]}}, **BASE}}",
        f"square_{i} = lambda x: x * x + {i}",
        f"pick_{i} = lambda d: d[1:]",
        "",
        f"@decorator_{i}",
        f"class Thing{i}(Base):",
        f"    \"\"\"Docstring {i}.\"\"\"",
        f"    LIMIT = {i}",
        "",
        "    def __init__(self, a, b=2, *args, k, **kw):",
        "        self.a = a",
        "        self.b = b",
        "",
        "    @property",
        "    def value(self):",
        f"        return self.a + {i}",
        "",
        "    @value.setter",
        "    def value(self, v):",
        "        self.a = v",
        "",
        "    def run(self, items):",
        "        total = 0",
        "        for it in items:",
        f"            if it > {i}:",
        "                total += it",
        "        def helper(z):",
        "            return z + 1",
        "        return helper(total)",
        "",
        "",
        f"async def fetch_{i}(url, *, timeout=10):",
        "    data = await get(url, timeout=timeout)",
        "    return data",
        "",
        "",
        f"a_{i} = b_{i} = c_{i} = [{i}] * 3",
        f"x_{i}, y_{i} = {i}, {i + 1}",
        "",
    ]


def module_text(lines: int = LINES) -> str:
    out = ["import os, sys", "import os.path as osp", "from collections import OrderedDict as OD", ""]
    i = 0
    while len(out) < lines:
        i += 1
        out += chunk(i)
    del out[lines:]
    # never end inside a block header
    while out and (out[-1].startswith(("@", " ")) or out[-1].endswith(":")):
        out.pop()
    return "\n".join(out) + "\n"


def best(fn, rounds: int = ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    text = module_text()
    path = Path("/nowhere/bench_module.py")
    core = types.SimpleNamespace(fast_debug=types.SimpleNamespace(enabled=True), root="/nowhere")
    registry = mr.FastModuleRegistry(core)

    def build(tree=None):
        tree = tree if tree is not None else ast.parse(text)
        lines = text.splitlines(keepends=True)
        module = ss.SourceModule(trace=SymbolTrace([SymbolKey("bench_module")]), registry=registry, path=path,
                                 key=SymbolKey("bench_module"), source_node=ss.ModuleNode(node=tree, lines=lines),
                                 source_text=text)
        sc.SymbolCollector(module, registry).collect(tree)
        module.sort_children()
        return module

    model = build()
    symbols = sum(1 for _ in model.iter_symbols())
    parse = best(lambda: ast.parse(text))
    whole = best(build)
    tree = ast.parse(text)
    model_only = best(lambda: build(tree))
    # The collector pauses the cyclic garbage collector while it walks; charge both sides with
    # the young-generation collection that follows.
    parse_gc = best(lambda: (ast.parse(text), gc.collect(0)))
    whole_gc = best(lambda: (build(), gc.collect(0)))
    print(f"module: {len(text.splitlines())} lines, {symbols} symbols")
    print(f"ast.parse:                         {parse * 1000:8.2f} ms")
    print(f"source model (parse included):     {whole * 1000:8.2f} ms  = {whole / parse:.2f}x ast.parse")
    print(f"source model of a parsed tree:     {model_only * 1000:8.2f} ms  = {model_only / parse:.2f}x ast.parse")
    print(f"both followed by a young collection: {parse_gc * 1000:6.2f} ms and {whole_gc * 1000:.2f} ms"
          f"  = {whole_gc / parse_gc:.2f}x")
    print(f"goal: source model at most 2.00x ast.parse -> {'met' if whole <= 2 * parse else 'NOT met'}")


if __name__ == "__main__":
    main()
