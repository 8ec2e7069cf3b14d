"""Walk of a 10,000-line module: the fast visitor base against the standard library's visitor
(the transformers' plain walks are shown for information).

Both walkers count the names they meet through a visit_Name of their own and otherwise rely on
the base's walk of the children. Prints the best of several runs of each and the ratio; the goal
is a ratio of at least 3.
"""
import ast
import sys
import time

from tessaly.fast.utils.ast_utils import FastNodeTransformer, FastNodeVisitor

GOAL = 3.0
LINES = 10_000


def make_source(lines: int) -> str:
    chunk = [
        "class Shape{n}(Base):",
        "    '''A shape.'''",
        "    scale = {{'x': 1, 'y': [2, 3], 'z': (4, 5)}}",
        "    def area(self, width, height=2.5, *args, **kwargs):",
        "        total = width * height + sum(a ** 2 for a in args if a > 0)",
        "        for key, value in kwargs.items():",
        "            if key.startswith('_') and not value:",
        "                continue",
        "            total += len(str(value)) - self.scale['x']",
        "        return [total, f'{{total:.2f}}', lambda q: q + {n}][0]",
        "",
        "def helper{n}(items, *, limit=None):",
        "    try:",
        "        result = {{i: items[i] for i in range(len(items)) if i % 3}}",
        "    except (KeyError, IndexError) as exc:",
        "        raise RuntimeError('bad') from exc",
        "    with open('f') as fh, open('g') as gh:",
        "        data = fh.read()[1:-1] + gh.read()",
        "    return result if limit is None else sorted(result)[:limit]",
        "",
    ]
    out = []
    n = 0
    while len(out) < lines:
        out.extend(line.format(n=n) for line in chunk)
        n += 1
    return "\n".join(out[:lines]) + "\n"


class StdCounter(ast.NodeVisitor):
    def __init__(self):
        self.names = 0

    def visit_Name(self, node):
        self.names += 1
        self.generic_visit(node)


class FastCounter(FastNodeVisitor):
    def __init__(self):
        self.names = 0

    def visit_Name(self, node):
        self.names += 1
        self.generic_visit(node)


def best_of(runs: int, fn) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> int:
    tree = ast.parse(make_source(LINES))
    nodes = sum(1 for _ in ast.walk(tree))
    std, fast = StdCounter(), FastCounter()
    std.visit(tree)
    fast.visit(tree)
    assert std.names == fast.names, (std.names, fast.names)

    t_std = best_of(5, lambda: StdCounter().visit(tree))
    t_fast = best_of(5, lambda: FastCounter().visit(tree))
    t_plain = best_of(5, lambda: FastNodeVisitor().visit(tree))
    t_std_tr = best_of(3, lambda: ast.NodeTransformer().visit(tree))
    t_fast_tr = best_of(3, lambda: FastNodeTransformer().visit(tree))
    ratio = t_std / t_fast
    print(f"module: {LINES} lines, {nodes} nodes, {std.names} names")
    print(f"ast.NodeVisitor subclass:    {t_std * 1000:8.1f} ms")
    print(f"FastNodeVisitor subclass:    {t_fast * 1000:8.1f} ms")
    print(f"plain FastNodeVisitor walk:  {t_plain * 1000:8.1f} ms")
    print(f"ast.NodeTransformer walk:    {t_std_tr * 1000:8.1f} ms")
    print(f"FastNodeTransformer walk:    {t_fast_tr * 1000:8.1f} ms")
    print(f"speed-up: {ratio:.1f}x (goal: at least {GOAL:.0f}x) -> {'met' if ratio >= GOAL else 'NOT met'}")
    return 0 if ratio >= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
