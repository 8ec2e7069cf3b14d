"""The source models the import road leaves for later: made while the program idles (and saved to
the analysis cache then, each entry whole, so that a run killed on the way leaves only entries
the next run can use), or by the first reload of their module, which then does what any later
reload does."""
from __future__ import annotations

import hashlib
import json
import re
import signal
import subprocess
import time

import pytest

from conftest import PYTHON
from live import Launcher, report_loop, requires_reload, save

MODULES = 60

REPORT = """\
import builtins, json
import bigpkg
core = builtins.__qz__.__qz_core__
mods = [m for m in core.module_registry.modules.values() if m.fullname.startswith("bigpkg")]
print(json.dumps({"models": sorted(m.fullname for m in mods if m.source_module.from_cache),
                  "total": bigpkg.total()}))
"""

IDLE = "import time\nimport bigpkg\nprint('READY', flush=True)\nwhile True:\n    time.sleep(0.05)\n"


@pytest.fixture
def big(project):
    init = "".join(f"from . import m{i}\n" for i in range(MODULES))
    project.write("bigpkg/__init__.py", init + f"\ndef total():\n    return m{MODULES - 1}.value()\n")
    for i in range(MODULES):
        body = "".join(f"def helper_{n}(x):\n    return x * {n}\n\n\n" for n in range(20))
        link = f"from . import m{i - 1}\n\n" if i else ""
        value = f"{i} + m{i - 1}.value()" if i else "0"
        project.write(f"bigpkg/m{i}.py", f"{link}{body}class Thing{i}:\n    size = {i}\n\n\ndef value():\n    return {value}\n")
    project.write("report.py", REPORT)
    project.write("idle.py", IDLE)
    return project


def model_entries(project, under: str = "") -> list:
    """The model cache's entries, of the package's files when `under` names its folder (an entry
    is named by the digest of its file's path and its module's name)."""
    entries = sorted((project.home / ".tessaly" / "cache").glob("*/sources/*.pkl"))
    if not under:
        return entries
    package = under.replace("/", ".")

    def module_name(path):
        return package if path.stem == "__init__" else f"{package}.{path.stem}"

    keys = {hashlib.md5(f"{path}\0{module_name(path)}".encode()).hexdigest()
            for path in (project.folder / under).glob("*.py")}
    return [entry for entry in entries if entry.stem in keys]


def wait_until(done, timeout: float = 90):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@pytest.mark.parametrize("when", ["all made", "killed while making them"])
def test_a_first_run_that_idles_leaves_models_the_next_run_uses(big, when):
    prog = big.start("run", "idle.py")
    prog.wait_for("READY")
    # Nothing made them while the imports ran: they are made once the program idles.
    assert model_entries(big) == []
    everything = MODULES + 1
    if when == "all made":
        wait_until(lambda: len(model_entries(big, "bigpkg")) == everything)
    else:
        wait_until(lambda: len(model_entries(big, "bigpkg")) >= 5)
    prog.proc.send_signal(signal.SIGKILL)
    prog.wait()
    written = len(model_entries(big, "bigpkg"))
    res = big.run("run", "report.py")
    assert res.returncode == 0, res.stderr
    second = json.loads(res.stdout.splitlines()[-1])
    # Every entry the killed run left is whole: the next run loads each of them.
    assert len(second["models"]) == written and "Couldn't load" not in res.stderr
    assert second["total"] == sum(range(MODULES))
    if when == "all made":
        assert written == everything


MOD = "def value():\n    return {v}\n\n\ndef other():\n    return 0\n\n\nclass Box:\n    size = 1\n"

# A program at work from its start: the engine makes no model left for later while a program
# thread keeps the interpreter lock (for some seconds, before it makes one anyway).
BUSY = """\
import threading
def spin():
    while True:
        pass
threading.Thread(target=spin, daemon=True).start()
"""

# A program whose imports go on for some seconds (a module every 20 ms, from a thread): the
# engine leaves the models for later until its imports are quiet.
IMPORTING = """\
import importlib, threading, time
def keep_importing():
    for i in range(300):
        importlib.import_module(f"later.t{i}")
        time.sleep(0.02)
threading.Thread(target=keep_importing, daemon=True).start()
"""
LATER_MODULES = {"later/__init__.py": "", **{f"later/t{i}.py": f"VALUE = {i}\n" for i in range(300)}}


@requires_reload
@pytest.mark.parametrize("first_save", ["before the model is made", "after it was made while idle"])
def test_the_first_reload_does_what_later_ones_do(project, first_save):
    launch = Launcher(project)
    try:
        early = first_save == "before the model is made"
        live = launch({"app.py": (IMPORTING if early else "") + "import time\nimport mod\n" + report_loop("mod.value()", 0.01),
                       "mod.py": MOD.format(v=1), **(LATER_MODULES if early else {})}, {"HOME": str(project.home)})
        if first_save != "before the model is made":
            wait_until(lambda: len(model_entries(project)) >= 1)
        actions = []
        for version in (2, 3):
            start = live.mark()
            save(project.folder / "mod.py", MOD.format(v=version))
            seen = live.wait_line(f"STATE {version}", start, timeout=30)
            actions.append([line for line in live.lines[start:seen] if line.lstrip().startswith("Update")])
        assert actions[0] == actions[1] and any("Update Function: value" in line for line in actions[0]), actions
    finally:
        launch.stop_all()


# Modules of some 1,600 lines that the program edits itself soon after its imports, while the
# engine makes their models: the edits of m2 and m3 land while it makes one of them (a reload
# then waits for that build, or makes the model itself, which the engine then skips).
SOON_MODULE = "".join(f"def helper_{n}(x):\n    return x * {n}\n\n\n" for n in range(400)) + "def value():\n    return {v}\n"

SOON_APP = """\
import builtins, pathlib, time
import m0, m1, m2, m3
core = builtins.__qz__.__qz_core__
registry = core.module_registry
time.sleep(0.05)
for name in ("m3", "m2"):
    path = pathlib.Path(name + ".py")
    path.write_text(path.read_text().replace("return 1", "return 2"))
    time.sleep(0.03)
def waiting():
    return [name for name in ("m0", "m1", "m2", "m3")
            if type(registry.get_module_by_name(name).__dict__["source_module"]).__name__ == "LazySourceModule"]
def state():
    return ([m.value() for m in (m0, m1, m2, m3)], waiting(), core.import_watcher.reported)
""" + report_loop("state()", 0.005)


STATE_TUPLE = re.compile(r"STATE (\(.*?\))(?=$|\s|\x1b|[A-Z])")


def printed_state(line: str):
    """The state tuple a line shows, or None."""
    found = STATE_TUPLE.search(line)
    return eval(found.group(1)) if found else None


def start_with_soon_modules(launch, project, app: str):
    return launch({"app.py": app, **{f"m{i}.py": SOON_MODULE.format(v=1) for i in range(4)}}, {"HOME": str(project.home)})


@requires_reload
def test_models_are_made_soon_after_the_imports_and_edits_meanwhile_reload_whole(project):
    # The models are made once the imports are quiet for a moment, before the engine lists the
    # watched paths (which waits for a longer lull). The edits that arrive meanwhile reload
    # their modules whole: each function of the new text is the program's now.
    launch = Launcher(project)
    try:
        live = start_with_soon_modules(launch, project, SOON_APP)
        made = live.wait_line(lambda line: (printed_state(line) or (0, [0]))[1] == [], 0, timeout=60)
        assert printed_state(live.lines[made])[2] is False, live.lines[made]
        live.wait_line(lambda line: (printed_state(line) or ([],))[0] == [1, 1, 2, 2], 0, timeout=60)
        updates = sorted(line.strip() for line in live.lines if line.lstrip().startswith("Update"))
        assert updates == ["Update Function: value(1601-1602)"] * 2 + ["Update Module: m2", "Update Module: m3"], live.lines
        assert not any("Traceback" in line or "rror" in line for line in live.lines), live.lines
    finally:
        launch.stop_all()


# An event loop that wakes every millisecond until a file "lull" appears, then every 50 ms: the
# edited module's value, and whether a model still waits to be made.
WAKING_APP = """\
import asyncio, builtins, os
import big, mod
registry = builtins.__qz__.__qz_core__.module_registry
def waiting():
    return any(type(registry.get_module_by_name(name).__dict__["source_module"]).__name__ == "LazySourceModule"
               for name in ("big", "mod"))
async def main():
    print("READY", flush=True)
    last = None
    while True:
        state = (mod.value(), waiting())
        if state != last:
            print(f"STATE {state}", flush=True)
            last = state
        await asyncio.sleep(0.05 if os.path.exists("lull") else 0.001)
asyncio.run(main())
"""


@requires_reload
def test_an_event_loop_that_keeps_waking_is_reloaded_and_has_its_models_saved_at_its_lull(project):
    # While the program wakes at every probe of the engine, the engine saves no model for the
    # next start (each save would keep a wake-up waiting); the first reload does what a later
    # one does; once the program lulls, the models are saved.
    launch = Launcher(project)
    try:
        live = launch({"app.py": WAKING_APP, "big.py": SOON_MODULE.format(v=1), "mod.py": MOD.format(v=1)},
                      {"HOME": str(project.home)})
        actions = []
        for version in (2, 3):
            start = live.mark()
            save(project.folder / "mod.py", MOD.format(v=version))
            seen = live.wait_line(lambda line: (printed_state(line) or (0,))[0] == version, start, timeout=30)
            actions.append([line for line in live.lines[start:seen] if line.lstrip().startswith("Update")])
        assert actions[0] == actions[1] and any("Update Function: value" in line for line in actions[0]), actions
        (project.folder / "lull").write_text("")
        live.wait_line(lambda line: printed_state(line) == (3, False), 0, timeout=60)
        big_entry = hashlib.md5(f"{project.folder / 'big.py'}\0big".encode()).hexdigest()
        wait_until(lambda: big_entry in {entry.stem for entry in model_entries(project)}, timeout=60)
        assert not any("Traceback" in line or "rror" in line for line in live.lines), live.lines
    finally:
        launch.stop_all()


# A program that turned the collector off, and one whose thread keeps the interpreter lock: the
# collections the program sees once its models are made, and whether the engine has listed the
# watched paths while models still wait.
COLLECTOR_OFF_APP = """\
import builtins, gc, time
gc.disable()
seen = []
gc.callbacks.append(lambda phase, info: seen.append(info["generation"]) if phase == "stop" else None)
import m0, m1, m2, m3
registry = builtins.__qz__.__qz_core__.module_registry
def made():
    return all(type(registry.get_module_by_name(f"m{i}").__dict__["source_module"]).__name__ == "SourceModule" for i in range(4))
def state():
    return (made(), len(seen), gc.isenabled())
""" + report_loop("state()", 0.01)

BUSY_APP = BUSY + """\
import builtins, time
import m0, m1, m2, m3
core = builtins.__qz__.__qz_core__
def state():
    waiting = sum(type(core.module_registry.get_module_by_name(f"m{i}").__dict__["source_module"]).__name__ == "LazySourceModule"
                  for i in range(4))
    return (core.import_watcher.reported, waiting > 0)
""" + report_loop("state()", 0.01)


@pytest.mark.parametrize("app, wanted, settle", [
    # The engine's collection after a build is the collector's own: off, none runs (then or in
    # the engine's steps after the builds).
    (COLLECTOR_OFF_APP, (True, 0, False), 0.5),
    # A busy program's models are made one by one, far apart; the paths are listed meanwhile.
    (BUSY_APP, (True, True), 0.0),
], ids=["collector off", "busy program"])
def test_models_made_while_idle_leave_the_program_its_collector_and_its_report(project, app, wanted, settle):
    launch = Launcher(project)
    try:
        live = start_with_soon_modules(launch, project, app)
        seen = live.wait_line(lambda line: (printed_state(line) or (False,))[0], 0, timeout=60)
        time.sleep(settle)
        states = [printed_state(line) for line in live.lines[seen:] if printed_state(line) is not None]
        assert states[:1 if not settle else None] == [wanted], live.lines
    finally:
        launch.stop_all()


# The program's state: the module's value, whether the engine has made ready what reloads use
# (it does so once the imports are quiet and the program idles), and how many of the engine's
# modules are loaded.
READIED = """\
import builtins, sys, time
import mod
watcher = builtins.__qz__.__qz_core__.import_watcher
def state():
    return (mod.value(), watcher.prepared, sum(name.startswith("tessaly.") for name in list(sys.modules)))
""" + report_loop("state()", 0.01)


@requires_reload
def test_a_program_that_idled_loads_nothing_of_the_engine_at_its_first_reload(project):
    # What the first save needs was made while the program idled: the first reload loads no
    # module of the engine a later one does not (the second save's state is taken after the
    # first reload's reports are done too).
    launch = Launcher(project)
    try:
        live = launch({"app.py": READIED, "mod.py": MOD.format(v=1)}, {"HOME": str(project.home)})
        ready = live.wait_line("STATE (1, True,", 0, timeout=60)
        counts = [int(live.lines[ready].rstrip(")\n ").rsplit(",", 1)[1])]
        for version in (2, 3):
            start = live.mark()
            save(project.folder / "mod.py", MOD.format(v=version))
            seen = live.wait_line(f"STATE ({version}, True,", start, timeout=30)
            counts.append(int(live.lines[seen].rstrip(")\n ").rsplit(",", 1)[1]))
        assert counts[0] == counts[2], counts
    finally:
        launch.stop_all()


# The module's value, whether the engine has made ready what reloads use, and whether the model
# the registry holds now shares statements with the tree the engine made of the executed text
# while the program idled (a start whose model came from the cache has no other tree).
KEPT = """\
import builtins, time
import mod
core = builtins.__qz__.__qz_core__
record = next(m for m in core.module_registry.modules.values() if m.fullname == "mod")
def kept():
    executed = record.executed_node
    model = core.module_registry.get_module_symbol_by_name("mod")
    if executed is None or model.source_node.node is None:
        return False
    return bool({id(s) for s in executed.node.body} & {id(s) for s in model.source_node.node.body})
def state():
    return (mod.value(), core.import_watcher.prepared, kept())
""" + report_loop("state()", 0.01)


@requires_reload
def test_a_start_from_the_cache_reads_its_first_reload_on_the_executed_text(project):
    # The first run idles until the module's model is in the cache; the second takes it from
    # there, and the tree of the executed text is made while it idles: the first reload keeps
    # that tree's unchanged statements, and does what the later one does.
    launch = Launcher(project)
    try:
        files = {"app.py": KEPT, "mod.py": MOD.format(v=1)}
        first = launch(files, {"HOME": str(project.home)})
        wait_until(lambda: len(model_entries(project)) >= 2)
        first.stop()
        live = launch(files, {"HOME": str(project.home)})
        live.wait_line("STATE (1, True, False)", 0, timeout=60)
        actions, kept = [], []
        for version in (2, 3):
            start = live.mark()
            save(project.folder / "mod.py", MOD.format(v=version))
            seen = live.wait_line(f"STATE ({version}, True,", start, timeout=30)
            actions.append([line for line in live.lines[start:seen] if line.lstrip().startswith("Update")])
            kept.append(live.lines[seen].strip())
        assert kept == ["STATE (2, True, True)", "STATE (3, True, True)"], kept
        assert actions[0] == actions[1] and any("Update Function: value" in line for line in actions[0]), actions
    finally:
        launch.stop_all()


def test_the_programs_own_objects_end_as_under_plain_python(big):
    """The engine hides its models from the collector at the end of the process: the program's
    own objects in reference cycles are still finalized then, after its exit functions."""
    big.write("ending.py", """\
        import atexit
        import bigpkg

        class Node:
            def __init__(self, name):
                self.me = self
                self.name = name

            def __del__(self):
                print("finalized", self.name, flush=True)

        keep = [Node("a"), Node("b")]
        atexit.register(lambda: print("exit function", flush=True))
        bigpkg.total()
        """)
    plain = subprocess.run([PYTHON, "ending.py"], cwd=big.folder, capture_output=True, text=True, timeout=60)
    engine = big.run("run", "ending.py")
    assert engine.returncode == 0, engine.stderr
    # The collector's order among the two is its own.
    lines = [engine.stdout.splitlines(), plain.stdout.splitlines()]
    assert [[got[0], sorted(got[1:])] for got in lines] == [["exit function", ["finalized a", "finalized b"]]] * 2


# A module's variables and class, and a module for each way another module can hang on them.
DEPENDENT_KINDS = {
    "a.py": "X = {x}\nY = 10\nADDED_{v} = {v}\n\n\nclass Base:\n    def who(self):\n        return 'base{x}'\n",
    "direct.py": "from a import X\n",
    "aliased.py": "from a import X as Z\n",
    "chain.py": "from direct import X\n",
    "alias_chain.py": "from aliased import Z\n",
    "star.py": "from a import *\n",
    "star_chain.py": "from star import *\n",
    "parens.py": "from a import (\n    # the second one\n    Y,\n    X,\n)\n",
    "continued.py": "from a import Y, \\\n    X\n",
    "attr.py": "import a\n\n\ndef value():\n    return a.X\n",
    "derived.py": "import a\n\n\nclass D(a.Base):\n    pass\n",
    # Names X without importing it: its own X stays.
    "bystander.py": "import a\nX = 'own'\n",
}

DEPENDENTS_APP = """\
import builtins, time
import direct, aliased, chain, alias_chain, star, star_chain, parens, continued, attr, derived, bystander
registry = builtins.__qz__.__qz_core__.module_registry
def waiting(name):
    return type(registry.get_module_by_name(name).__dict__["source_module"]).__name__ == "LazySourceModule"
def state():
    values = (direct.X, aliased.Z, chain.X, alias_chain.Z, star.X, star_chain.X, parens.X, continued.X, attr.value(),
              derived.D().who(), bystander.X, getattr(star, "ADDED_2", None))
    return values, [name for name in ("attr", "derived", "bystander") if waiting(name)]
""" + report_loop("state()", 0.01)


@requires_reload
@pytest.mark.parametrize("first_save", ["at once", "after the models were made while idle"])
@pytest.mark.parametrize("change", ["values", "a name added"])
def test_the_first_reload_finds_every_dependent_of_a_changed_variable(project, first_save, change):
    # Saved at once (while the program still imports), the first reload reads the models of the
    # modules that import the changed names (or star-import the module whose names changed) and
    # leaves the others for later; it updates the same dependents as a reload that finds every
    # model made. Each save adds a name (ADDED_2), which the star import takes.
    launch = Launcher(project)
    try:
        files = {name: text.format(x=1, v=1) for name, text in DEPENDENT_KINDS.items()}
        early = first_save == "at once"
        live = launch({"app.py": (IMPORTING if early else "") + DEPENDENTS_APP, **files, **(LATER_MODULES if early else {})},
                      {"HOME": str(project.home)})
        if first_save != "at once":
            wait_until(lambda: len(model_entries(project)) >= len(files) + 1)
        start = live.mark()
        x = 2 if change == "values" else 1
        save(project.folder / "a.py", DEPENDENT_KINDS["a.py"].format(x=x, v=2))
        # The state as printed (an engine line may share its line): once the added name is there.
        state = re.compile(r"STATE (\(\(.*?\), \[[^\]]*\]\))")
        seen = live.wait_line(lambda line: bool(state.search(line)) and eval(state.search(line).group(1))[0][-1] == 2,
                              start, timeout=30)
        values, waiting = eval(state.search(live.lines[seen]).group(1))
        assert values == (x,) * 9 + (f"base{x}", "own", 2), values
        if first_save == "at once":
            assert waiting == ["attr", "derived", "bystander"]
    finally:
        launch.stop_all()


# A module of some 14,000 characters that the import watcher builds in many steps (its parse in
# parts, its symbols and transform a little at a time), with the constructs that go on past a
# line at the first column: a docstring's lines, a list's, a backslash, else and except, stacked
# decorators, classes whose __init__ the transform rewrites.
STEPPED_MODULE = (
    '"""The module.\n' + "".join(f"note {n}\n" for n in range(60)) + '"""\n'
    + "".join(f"class Shape{n}:\n    def __init__(self, a):\n        self.a = a\n\n    @property\n    def area(self):\n"
              f"        return self.a * {n}\n\n\n" for n in range(40))
    + "NAMES = [\n" + "".join(f"'n{n}',\n" for n in range(80)) + "]\n"
    + "total = 1 + \\\n" + "2\n"
    + "".join(f"if {n} > 1:\n    v{n} = 1\nelse:\n    v{n} = 2\ntry:\n    import os\nexcept ImportError:\n    pass\n"
              f"@staticmethod\n@classmethod\ndef helper_{n}(x):\n    return x * {n}\n\n\n" for n in range(60))
    + "def value():\n    return 1\n")

# Two modules of the same text: the model of one is made at once by a read, the other's by the
# import watcher while an event loop wakes every millisecond.
STEPPED_APP = """\
import asyncio, ast, builtins
import early, late
registry = builtins.__qz__.__qz_core__.module_registry
registry.get_module_by_name("early").tree
def model(name):
    return registry.get_module_by_name(name).__dict__["source_module"]
def shape(symbol):
    children = getattr(symbol, "children", None) or {}
    return (type(symbol).__name__, sorted((str(key), shape(child)) for key, child in children.items()))
async def main():
    while type(model("late")).__name__ != "SourceModule":
        await asyncio.sleep(0.001)
    trees = [ast.dump(registry.get_module_by_name(name).tree, include_attributes=True) for name in ("early", "late")]
    shapes = [shape(model(name)) for name in ("early", "late")]
    print("BUILT", trees[0] == trees[1], shapes[0] == shapes[1], len(shapes[0][1]) > 100, flush=True)
asyncio.run(main())
"""


def test_a_model_made_in_steps_while_the_program_wakes_is_the_one_a_read_makes(project):
    project.write("early.py", STEPPED_MODULE)
    project.write("late.py", STEPPED_MODULE)
    project.write("app.py", STEPPED_APP)
    prog = project.start("run", "app.py")
    out = prog.wait_for("BUILT", timeout=60)
    assert re.search(r"^BUILT True True True$", out, re.M), out
