"""The import road's short cuts: a module's code compiled from its text with the tracking
transformer written into the text (the same code as from the transformed tree), its source
model built on first use from the very text that was executed, and the hooked import of a loaded
module answered without a detour."""
from __future__ import annotations

import ast
import dis
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import run_python

NOP = dis.opmap["NOP"]


def tree_road(text: str):
    """The tree road's code."""
    from tessaly.fast import transformers
    tree = transformers.InstanceTrackingInjector().visit(ast.parse(text))
    return transformers.settle_code(compile(tree, "mod.py", "exec", dont_inherit=True))


def code_objects(code):
    yield code
    for constant in code.co_consts:
        if hasattr(constant, "co_code"):
            yield from code_objects(constant)


def differences(a, b, where="module"):
    """What differs between two code objects and their nested ones, NOPs aside (a line of its own
    may keep a NOP that the tree road folds into its neighbour's line)."""
    found = []
    for field in ("co_names", "co_varnames", "co_freevars", "co_cellvars", "co_firstlineno", "co_flags",
                  "co_qualname"):
        if getattr(a, field) != getattr(b, field):
            found.append(f"{where}.{field}")
    units = lambda code: [(code.co_code[i], code.co_code[i + 1], pos)
                          for i, pos in zip(range(0, len(code.co_code), 2), code.co_positions())
                          if code.co_code[i] != NOP]
    if units(a) != units(b):
        found.append(f"{where}: instructions or their positions")
    if len(a.co_consts) != len(b.co_consts):
        found.append(f"{where}.co_consts")
    for x, y in zip(a.co_consts, b.co_consts):
        if hasattr(x, "co_code") and hasattr(y, "co_code"):
            found += differences(x, y, f"{where}.{x.co_name}")
        elif type(x) is not type(y) or x != y:
            found.append(f"{where}: constant {x!r}")
    return found


SOURCES = {
    "methods and init": """\
        import os
        class Service(object):
            LIMIT = 3
            def __init__(self, value):
                self.value = value
            def run(self, items):
                return [i * self.value for i in items if i > self.LIMIT]
            @property
            def doubled(self):
                return self.value * 2
        """,
    "docstrings": '''\
        class A:
            """The class."""
            def f(self):
                """Only a docstring."""
            def g(self):
                r"""Raw docstring, then code."""
                return 1
            def h(self):
                "a" "b"
                return 2
            def i(self):
                f"not a docstring"
                return 3
        ''',
    "init ending deeper, with comments": """\
        class A:
            def __init__(me, x):  # note
                if x:
                    return
                me.x = x  # trailing

            # between
            def __post_init__(this):
                pass
        # after
        """,
    "nested classes": """\
        def make():
            class Inner:
                def __init__(self):
                    class Deeper:
                        def __init__(this):
                            this.y = 1
                    self.d = Deeper()
            return Inner
        """,
    "signatures": """\
        class A:
            def __init__(self, /, x,
                         *, y=(1,
                               2)):
                self.x = x
            async def g(self):
                await self.f
            @staticmethod
            def s():
                return 2
        class B:
            def __init__(*args):
                pass
        """,
    "strings holding code": '''\
        TEXT = """class Fake:
            def __init__(self): pass"""
        class A:
            s = 'class B:\\n    def f(self): pass'
            def f(self, t='\\''):
                return f"{t}" + r'\\\\' + b"x".decode() + \\
                    "joined"
        ''',
    "data class": """\
        from dataclasses import dataclass
        @dataclass
        class Record:
            name: str
            size: int = 0
            def __post_init__(self):
                self.total = self.size
        """,
    "code after the written lines, narrow and wide": """\
        class A:
            def __init__(self, values):
                self.values = [v for v in values]
                self.wide = {"key": values, "other": [values, values, values], "third": (values, values, values)}; self.x = 1
            def f(self):
                return sum(
                    v for v in self.values)
        def after(x, y=lambda z: z + 1):
            def inner(w):
                return (w +
                        x)
            long_name_to_push_columns_far = [x, x, x, x, x, x, x, x, x, x, x, x, x]; return inner(long_name_to_push_columns_far)
        class B:
            def g(self):
                return after(1)
        """,
    "leading global and nonlocal statements, methods that name their cell": """\
        def outer():
            __class__ = 0
            class A:
                def __init__(self):
                    "doc"
                    global G
                    G = 1
                def f(self):
                    nonlocal __class__
                    return __class__
                def g(self):
                    return super().g()
                def h(self):
                    # super is named in a comment only
                    return 1
                def __post_init__(this):
                    global G
            return A
        """,
    "the cell named only inside an f-string or a docstring": '''\
        class A:
            def f(self):
                """Calls super() in the end."""
                return f"{__class__.__name__}"
            def g(self, x=f"{1}"):
                return f"{x}{__class__}"
        ''',
    "no newline at the end": "class A:\n    def __init__(self):\n        self.x = 1",
    "classes without methods": "class A:\n    x = 1\nclass B(A):\n    pass\n",
    "classes in compound statements": """\
        import sys
        if sys:
            class InIf:
                def f(self):
                    return 1
        else:
            class InElse:
                def __init__(self):
                    self.x = 1
        try:
            class InTry:
                def f(self):
                    return 2
        except Exception:
            class InHandler:
                def f(self):
                    return 3
        finally:
            class InFinally:
                def f(self):
                    return 4
        with open(__file__) as handle:
            class InWith:
                def f(self):
                    return 5
        for i in range(1):
            class InFor:
                def f(self):
                    return 6
        else:
            while False:
                class InWhile:
                    def f(self):
                        return 7
        match sys.argv:
            case [name]:
                class InCase:
                    def __init__(self):
                        self.name = name
        """,
}


@pytest.mark.parametrize("name", list(SOURCES))
def test_code_from_the_text_is_the_code_of_the_transformed_tree(name):
    from tessaly.fast import transformers
    text = textwrap.dedent(SOURCES[name])
    from_text = transformers.compile_transformed_text(text, "mod.py")
    assert from_text is not None
    assert differences(tree_road(text), from_text) == []
    # Every function compiles as the text does: the same free and cell variables (a method has a
    # __class__ cell only where it uses super() or __class__ itself).
    plain = compile(text, "mod.py", "exec", dont_inherit=True)
    assert [(c.co_qualname, c.co_freevars, c.co_cellvars) for c in code_objects(from_text)] == \
        [(c.co_qualname, c.co_freevars, c.co_cellvars) for c in code_objects(plain)]


def test_a_derived_walker_keeps_its_own_visits_of_statements():
    from tessaly.fast import transformers

    class Counting(transformers.InstanceTrackingInjector):
        def __init__(self):
            super().__init__()
            self.ifs = 0

        def visit_If(self, node):
            self.ifs += 1
            return self.generic_visit(node)

    tree = ast.parse("if x:\n    class A:\n        def __init__(self):\n            if y:\n                pass\n")
    walker = Counting()
    walker.visit(tree)
    assert walker.ifs == 2
    method = tree.body[0].body[0].body[0]
    assert isinstance(method.body[0], ast.Try) and "__qz_track_instance__" in ast.unparse(method.body[0])


@pytest.mark.parametrize("text", [
    "class A:\n\tdef f(self):\n\t\treturn 1\n",                       # tabs
    "class A:\n    def f(self):\n        return 'é'\n",               # beyond ASCII
    "class A: pass\n",                                                # body on the header line
    "class A:\n    def f(self): return 1\n",
    "class A:\n    def f(self):\n        'doc'; return 1\n",         # docstring and more on a line
    "class A:\n    def f(self):\n        ('doc')\n",                 # a docstring in brackets
    "class A:\n    def f(self:\n        return 1\n",                 # does not compile
])
def test_text_the_text_road_does_not_follow_takes_the_tree_road(text):
    from tessaly.fast import transformers
    assert transformers.compile_transformed_text(text, "mod.py") is None


def test_the_text_road_compiles_through_a_replaced_builtin_compile(monkeypatch):
    # The interpreter's own loader calls whatever builtins.compile is: so does the text road.
    import builtins
    from tessaly.fast import transformers
    texts = {"plain": "x = 1\n", "with a class": "class A:\n    def __init__(self):\n        self.x = 1\n"}
    expected = {name: transformers.compile_transformed_text(text, "mod.py") for name, text in texts.items()}
    seen = []
    real_compile = builtins.compile

    def recording(source, *args, **kwargs):
        seen.append(source)
        return real_compile(source, *args, **kwargs)

    monkeypatch.setattr(builtins, "compile", recording)
    for name, text in texts.items():
        assert differences(expected[name], transformers.compile_transformed_text(text, "mod.py")) == []
    assert seen[0] == texts["plain"]
    assert "__qz_track_instance__" in seen[1] and "__class__" not in seen[1]


# A warning the compiler gives for an imported module goes where the program's sys.stderr
# points, as under the interpreter's own loader, for a module with classes (the text road) and
# one without alike.
WARNS = """\
import io, json, sys, warnings
warnings.simplefilter("always")
sys.stderr = caught = io.StringIO()
import plain_mod, class_mod
sys.stderr = sys.__stderr__
print(json.dumps(sorted(line.split(":")[0].rsplit("/", 1)[-1] for line in caught.getvalue().splitlines()
                        if "SyntaxWarning" in line)))
"""


def test_compile_warnings_of_imported_modules_go_to_the_programs_stderr(project):
    project.write("plain_mod.py", "X = 1 is 1\n")
    project.write("class_mod.py", "class A:\n    def f(self):\n        return 1 is 1\n")
    project.write("app.py", WARNS)
    env = {"PYTHONDONTWRITEBYTECODE": "1"}
    plain = subprocess.run([sys.executable, "app.py"], cwd=project.folder, env={**os.environ, **env},
                           capture_output=True, text=True, timeout=60)
    engine = project.run("run", "app.py", env={**env, "QZ_CACHE": "0"})
    assert plain.returncode == 0 and engine.returncode == 0, engine.stderr
    assert json.loads(plain.stdout.splitlines()[-1]) == ["class_mod.py", "plain_mod.py"]
    assert engine.stdout.splitlines()[-1] == plain.stdout.splitlines()[-1]
    assert "SyntaxWarning" not in engine.stderr


# The program changes a module's file after importing it, before anything asked for the module's
# model: the model is the one of the text that runs, and it knows the file changed.
CHANGED = """\
import builtins, json, sys
from pathlib import Path
import pkg.mod, pkg.other
path = Path(pkg.mod.__file__)
path.write_text("def replaced():\\n    return 2\\n")
registry = builtins.__qz__.__qz_core__.module_registry
model = registry.get_module_symbol(path)
package = registry.get_module_symbol_by_name("pkg")
fast = registry.get_module(path)
print(json.dumps({
    "text": "".join(model.source_node.lines),
    "names": sorted(str(k) for k in model.children),
    "stale": model.is_stale,
    "cached": model.from_cache,
    "tree": fast.tree is not None,
    "children": sorted(str(k) for k in package.children),
    "runs": pkg.mod.original(),
}))
"""

MOD = "class Thing:\n    def __init__(self):\n        self.v = 1\n\n\ndef original():\n    return Thing().v\n"


def test_model_is_built_from_the_executed_text(project):
    def run():
        project.write("pkg/__init__.py", "VALUE = 1\n")
        project.write("pkg/mod.py", MOD)
        project.write("pkg/other.py", "X = 1\n")
        project.write("app.py", CHANGED)
        res = project.run("run", "app.py", env={"HOME": str(project.home)})
        assert res.returncode == 0, res.stderr
        return json.loads(res.stdout.splitlines()[-1])

    first = run()
    assert first["text"] == MOD and first["names"] == ["Thing", "original"]
    assert first["stale"] is True and first["cached"] is False and first["tree"] is True
    assert first["children"] == ["VALUE", "mod", "other"] and first["runs"] == 1
    # The next start takes the models from the cache (written at the first one's exit), with the
    # package's links to its modules.
    second = run()
    assert second["text"] == MOD and second["names"] == ["Thing", "original"]
    assert second["cached"] is True and second["tree"] is False
    assert second["children"] == ["VALUE", "mod", "other"]


def test_hooked_import_answers_like_the_saved_import():
    res = run_python("""
        import builtins, os.path
        from types import SimpleNamespace
        from tessaly.vexil.injected_names import injected_holder, InjectedNames
        from tessaly.fast import import_hook
        told = []
        core = SimpleNamespace(listener=SimpleNamespace(check_import=lambda m: told.append(m.__name__)))
        injected_holder.install(InjectedNames.core, core)
        hooked, saved = import_hook.hooked_import, import_hook.saved_import
        calls = [(("os",), {}), (("os.path", None, None, ("join",), 0), {}),
                 (("os.path",), {"fromlist": ["sep"]}), (("path",), {"globals": {"__package__": "os"}, "level": 1}),
                 ((), {"name": "json"}), (("path", {"__package__": "os"}, None, (), 1), {}),
                 (("os", None, None, None, 0), {})]
        print(all(hooked(*a, **k) is saved(*a, **k) for a, k in calls))
        for bad in [((), {}), (("os",), {"levle": 0}), ((1,), {}), (("os",) * 6, {}), ((1, None, None, (), 0), {}),
                    (("os", None, None, (), "0"), {})]:
            try:
                hooked(*bad[0], **bad[1])
                print("accepted", bad)
            except TypeError:
                pass
        print(sorted(set(told)), hooked.__name__, callable(hooked))
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["True", "['json', 'os', 'posixpath'] hooked_import True"]


# The stand-in's own answers (trace, key, digests) are made at their first read, after the file
# changed: they are those of the executed text, they leave the stand-in waiting, and the full
# model made afterwards gives the same. With the code cache on, the digest of the text is made
# alone while the module compiles, and the others only at their own first read.
ANSWERS = """\
import builtins, hashlib, json
from pathlib import Path
import pkg.mod
path = Path(pkg.mod.__file__)
executed = path.read_text()
path.write_text("def replaced():\\n    return 2\\n")
model = builtins.__qz__.__qz_core__.module_registry.get_module_symbol(path)
def answers():
    return [str(model.trace), str(model.key), model.cache_key, model.source_hash]
early = answers()
waiting = type(model).__name__
names = sorted(str(k) for k in model.children)
print(json.dumps({
    "early": early, "late": answers(), "waiting": waiting, "full": type(model).__name__, "names": names,
    "digest": hashlib.md5(executed.encode()).hexdigest(), "path_key": hashlib.md5(str(path).encode() + b"\\0pkg.mod").hexdigest(),
}))
"""


@pytest.mark.parametrize("cache", ["0", "1"])
def test_stand_in_answers_are_those_of_the_executed_text(project, cache):
    project.write("pkg/__init__.py", "")
    project.write("pkg/mod.py", MOD)
    project.write("app.py", ANSWERS)
    res = project.run("run", "app.py", env={"HOME": str(project.home), "QZ_CACHE": cache})
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout.splitlines()[-1])
    assert out["waiting"] == "LazySourceModule" and out["full"] == "SourceModule"
    assert out["early"] == out["late"]
    assert out["early"][:2] == ["pkg.mod", "mod"]
    assert out["early"][2:] == [out["path_key"], out["digest"]]
    assert out["names"] == ["Thing", "original"]


def test_two_threads_compiling_first_at_once_while_the_first_imports_the_injected_names():
    # A fresh interpreter: the first tracked text reads the recorder's name from the injected
    # names' module, whose import an import finder holds (the interpreter lock let go) until the
    # main thread compiles too. A name made under a C++ static's init guard would hold the main
    # thread at the guard, holding the lock the importing thread needs to go on.
    res = run_python("""
        import sys, threading, time
        import tessaly.fast.transformers as transformers
        class SlowFirst:
            started = threading.Event()
            def find_spec(self, name, path=None, target=None):
                if name == "tessaly.vexil.injected_names" and not self.started.is_set():
                    self.started.set()
                    time.sleep(0.3)
                return None
        sys.meta_path.insert(0, SlowFirst())
        text = "class A:\\n    def __init__(self):\\n        self.x = 1\\n"
        got = {}
        first = threading.Thread(target=lambda: got.__setitem__("a", transformers.compile_transformed_text(text, "m.py")))
        first.start()
        SlowFirst.started.wait()
        got["b"] = transformers.compile_transformed_text(text, "m.py")
        first.join()
        a, b = got["a"], got["b"]
        print(type(a).__name__, a.co_consts[0].co_code == b.co_consts[0].co_code, a.co_names == b.co_names)
        """, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "code True True\n", res.stderr
