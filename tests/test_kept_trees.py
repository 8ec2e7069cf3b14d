"""The syntax trees the engine keeps for a module once the imports quieten are hidden from the
program's full collections; the hidden nodes stay alive while the engine holds them, reloads
add none, and nothing the program holds itself is hidden."""
from __future__ import annotations

import re

import pytest

from live import requires_reload

pytestmark = requires_reload

EDITS = 12

APP = '''
import ast, builtins, gc, sys, time, weakref
import mod

# Cycles the program itself holds: they stay the collector's.
loop = []
loop.append(loop)
class Holder:
    pass
holder = Holder()
holder.me = holder
holder.table = {"tree": ast.parse("x = 1"), "self": holder}

core = builtins.__qz__.__qz_core__
fast = next(m for m in core.module_registry.modules.values() if m.fullname == "mod")

def kept_nodes():
    """The function definitions the engine's model of mod reaches (walked by hand: a hidden
    object is no longer among the collector's)."""
    seen, todo, found = set(), [fast.source_module], []
    while todo:
        obj = todo.pop()
        if id(obj) in seen or isinstance(obj, type):
            continue
        seen.add(id(obj))
        if isinstance(obj, ast.FunctionDef):
            found.append(obj)
        todo.extend(gc.get_referents(obj))
    return found

deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    nodes = kept_nodes()
    if nodes and not any(gc.is_tracked(n) for n in nodes):
        break
    time.sleep(0.1)
refs = [weakref.ref(n) for n in nodes]
print("HIDDEN", len(nodes), not any(gc.is_tracked(n) for n in nodes), flush=True)
del nodes
print("PROGRAM", gc.is_tracked(loop), gc.is_tracked(holder), gc.is_tracked(holder.table),
      gc.is_tracked(holder.table["tree"]), flush=True)

last = None
while True:
    now = mod.version()
    if now != last:
        time.sleep(0.3)  # the reload lets go after its new code runs
        gc.collect()
        print(f"V {now} {sum(r() is not None for r in refs)}", flush=True)
        last = now
    time.sleep(0.01)
'''


def module_text(version: int) -> str:
    helpers = "".join(f"def helper_{n}(x):\n    return [x + {n} for _ in range(2)]\n\n\n" for n in range(60))
    classes = "".join(f"class Shape{n}:\n    def area(self):\n        return {{'n': {n}}}\n\n\n" for n in range(10))
    return helpers + classes + f"def version():\n    return {version}\n"


def start_app(project, start: str, modules: str = "mod"):
    """app.py started under the engine; "from the cache": after a run that left the analysis
    cache of `modules` (mod among them)."""
    if start == "from the cache":
        project.write("warm.py", f"import time\nimport {modules}\ntime.sleep(4)\nprint('WARM', mod.version())\n")
        assert "WARM 0" in project.run("run", "warm.py").stdout
    return project.start("run", "app.py")


# A run with no analysis cache keeps the tree its import parsed; a run from the cache keeps the
# executed tree its idle time reads.
@pytest.mark.parametrize("start", ["no cache", "from the cache"])
def test_kept_trees_are_hidden_and_reloads_add_none(project, start):
    project.write("mod.py", module_text(0))
    project.write("app.py", APP)
    prog = start_app(project, start)
    out = prog.wait_for("PROGRAM", timeout=90)
    hidden = re.search(r"^HIDDEN (\d+) (\w+)$", out, re.M)
    assert int(hidden.group(1)) > 60 and hidden.group(2) == "True", out
    assert re.search(r"^PROGRAM True True True True$", out, re.M), out
    alive = []
    for version in range(1, EDITS + 1):
        prog.edit("mod.py", module_text(version))
        out = prog.wait_for(f"V {version} ", timeout=30)
        alive.append(int(re.search(rf"^V {version} (\d+)$", out, re.M).group(1)))
    # The program's code registry keeps the model the import made (and so the nodes it reads):
    # none of them may be freed while it holds them, and none of the reloads adds to them.
    assert alive == [alive[0]] * EDITS and 0 < alive[0] <= int(hidden.group(1)), alive
