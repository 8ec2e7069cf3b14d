"""Import and export collectors: import symbols, links to the symbols of tracked modules, the
import maps of the module symbol and the exports named by __all__."""
import ast
import textwrap

import pytest

from tessaly.fast.module_processor import ModuleProcessError
from tessaly.fast.module_registry import FastModuleRegistry
from tessaly.fast.source_analysis.import_collector import ExportCollector, ImportCollector
from tessaly.fast.source_analysis.symbol_collector import SymbolCollector
from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
from tessaly.vexil.source_analysis import source_symbols as ss


class Tracked:
    """Stands for the fast module of a tracked file: its flags and its analysis."""

    def __init__(self, world, fullname, symbol, tree):
        self.world, self.fullname, self.symbol, self.tree = world, fullname, symbol, tree
        self.analysed = self.analysing = False

    def analyse(self):
        self.world.order.append(self.fullname)
        self.analysing = True
        try:
            ImportCollector(self.symbol, self.world.registry).visit(self.tree)
        except ModuleProcessError:
            self.world.cycles.append(self.fullname)
        self.symbol.exported_symbols = set(self.symbol.children.values())
        ExportCollector(self.symbol, self.world.registry).visit(self.tree)
        self.symbol.sort_children()
        self.analysed, self.analysing = True, False


class World:
    """Modules parsed and collected into one registry, as the fast loader would leave them."""

    def __init__(self):
        # The engine's registry, without a Core: only the maps that its lookups read.
        self.registry = FastModuleRegistry.__new__(FastModuleRegistry)
        self.registry.module_paths, self.registry.modules, self.registry.module_symbols = {}, {}, {}
        self.order, self.cycles = [], []

    def module(self, fullname, src, package=False, tracked=True):
        src = textwrap.dedent(src)
        tree = ast.parse(src)
        path = "/project/" + fullname.replace(".", "/") + ("/__init__.py" if package else ".py")
        symbol = ss.SourceModule(trace=SymbolTrace.from_dotted(fullname), registry=self.registry, path=path,
                                 key=SymbolKey(fullname.split(".")[-1]),
                                 source_node=ss.ModuleNode(node=tree, lines=src.splitlines(True)))
        SymbolCollector(symbol, self.registry).collect(tree)
        fast = Tracked(self, fullname, symbol, tree)
        if tracked:
            self.registry.module_paths[fullname] = path
            self.registry.modules[path] = fast
            self.registry.module_symbols[path] = symbol
        return fast

    def analysed(self, fullname, src, **kw):
        fast = self.module(fullname, src, **kw)
        fast.analyse()
        return fast.symbol


@pytest.fixture
def world():
    return World()


def child(module, name):
    return module.children[SymbolKey(name)]


def kinds(module):
    return {str(k): type(s).__name__ for k, s in module.children.items()}


# --------------------------------------------------------------------------------------------
# import statements

def test_plain_imports(world):
    mod = world.analysed("app", """
        import os.path
        import numpy as np, json
        import a.b.c as abc
    """)
    # each keyed by the name the statement binds: a dotted import binds its first part
    assert kinds(mod) == {"os": "SourceImport", "np": "SourceImport", "json": "SourceImport",
                          "abc": "SourceImport"}
    statement = mod.typed_node.ast_node.body[1]
    assert child(mod, "np").typed_node.ast_node is statement
    assert child(mod, "json").typed_node.ast_node is statement
    assert type(child(mod, "np").source_node).__name__ == "ImportNode"


def test_empty_alias_counts_as_no_alias(world):
    mod = world.analysed("app", "")
    tree = ast.parse("import a.b.c as x\nfrom m import y as z")
    tree.body[0].names[0].asname = ""
    tree.body[1].names[0].asname = ""
    ImportCollector(mod, world.registry).visit(tree)
    assert kinds(mod) == {"a": "SourceImport", "y": "SourceImported"}


def test_import_of_a_tracked_module_is_derived_from_its_symbol(world):
    lib = world.analysed("pkg.lib", "x = 1\n")
    mod = world.analysed("app", "import pkg.lib\nimport pkg.lib as other\n")
    for name in ("pkg", "other"):
        symbol = child(mod, name)
        assert type(symbol).__name__ == "SourceImport"
        assert symbol.initial_trace == lib.trace and symbol.trace == SymbolTrace.from_dotted("app." + name)
        assert symbol.parent is mod and type(symbol.source_node) is ss.SourceNode


def test_imports_in_function_and_class_bodies_make_nothing(world):
    mod = world.analysed("app", """
        def f():
            import inner_f
        class C:
            import inner_c
            def m(self):
                from x import inner_m
        if TYPE_CHECKING:
            import guarded
        try:
            from fast import thing
        except ImportError:
            thing = None
        for _ in ():
            import looped
        with ctx:
            from w import *
        match value:
            case 1:
                import matched
        try:
            pass
        except* KeyError:
            import grouped
        else:
            import otherwise
        finally:
            import lastly
        while False:
            pass
        else:
            import after_loop
        handler = lambda: [__import__("dynamic") for _ in ()]
    """)
    assert {"inner_f", "inner_c", "inner_m", "dynamic"}.isdisjoint(kinds(mod))
    for name in ("matched", "grouped", "otherwise", "lastly", "after_loop"):
        assert kinds(mod)[name] == "SourceImport", name
    assert kinds(mod)["guarded"] == "SourceImport"
    assert kinds(mod)["looped"] == "SourceImport"
    assert kinds(mod)["w.*"] == "SourceStarImport"
    assert kinds(mod)["thing"] == "SourceImported"


@pytest.mark.parametrize("src, own, bound, kind", [
    ("from m import X as BX\nX = 'own'\n", "X", "BX", "SourceImported"),
    ("X = 'own'\nfrom m import X as BX\n", "X", "BX", "SourceImported"),
    ("import m.sub as sub2\nsub = 'own'\n", "sub", "sub2", "SourceImport"),
    ("import m.sub\nsub = 'own'\n", "sub", "m", "SourceImport"),
])
def test_import_is_keyed_by_the_name_it_binds(world, src, own, bound, kind):
    """A module that defines the imported name itself keeps that definition as the only one of
    its name; the import stands for what it reads all the same."""
    m = world.analysed("m", "X = 'm'\n")
    sub = world.analysed("m.sub", "")
    mod = world.analysed("app", src)
    assert kinds(mod) == {own: "SourceVariable", bound: kind}
    assert child(mod, own).linked == []
    stands_for = child(m, "X") if kind == "SourceImported" else sub
    assert child(mod, bound).initial_trace == stands_for.trace
    assert set(dict(mod.variable_importers)) == ({child(m, "X").trace} if kind == "SourceImported" else set())


def test_same_name_imported_twice_is_linked(world):
    mod = world.analysed("app", "import json\nimport other as json\n")
    first = child(mod, "json")
    assert first.typed_node.ast_node.lineno == 1
    assert [s.typed_node.ast_node.lineno for s in first.linked] == [2]


# --------------------------------------------------------------------------------------------
# from-imports

def test_from_import_of_an_untracked_module(world):
    mod = world.analysed("app", "from m import x, y as z, w\nfrom os.path import *\n")
    assert kinds(mod) == {"x": "SourceImported", "z": "SourceImported", "w": "SourceImported",
                          "os.path.*": "SourceStarImport"}
    statement = mod.typed_node.ast_node.body[0]
    copy = child(mod, "z").typed_node.ast_node
    assert copy is not statement and [a.name for a in copy.names] == ["y"]
    assert copy.names[0] is not statement.names[1]
    assert (copy.lineno, copy.col_offset) == (statement.lineno, statement.col_offset)
    assert [a.name for a in statement.names] == ["x", "y", "w"]  # the statement itself is unchanged
    assert child(mod, "os.path.*").typed_node.ast_node is mod.typed_node.ast_node.body[1]


def test_single_name_import(world):
    mod = world.analysed("app", "")
    collector = ImportCollector(mod, world.registry)
    statement = ast.parse("from m import a, b, a").body[0]
    one = collector.single_name_import(statement, statement.names[2])
    assert [a.name for a in one.names] == ["a"] and one.names[0] is not statement.names[2]
    assert collector.single_name_import(statement, ast.alias(name="a")).names == []


def test_from_import_of_a_tracked_module(world):
    m = world.analysed("m", "b = 1\ndef f(): pass\n")
    mod = world.analysed("app", "from m import a, b, f as g\nfrom m import b as e\nfrom m import nothing as e2\n")
    assert kinds(mod) == {"a": "SourceImported", "b": "SourceImported", "g": "SourceImported",
                          "e": "SourceImported", "e2": "SourceImported"}
    b = child(mod, "b")
    assert b.initial_trace == child(m, "b").trace and b.initial_type is ss.SourceVariable
    assert b.trace == SymbolTrace.from_dotted("app.b")
    assert [a.name for a in b.typed_node.ast_node.names] == ["b"]
    assert b.linked == []
    e = child(mod, "e")  # b as e: keyed by the bound name, standing for m's b
    assert e.trace == SymbolTrace.from_dotted("app.e") and e.initial_trace == child(m, "b").trace
    assert [(a.name, a.asname) for a in e.typed_node.ast_node.names] == [("b", "e")]
    assert child(mod, "g").initial_type is ss.SourceFunction
    a = child(mod, "a")  # m does not define a: it stands for nothing
    assert a.initial_trace == a.trace and type(a.source_node).__name__ == "ImportedNode"


def test_variable_importers_and_star_import_sources(world):
    m = world.analysed("m", """
        __all__ = ['v', 'f']
        v = 1
        def f(): pass
        w = 2
    """)
    mod = world.analysed("app", "from m import v as local, f, w\nfrom m import *\n")
    first, star = mod.typed_node.ast_node.body
    by_trace = dict(mod.variable_importers)
    assert set(by_trace) == {child(m, "v").trace, child(m, "w").trace}
    assert by_trace[child(m, "v").trace] == {first.names[0], star}
    assert by_trace[child(m, "w").trace] == {first.names[2]}
    assert dict(mod.star_import_sources) == {m.trace: star}
    # the star import brings in only what __all__ names, each keeping its key; v as local is
    # keyed local and still recorded under m's v
    assert child(mod, "local").initial_trace == child(m, "v").trace
    assert str(child(mod, "v").key) == "v" and child(mod, "v").linked == []
    assert "w" in kinds(mod) and len(child(mod, "w").linked) == 0


def test_star_import_of_a_tracked_module_without_all_brings_every_top_level_symbol(world):
    world.analysed("m", "import os\nclass C: pass\nx = 1\n")
    mod = world.analysed("app", "from m import *\n")
    assert kinds(mod) == {"os": "SourceImported", "C": "SourceImported", "x": "SourceImported"}
    assert mod.star_import_sources and "m.*" not in kinds(mod)


@pytest.mark.parametrize("fullname, package, statement, target", [
    ("pkg.sub.mod", False, "from . import *", "pkg.sub"),
    ("pkg.sub.mod", False, "from .. import *", "pkg"),
    ("pkg.sub.mod", False, "from .sib import *", "pkg.sub.sib"),
    ("pkg.sub.mod", False, "from .... import *", ""),
    ("pkg.sub", True, "from . import *", "pkg.sub"),
    ("pkg.sub", True, "from .. import *", "pkg"),
    ("pkg.sub", True, "from ..sib import *", "pkg.sib"),
    ("top", False, "from .x import *", "x"),
])
def test_relative_import_targets(world, fullname, package, statement, target):
    mod = world.module(fullname, statement + "\n", package=package, tracked=False).symbol
    ImportCollector(mod, world.registry).visit(mod.typed_node.ast_node)
    assert kinds(mod) == {target + ".*": "SourceStarImport"}


@pytest.mark.parametrize("statement, source", [
    ("from . import x", "pkg.sub"),
    ("from .. import x", "pkg"),
    ("from .sib import x", "pkg.sub.sib"),
])
def test_relative_imports_derive_from_the_tracked_module(world, statement, source):
    for name in ("pkg", "pkg.sub", "pkg.sub.sib"):
        world.analysed(name, f"x = '{name}'\n", package=name != "pkg.sub.sib")
    mod = world.analysed("pkg.sub.mod", statement + "\n")
    assert child(mod, "x").initial_trace == SymbolTrace.from_dotted(source + ".x")


def test_imported_modules_are_analysed_first(world):
    world.module("m", "from n import *\nvalue = 1\n")
    world.module("n", "def helper(): pass\n")
    mod = world.analysed("app", "from m import *\n")
    assert world.order == ["app", "m", "n"]
    assert {"helper", "value"} <= set(kinds(mod))


def test_import_cycle_takes_what_the_module_under_analysis_holds_and_goes_on(world):
    # A package's __init__ that imports a submodule which imports from the package. The package,
    # under analysis, holds its own definitions: those are taken and recorded. Its star exports
    # and the names it has not collected yet stay untracked; the imports after the cycle are
    # collected and recorded, or the changes of what they copy would never reach the module.
    a = world.module("a", "from b import *\nfrom os import path\nX = 1\nfrom c import E\n")
    world.module("c", "D = 1\nE = 2\n")
    world.module("b", "import json\nfrom a import *\nfrom a import X, E\nfrom c import D\n")
    a.analyse()
    assert world.cycles == []
    b = world.registry.module_symbols["/project/b.py"]
    assert {"json", "a.*", "X", "E", "D"} <= set(kinds(b)), kinds(b)
    assert child(b, "X").initial_trace == SymbolTrace.from_dotted("a.X")
    assert child(b, "E").initial_trace == SymbolTrace.from_dotted("b.E")  # a had not collected it yet
    assert set(dict(b.variable_importers)) == {SymbolTrace.from_dotted("a.X"), SymbolTrace.from_dotted("c.D")}
    # a's own collection goes on after the analysis of b
    assert {"json", "path", "E"} <= set(kinds(a.symbol))


def test_tracked_module_without_a_symbol_fails(world):
    fast = world.module("m", "x = 1\n")
    fast.analysed = True
    del world.registry.module_symbols["/project/m.py"]
    with pytest.raises(AssertionError):
        world.analysed("app", "from m import x\n")


def test_registry_must_be_the_engine_registry(world):
    mod = world.analysed("app", "")
    for cls in (ImportCollector, ExportCollector):
        with pytest.raises(TypeError):
            cls(mod, object())


# --------------------------------------------------------------------------------------------
# exports

@pytest.mark.parametrize("src, exported, has_all", [
    ("a = b = c = 1\n", {"a", "b", "c"}, False),
    ("a = b = 1\n__all__ = ['a']\n__all__ = ['b']\n", {"a"}, True),
    ("a = b = 1\n__all__ = ['a', 1, b, 'missing', b'b']\n", {"a"}, True),
    ("a = b = 1\n__all__ = []\n", set(), True),
    ("a = b = 1\n__all__ = ('a',)\n", {"a", "b", "__all__"}, False),
    ("a = b = 1\n__all__ = ['a'] + ['b']\n", {"a", "b", "__all__"}, False),
    ("a = b = 1\n__all__ += ['a']\n", {"a", "b"}, False),
    ("a = b = 1\n__all__: list = ['a']\n", {"a", "b", "__all__"}, False),
    ("a = b = 1\n__all__ = x = ['a']\n", {"a", "b", "__all__", "x"}, False),
    ("a = b = 1\nif True:\n    __all__ = ['b']\n__all__ = ['a']\n", {"b"}, True),
    ("a = b = 1\ndef f():\n    __all__ = ['a']\n", {"a", "b", "f"}, False),
    ("class C:\n    __all__ = ['C']\nimport os\n__all__ = ['os', 'C']\n", {"C", "os"}, True),
])
def test_exports(world, src, exported, has_all):
    mod = world.analysed("app", src)
    assert {str(s.key) for s in mod.exported_symbols} == exported
    assert mod.has_all is has_all
