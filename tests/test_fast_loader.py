"""Programs of several modules under the engine: every module below the project loads through
the fast loader and is registered for reload, the rest loads the ordinary way, and the program
sees what it would see under plain Python."""
from __future__ import annotations

import json
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

from conftest import PYTHON, engine_env

# What the program prints is the same under plain Python and under the engine.
APP = """\
import pickle, sys
import helper
from pkg import sub
from pkg.sub import Thing, Point, AliasPoint, QualifiedPoint, Tracked


class Local:
    def __init__(self, v):
        self.v = v


print("main", __name__, __file__, __spec__, __package__)
print("helper", helper.__name__, helper.__file__, helper.__spec__.name, helper.__spec__.origin)
print("sub", sub.__name__, sub.__package__, sub.__spec__.parent, sub.relative())
print("pickle", pickle.loads(pickle.dumps(Local(3))).v, pickle.loads(pickle.dumps(Thing(4))).v,
      type(pickle.loads(pickle.dumps(Local(3)))) is Local)
print("named tuples", Point(1, 2).total(), AliasPoint(3).twice(), QualifiedPoint(5).twice())
kept = [Tracked(7, 8), Tracked(1, 2)]
print("tracked", kept[0].id, kept[1].weakref_name())
print("super", sub.Child().hello())
import _bz2
print("extension first", _bz2.__file__.endswith(".so"))
if __name__ == "__main__":
    print("main guard")
"""

HELPER = "VALUE = 1\n"
PKG_INIT = "P = 2\n"
SUB = """\
import typing
import typing as t
from typing import NamedTuple, NamedTuple as NT
from . import P


class Point(NamedTuple):
    x: int
    y: int

    def total(self):
        return self.x + self.y


class AliasPoint(NT):
    x: int

    def twice(self):
        return 2 * self.x


class QualifiedPoint(typing.NamedTuple):
    x: int

    def twice(self):
        return 2 * self.x


class Thing:
    def __init__(self, v):
        self.v = v


weakref = "module global"


class Tracked:
    # A parameter named like a builtin, and a global that the tracking code must not shadow.
    def __init__(self, id, other):
        self.id = id
        self.name = weakref

    def weakref_name(self):
        return self.name


class Base:
    def hello(self):
        return "base"


class Child(Base):
    def hello(self):
        return "child of " + super().hello()


def relative():
    return P
"""

# Engine-only facts, printed after the program's own lines.
REGISTRY_REPORT = """\
import builtins, json, sys
core = builtins.__qz__.__qz_core__
fast = sorted(m.fullname for m in core.module_registry.modules.values())
models = sorted(str(p.name) for p in core.module_registry.module_symbols)
registered = sorted({str(p) for p in core.source_registry.modules})
import colorsys
loaders = {n: [type(sys.modules[n].__loader__).__name__, type(sys.modules[n].__spec__.loader).__name__]
           for n in ("helper", "pkg.sub", "json", "colorsys")}
print(json.dumps({"fast": fast, "models": models, "registered": registered, "loaders": loaders,
                  "tracked": len(getattr(sys.modules["pkg.sub"].Tracked, "__qz_objs__", {}))}))
"""


@pytest.fixture
def program(project):
    project.write("app.py", APP)
    project.write("helper.py", HELPER)
    project.write("pkg/__init__.py", PKG_INIT)
    project.write("pkg/sub.py", SUB)
    project.write("_bz2.py", "raise AssertionError('the source file hides the extension module')\n")
    ext = Path(sysconfig.get_paths()["platstdlib"]) / "lib-dynload" / "_bz2.cpython-311-x86_64-linux-gnu.so"
    shutil.copy(ext, project.folder / ext.name)
    return project


def plain_python(project, *args):
    return subprocess.run([PYTHON, *args], cwd=project.folder, env=engine_env({"HOME": str(project.home)}),
                          capture_output=True, text=True, timeout=60)


def test_program_runs_as_under_python_with_every_module_through_the_fast_loader(program):
    plain = plain_python(program, "app.py")
    assert plain.returncode == 0, plain.stderr
    program.write("report_at_end.py", REGISTRY_REPORT)
    program.write("app.py", APP + "import report_at_end\n")
    engine = program.run("run", "app.py")
    assert engine.returncode == 0, engine.stderr
    lines = engine.stdout.splitlines()
    assert lines[:-1] == plain.stdout.splitlines()
    facts = json.loads(lines[-1])
    # The main script, the module, the package, its module and the report: all through the fast
    # road and registered with their models; the standard library goes the ordinary way.
    assert facts["fast"] == ["__main__", "helper", "pkg", "pkg.sub", "report_at_end"]
    assert facts["models"] == ["__init__.py", "app.py", "helper.py", "report_at_end.py", "sub.py"]
    assert {Path(p).name for p in facts["registered"]} == {"app.py", "helper.py", "__init__.py", "sub.py",
                                                           "report_at_end.py"}
    # A standard module first imported by the program keeps the interpreter's own loader.
    assert facts["loaders"] == {"helper": ["FastSourceLoader"] * 2, "pkg.sub": ["FastSourceLoader"] * 2,
                                "json": ["SourceFileLoader"] * 2, "colorsys": ["SourceFileLoader"] * 2}
    # Two instances made: both recorded by the instance tracker.
    assert facts["tracked"] == 2


def test_module_run_with_m_keeps_its_package_and_main_guard(program):
    program.write("pkg/app.py", """\
        from . import sub
        print(__name__ == "__main__", __package__, __spec__.name, sub.relative())
        """)
    plain = plain_python(program, "-m", "pkg.app")
    engine = program.run("run", "-m", "pkg.app")
    assert engine.returncode == 0, engine.stderr
    assert engine.stdout == plain.stdout == "True pkg pkg.app 2\n"


@pytest.mark.parametrize("body, handler", [
    ("def broken(:\n", "except SyntaxError as e: print('caught', type(e).__name__, e.lineno)"),
    ("raise ImportError('no such thing')\n", "except ImportError as e: print('caught', type(e).__name__, e)"),
    ("raise ValueError('bad value')\n", "except Exception as e: print('caught', type(e).__name__, e)"),
    ("import no_such_module_anywhere\n", "except ModuleNotFoundError as e: print('caught', type(e).__name__, e.name)"),
])
def test_errors_of_imported_modules_reach_the_importer_with_their_type(project, body, handler):
    project.write("failing.py", body)
    project.write("app.py", f"try:\n    import failing\n{handler}\nprint('still running')\n")
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True)
    engine = project.run("run", "app.py")
    assert engine.returncode == 0, engine.stderr
    assert engine.stdout == plain.stdout
    assert "still running" in engine.stdout and engine.stderr == ""


# A watched module's body runs under the user-code guard, which the fast road makes only when
# the body fails: the error still reaches the importer marked as the user's, a SystemExit still
# ends the process with its status, and a module whose text has no class (compiled as it is)
# or a class (compiled through the class transformers) fails with its own error. Run twice:
# the second run takes the code from the cache; and once more with the cache off.
@pytest.mark.parametrize("body, app, code, out", [
    ("raise ValueError('bad value')\n",
     "try:\n    import failing\nexcept ValueError as e:\n    print('caught', e, getattr(e, '__qz_user_error__', None))\n",
     0, "caught bad value True\nstill running\n"),
    ("class K:\n    pass\nraise ValueError('in a class module')\n",
     "try:\n    import failing\nexcept ValueError as e:\n    print('caught', e, getattr(e, '__qz_user_error__', None))\n",
     0, "caught in a class module True\nstill running\n"),
    ("print('leaving')\nraise SystemExit(3)\n", "import failing\n", 3, "leaving\n"),
    ("class K:\n    def broken(:\n",
     "try:\n    import failing\nexcept SyntaxError as e:\n    print('caught', type(e).__name__, e.lineno)\n",
     0, "caught SyntaxError 2\nstill running\n"),
])
def test_errors_of_watched_modules_pass_the_user_code_guard(project, body, app, code, out):
    project.write("failing.py", body)
    project.write("app.py", f"{app}print('still running')\n")
    for env in (None, None, {"QZ_CACHE": "0"}):
        res = project.run("run", "app.py", env=env)
        assert (res.returncode, res.stdout) == (code, out), res.stderr


# The import road runs a fast module's steps as the C++ functions they are while the module
# reads them as the class's own; a step the program replaced on the class is the one called.
@pytest.mark.parametrize("step", ["__init__", "process", "compile", "execute", "analyse"])
def test_import_road_calls_a_step_replaced_on_the_class(project, step):
    project.write("helper.py", "VALUE = 7\n")
    project.write("app.py", f"""\
        from tessaly.fast import module_processor as mp
        seen = []
        original = mp.FastModule.{step}
        def replaced(self, *args, **kwargs):
            seen.append(args[1] if {step!r} == "__init__" else self.fullname)
            return original(self, *args, **kwargs)
        mp.FastModule.{step} = replaced
        import helper
        print(helper.VALUE, seen)
        """)
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "7 ['helper']\n"


def test_module_outside_the_project_loads_the_ordinary_way(project, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "far.py").write_text("WHERE = 'far'\n")
    project.write("app.py", f"""\
        import sys, builtins
        sys.path.insert(0, {str(outside)!r})
        import far
        core = builtins.__qz__.__qz_core__
        print(far.WHERE, [m.fullname for m in core.module_registry.modules.values()])
        """)
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "far ['__main__']\n"


# A module outside the project loads with the interpreter's own loader: its error reaches the
# importer as raised (unmarked, as under python), its SystemExit ends the process with its
# status, and a text that does not compile fails the import with its own error.
@pytest.mark.parametrize("body, app, code, out", [
    ("raise ValueError('bad value')\n",
     "try:\n    import far\nexcept ValueError as e:\n    print('caught', e, getattr(e, '__qz_user_error__', None))\n",
     0, "caught bad value None\nstill running\n"),
    ("print('leaving')\nraise SystemExit(3)\n", "import far\n", 3, "leaving\n"),
    ("def broken(:\n", "try:\n    import far\nexcept SyntaxError as e:\n    print('caught', type(e).__name__, e.lineno)\n",
     0, "caught SyntaxError 1\nstill running\n"),
])
def test_errors_of_modules_outside_the_project_reach_the_importer(project, tmp_path, body, app, code, out):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "far.py").write_text(body)
    project.write("app.py", f"import sys\nsys.path.insert(0, {str(outside)!r})\n{app}print('still running')\n")
    res = project.run("run", "app.py")
    assert (res.returncode, res.stdout) == (code, out), res.stderr


TRACKING = """\
import json, weakref


class Base:
    def __init__(self):
        self.base = True


class Child(Base):
    def __init__(self):
        super().__init__()


class Own(Base):
    def __init__(self):
        super().__init__()


Own.__qz_objs__ = {}


class Refuses(type):
    asked = 0

    def __setattr__(cls, name, value):
        Refuses.asked += 1
        raise RuntimeError("no new class attributes")


class Locked(metaclass=Refuses):
    def __init__(self, value):
        self.value = value


class Odd:
    def __init__(this):
        this.fine = True


class Many:
    def __init__(self, n):
        self.n = n


def table(cls):
    return sorted(type(ref()).__name__ for ref in cls.__dict__.get("__qz_objs__", {}).values())


keep = [Base(), Child(), Own(), Locked(3), Odd()]
# Instances made and let go in turns land on addresses used before: each live one is found
# under its own id, whichever instance had the address before.
many = [Many(n) for n in range(500)]
del many[::3]
for n in range(2000):
    Many(-1)
many += [Many(n) for n in range(500, 800)]
objs = Many.__qz_objs__
# A dead reference the program still holds stays dead when a new instance takes its address; the
# new one's entry is the reference weakref.ref hands out for it (one shared reference per instance).
held = weakref.ref(Many(-2))
again = [Many(-3) for _ in range(3)]
own_ids = all(objs[id(m)]() is m and weakref.ref(m) is objs[id(m)] for m in many + again)
own_ids = own_ids and held() is None and hash(weakref.ref(again[0])) == hash(again[0])
# The table's references are out of the collector's lists, as they hold nothing it could free:
# a heap walk does not list them, and a collection keeps the live ones.
import gc
gc.collect()
own_ids = own_ids and all(objs[id(m)]() is m for m in many)
seen_by_collector = any(gc.is_tracked(ref) for ref in objs.values())
# Without the recorder the method runs as written and records nothing.
import builtins
recorder = builtins.__qz_track_instance__
del builtins.__qz_track_instance__
untracked = Odd()
builtins.__qz_track_instance__ = recorder
print(json.dumps({"Base": table(Base), "Child": table(Child), "Own": table(Own), "Locked": table(Locked),
                  "Odd": table(Odd), "done": [keep[3].value, keep[4].fine, untracked.fine],
                  "locals": sorted(Base.__init__.__code__.co_varnames), "asked": Refuses.asked,
                  "own_ids": own_ids, "untracked": id(untracked) in Odd.__qz_objs__,
                  "seen_by_collector": seen_by_collector}))
"""


def test_new_instances_are_recorded_on_their_class_from_compiled_and_cached_code(project):
    # Each instance is recorded in the table its class holds or inherits (a subclass without a
    # table of its own records into its base's), made on its class when there is none, as
    # type.__setattr__ sets it: a metaclass's own __setattr__ never hears of it. The method
    # keeps the locals it has under python. The second start runs the cached code.
    project.write("app.py", TRACKING)
    expected = {"Base": ["Base", "Child"], "Child": [], "Own": ["Own"], "Locked": ["Locked"], "Odd": ["Odd"],
                "done": [3, True, True], "locals": ["self"], "asked": 0, "own_ids": True, "untracked": False,
                "seen_by_collector": False}
    for start in ("compiled", "cached"):
        res = project.run("run", "app.py", env={"HOME": str(project.home)})
        assert res.returncode == 0, (start, res.stderr)
        assert json.loads(res.stdout.splitlines()[-1]) == expected, start


# The path each watched module is recorded under, against the one pathlib makes of the loader's
# text: same type, text, hash, parts, parents and equality, and each finds the other in the
# registry's dicts. The texts cover what pathlib's parsing drops ("." parts, doubled slashes), two
# modules of one such folder in a row, and a name beyond ASCII.
PATH_REPORT = """\
import builtins, json, pathlib, sys
core = builtins.__qz__.__qz_core__
found = {}
for path, fast in core.module_registry.modules.items():
    theirs = pathlib.Path(sys.modules[fast.fullname].__file__).absolute()
    found[fast.fullname] = {
        "type": type(path) is type(theirs), "str": str(path) == str(theirs), "hash": hash(path) == hash(theirs),
        "eq": path == theirs and theirs == path and not path != theirs, "parts": path.parts == theirs.parts,
        "parents": list(path.parents) == list(theirs.parents), "name": path.name == theirs.name,
        "suffix": path.suffix == theirs.suffix, "fspath": path.__fspath__() == theirs.__fspath__(),
        "repr": repr(path) == repr(theirs), "lookup": core.module_registry.modules[theirs] is fast,
        "symbol": core.module_registry.module_symbols.get(theirs) is not None,
        "seen": theirs in core.import_watcher.seen and path in core.import_watcher.seen,
        "child": path.parent / "x" == theirs.parent / "x",
    }
print(json.dumps(found))
"""


def test_recorded_paths_are_the_paths_pathlib_makes(project):
    project.write("lib/plain_mod.py", "VALUE = 1\n")
    project.write("lib/next_mod.py", "VALUE = 4\n")
    project.write("lib/odd/modé.py", "VALUE = 2\n")
    project.write("report_paths.py", PATH_REPORT)
    project.write("app.py", """\
        import os, sys
        here = os.path.dirname(os.path.abspath(__file__))
        sys.path[:0] = [here + "/./lib", here + "//lib/odd/."]
        import plain_mod
        import next_mod
        import modé
        import report_paths
        """)
    engine = project.run("run", "app.py")
    assert engine.returncode == 0, engine.stderr
    facts = json.loads(engine.stdout.splitlines()[-1])
    assert {"plain_mod", "next_mod", "modé", "report_paths", "__main__"} <= set(facts)
    wrong = {name: [k for k, ok in checks.items() if not ok] for name, checks in facts.items()}
    assert wrong == {name: [] for name in facts}


def test_a_program_that_replaces_pathlibs_methods_has_them_used_for_its_modules(project):
    # The road's own making of paths stands in for pathlib's only while pathlib's classes are
    # as they were: once the program replaces a method, pathlib's code makes and hashes the paths.
    project.write("lib/later_mod.py", "VALUE = 3\n")
    project.write("app.py", """\
        import os, pathlib, sys
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)) + "/lib")
        made, hashed = [], []
        absolute, hash_of = pathlib.Path.absolute, pathlib.PurePath.__hash__
        def counted_absolute(self):
            made.append(str(self))
            return absolute(self)
        def counted_hash(self):
            hashed.append(str(self))
            return hash_of(self)
        pathlib.Path.absolute, pathlib.PurePath.__hash__ = counted_absolute, counted_hash
        import later_mod
        print(sum(p.endswith("later_mod.py") for p in made) >= 1, sum(p.endswith("later_mod.py") for p in hashed) >= 1)
        """)
    engine = project.run("run", "app.py")
    assert engine.returncode == 0, engine.stderr
    assert engine.stdout.splitlines()[-1] == "True True"
