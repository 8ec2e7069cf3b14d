"""The source models the engine keeps for the running modules are hidden from the program's full
collections once the program idles; a reload (or an import of the module anew) gives the replaced
model back, which is then let go; the new one is hidden in its turn, and what the engine holds
hidden stays flat over many reloads. Nothing of the program is hidden: its own cycles, with
finalizers and weak references, are still collected."""
from __future__ import annotations

import re

import pytest

from live import requires_reload
from test_kept_trees import module_text, start_app

pytestmark = requires_reload

EDITS = 3

APP = '''
import builtins, gc, importlib, sys, time, weakref
EDITS = %d
import mod, other
import tessaly.fast.module_processor as processor

core = builtins.__qz__.__qz_core__
registry = core.module_registry
KINDS = ("tessaly.vexil.source_analysis", "tessaly.fast.source_analysis", "ast")

def model_of(name):
    return next(m for m in registry.module_symbols.values() if m.fullname == name)

def own_objects(model):
    """What the model reaches of its own kinds (walked by hand: a hidden object is no longer
    among the collector's), without entering the models of other modules."""
    seen, todo, found = set(), [model], []
    while todo:
        obj = todo.pop()
        kind = type(obj)
        if id(obj) in seen or isinstance(obj, type):
            continue
        if kind not in (list, tuple, dict, set, frozenset) and not kind.__module__.startswith(KINDS):
            continue
        if obj is not model and kind.__name__.endswith("SourceModule"):
            continue
        seen.add(id(obj))
        found.append(obj)
        todo.extend(gc.get_referents(obj))
    return found

def symbols(model):
    return [o for o in own_objects(model) if type(o).__name__ in ("SourceFunction", "SourceMethod", "FunctionNode")]

def hidden(model):
    made = symbols(model)
    return bool(made) and not any(gc.is_tracked(o) for o in made)

def wait_hidden(name, previous=None):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        model = model_of(name)
        if model is not previous and hidden(model):
            return model
        time.sleep(0.05)
    return None

class Node:
    pass

finalized = []

def program_garbage():
    """Cycles of the program's own: a pair of instances with a finalizer, a list holding itself."""
    a, b = Node(), Node()
    a.other, b.other, a.table = b, a, {"b": b}
    weakref.finalize(a, finalized.append, "pair")
    loop = []
    loop.append(loop)
    return weakref.ref(b)

mod_model, other_model = wait_hidden("mod"), wait_hidden("other")
print("HIDDEN", mod_model is not None and other_model is not None, len(symbols(mod_model)), flush=True)

kept = Node()
kept.me = kept
print("PROGRAM", gc.is_tracked(kept), gc.is_tracked(globals()), gc.is_tracked(mod.__dict__),
      gc.is_tracked(mod.Shape0), gc.is_tracked(mod.helper_0), flush=True)
pair = program_garbage()
gc.collect()
print("COLLECTED", finalized, pair() is None, flush=True)

# The program imports a module anew: the model it replaced is let go, and the new one is hidden
# after the next import's lull.
replaced = [weakref.ref(other_model)]
del other_model
for n in range(2):
    importlib.reload(other)
    importlib.import_module(f"fresh{n}")
    now = wait_hidden("other", replaced[-1]())
    replaced.append(weakref.ref(now))
    del now
gc.collect()
print("REIMPORTED", sum(r() is not None for r in replaced[:-1]), hidden(model_of("other")), flush=True)

models = [weakref.ref(mod_model)]
del mod_model
last = mod.version()
while True:
    now = mod.version()
    if now != last:
        if now == EDITS + 1:
            # A save soon after the last lull: the model it replaced goes back to the collector
            # at once (the next lull, which would also find it, comes a second after the reload
            # at the soonest).
            replaced = models[-1]()  # hidden at the last lull
            deadline = time.monotonic() + 0.8
            while replaced is not None and not any(map(gc.is_tracked, symbols(replaced))):
                if time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            print(f"A {now} {replaced is not None and all(map(gc.is_tracked, symbols(replaced)))}", flush=True)
            del replaced
        else:
            model = wait_hidden("mod", models[-1]())
            models.append(weakref.ref(model))
            del model
            gc.collect()
            alive = sum(r() is not None for r in models[:-1])
            print(f"V {now} {alive} {processor.hidden_model_objects()} {hidden(model_of('other'))}", flush=True)
        last = now
    time.sleep(0.01)
'''


OTHER = "".join(f"def other_{n}(x):\n    return {{x: {n}}}\n\n\n" for n in range(30))


@pytest.mark.parametrize("start", ["no cache", "from the cache"])
def test_models_hidden_while_current_and_let_go_when_replaced(project, start):
    project.write("mod.py", module_text(0))
    project.write("other.py", OTHER)
    project.write("app.py", APP % EDITS)
    for n in range(3):
        project.write(f"fresh{n}.py", f"FRESH = {n}\n")
    prog = start_app(project, start, "mod, other")
    out = prog.wait_for("REIMPORTED", timeout=120)
    found = re.search(r"^HIDDEN (\w+) (\d+)$", out, re.M)
    assert found and found.group(1) == "True" and int(found.group(2)) > 50, out
    assert re.search(r"^PROGRAM True True True True True$", out, re.M), out
    assert re.search(r"^COLLECTED \['pair'\] True$", out, re.M), out
    # Each model the imports anew replaced is freed (the code registry keeps none of them).
    assert re.search(r"^REIMPORTED 0 True$", out, re.M), out
    alive, held = [], []
    for version in range(1, EDITS + 1):
        prog.edit("mod.py", module_text(version))
        out = prog.wait_for(f"V {version} ", timeout=60)
        line = re.search(rf"^V {version} (\d+) (\d+) (\w+)$", out, re.M)
        assert line and line.group(3) == "True", out
        alive.append(int(line.group(1)))
        held.append(int(line.group(2)))
    # The replaced models still alive: the one the import made (the code registry reads it) and
    # the last reload's (kept for its rollback) at most, the same number at every reload.
    assert alive[1:] == [alive[1]] * (EDITS - 1) and alive[1] <= 2, alive
    # What the engine holds hidden is the current models' objects: no reload adds to it.
    assert max(held) - min(held) <= min(held) // 10, held
    # A save soon after the lull: the model it replaces is given back to the collector at once.
    prog.edit("mod.py", module_text(EDITS + 1))
    out = prog.wait_for(f"A {EDITS + 1} ", timeout=60)
    assert re.search(rf"^A {EDITS + 1} True$", out, re.M), out
