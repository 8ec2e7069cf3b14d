"""The loader's rewriting of a watched module (the instance tracking in __init__) is invisible to
the program: the same trace events and frame jumps, the same
classes created, the same errors, as under python; and what the reload needs of it still works
(super() in a reloaded method, ABC answers after a save, slotted data classes)."""
from __future__ import annotations

import json
import shutil
from pathlib import Path

import pytest

from live import Live, report_loop, requires_reload, save
from test_transparency import Runs, assert_same_end

FIXTURES = Path(__file__).parent / "rewriting"

TRACE_MAIN = """\
import json, sys

import traced

import_events = []
def tracer(frame, event, arg):
    if frame.f_code.co_filename.endswith("classes.py"):
        import_events.append((frame.f_code.co_name, event, frame.f_lineno))
    return tracer
sys.settrace(tracer)
import classes
sys.settrace(None)
print(json.dumps({"calls": {name: traced.record(fn) for name, fn in traced.CALLS}, "import": import_events}))
"""


@pytest.fixture
def runs(tmp_path):
    (tmp_path / "home").mkdir()
    (tmp_path / "work").mkdir()
    return Runs(tmp_path / "work", tmp_path / "home")


def copy_fixtures(runs, *names, tree_road=False):
    for name in names:
        text = (FIXTURES / name).read_text()
        # A character beyond ASCII makes the loader compile the module from its tree, not its text.
        runs.write(name, ("# é\n" if tree_road else "") + text)


@pytest.mark.parametrize("road", ["text", "tree"])
def test_trace_events_of_every_function_and_class_body_are_python_s(runs, road):
    # Plain, decorated and nested functions, methods with and without super(), docstring-only
    # and one-line methods, generators and coroutines, __init__ with branches, early returns,
    # globals and docstrings, data classes; and the module and class bodies of an import. The
    # second start runs the code the cache kept.
    copy_fixtures(runs, "traced.py", "classes.py", tree_road=road == "tree")
    runs.write("main.py", TRACE_MAIN)
    plain = runs.python("main.py")
    assert plain.returncode == 0, plain.stderr
    expected = json.loads(plain.stdout)
    for start in ("compiled", "cached"):
        engine = runs.engine("main.py")
        assert engine.returncode == 0, (start, engine.stderr)
        got = json.loads(engine.stdout.splitlines()[-1])
        for name, events in expected["calls"].items():
            assert got["calls"][name] == events, (start, name)
        assert got["import"] == expected["import"], start


def test_frame_jumps_by_line_land_as_under_python(runs):
    copy_fixtures(runs, "jumps.py")
    runs.write("main.py", "import json, jumps\nprint(json.dumps([jumps.run(*case) for case in jumps.JUMPS]))\n")
    plain, engine = runs.both("main.py")
    assert plain.returncode == 0, plain.stderr
    assert_same_end(plain, engine)


PDB_MAIN = """\
import io, pdb, sys
import jumps
commands = io.StringIO("step\\n" * 40 + "continue\\n")
debugger = pdb.Pdb(stdin=commands, stdout=sys.stdout, nosigint=True)
debugger.runcall(lambda: (jumps.Target(0).method(), jumps.Target(1).calls_super()))
"""


def test_pdb_steps_through_methods_as_under_python(runs):
    # Each step stops once per line of the original text: never on a def line twice, never on a
    # line the original does not run.
    copy_fixtures(runs, "jumps.py")
    runs.write("main.py", PDB_MAIN)
    plain, engine = runs.both("main.py")
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.count("(Pdb)") > 20
    assert_same_end(plain, engine)


CLASSES_MAIN = """\
import json, sys
import classes as c
print(json.dumps({
    "dropped dunders": c.A().m(),
    "existing class": c.B is c.EXISTING,
    "NamedTuple through a name": [c.P(1, 2).total(), c.Q(3).double(), sorted(k for k in vars(c.P) if "class" in k)],
    "strict metaclass": c.S().m(),
    "nonlocal __class__": repr(c.outer()().m()),
    "assigned __class__": c.Assigns().m(),
    "own super": c.UsesSuper().get("x"),
    "global super": c.Globals().m(),
    "slots": c.Slots().a,
    "watched": c.Watched() is not None,
    "seen": c.SEEN,
    "finders": [type(f).__name__ for f in sys.meta_path if not f.__module__],
}))
"""


@pytest.mark.parametrize("road", ["text", "tree"])
def test_every_class_python_creates_is_created_and_construction_is_unobserved(runs, road):
    # Metaclasses that drop dunder names or return another class, NamedTuple reached through
    # other names, methods that name __class__ or super themselves; an instance whose class
    # watches every attribute read and write of the class and of the instance sees none of the
    # tracker's; every finder has __module__.
    copy_fixtures(runs, "classes.py", tree_road=road == "tree")
    runs.write("main.py", CLASSES_MAIN)
    plain, engine = runs.both("main.py")
    assert plain.returncode == 0, plain.stderr
    assert_same_end(plain, engine)


@pytest.mark.parametrize("road", ["text", "tree"])
def test_methods_free_variables_and_closures_are_python_s(runs, road):
    # A method has a __class__ cell only where its own text uses super() or __class__, and the
    # class body hands it on as python's does (the cell shared by the class's methods).
    copy_fixtures(runs, "classes.py", tree_road=road == "tree")
    runs.write("main.py", """\
import inspect
import classes as c
for method in (c.N.m, c.A.m, c.P.total, c.Slots.__init__, c.S.__init__, c.UsesSuper.get, c.outer().m,
               c.Assigns.m, c.Watched.__init__):
    cells = [cell.cell_contents for cell in method.__closure__ or ()]
    print(method.__qualname__, method.__code__.co_freevars, cells, inspect.getclosurevars(method).nonlocals)
""")
    plain, engine = runs.both("main.py")
    assert plain.returncode == 0, plain.stderr
    assert_same_end(plain, engine)


@pytest.mark.parametrize("text", [
    "def f(:\n    pass\n",
    "x = 1\nclass A:\n    def f(self):\n        return (\n",
    "class A:\n    def f(self):\n        return 'é' +\n",
])
def test_a_syntax_error_of_an_import_shows_python_s_traceback(runs, text):
    runs.write("bad.py", text)
    runs.write("main.py", "import traceback\ntry:\n    import bad\nexcept SyntaxError:\n    traceback.print_exc()\n"
                          "    print('caught')\n")
    plain, engine = runs.both("main.py")
    assert "caught" in plain.stdout
    assert_same_end(plain, engine)
    assert engine.stderr == plain.stderr


RELOAD_APP = """
import time
import mod
obj = mod.Plain()
""" + report_loop('" ".join(str(x) for x in (obj.m(), mod.Dropping().m(), isinstance(mod.Impl(), mod.Proto), '
                  'mod.Slotted(), mod.Slotted(5).v, mod.Added().m() if hasattr(mod, "Added") else "-"))', 0.01)

RELOAD_MOD = """
import dataclasses, typing

class Root:
    def hello(self):
        return "root"

class DropDunders(type):
    def __new__(mcs, name, bases, ns):
        kept = {k: v for k, v in ns.items() if not k.startswith("__") or k in ("__module__", "__qualname__")}
        return super().__new__(mcs, name, bases, kept)

class Plain(Root):
    def m(self):
        return "plain"

class Dropping(Root, metaclass=DropDunders):
    def m(self):
        return "dropping"

@typing.runtime_checkable
class Proto(typing.Protocol):
    def one(self): ...

class Impl:
    def one(self):
        return 1

@dataclasses.dataclass(slots=True)
class Slotted:
    v: int = 1
"""


@requires_reload
def test_a_reload_gets_super_abc_answers_and_slotted_data_classes_right(project):
    project.write("app.py", RELOAD_APP)
    project.write("mod.py", RELOAD_MOD)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home)})
    try:
        live.wait_line("READY")
        live.wait_line("STATE plain dropping True Slotted(v=1) 5 -")
        # Methods that did not use super() call it after the save, in a class whose metaclass
        # dropped the cell too; a member added to a protocol changes the isinstance answer that
        # was cached; a slotted data class takes a new default; a class added by the save with
        # a metaclass that drops the cell is created.
        edited = (RELOAD_MOD.replace('return "plain"', 'return "plain+" + super().hello()')
                  .replace('return "dropping"', 'return "dropping+" + super().hello()')
                  .replace("    def one(self): ...\n", "    def one(self): ...\n    def two(self): ...\n")
                  .replace("v: int = 1", "v: int = 2")
                  + "\nclass Added(Root, metaclass=DropDunders):\n    def m(self):\n        return 'added'\n")
        mark = live.mark()
        save(project.folder / "mod.py", edited)
        live.wait_line("STATE plain+root dropping+root False Slotted(v=2) 5 added", start=mark)
        # A new field changes the slots: refused, and the live class works on.
        mark = live.mark()
        save(project.folder / "mod.py", edited.replace("v: int = 2", "v: int = 3\n    w: int = 0"))
        live.wait_line('Changed slots of class "mod.Slotted" (v to v, w)', start=mark)
        # The next save that keeps the slots applies to the class that went on working.
        mark = live.mark()
        save(project.folder / "mod.py", edited.replace("v: int = 2", "v: int = 4"))
        live.wait_line("STATE plain+root dropping+root False Slotted(v=4) 5 added", start=mark)
        states = [line for line in live.lines if line.startswith("STATE")]
        assert not [line for line in states if "error" in line or "v=3" in line], states
    finally:
        live.stop()
