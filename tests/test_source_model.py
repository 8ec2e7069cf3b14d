"""The source model: a module's text parsed into its tree of typed source symbols."""
from __future__ import annotations

import ast
import gc
import hashlib
import pickle
import textwrap
import types
import weakref

import pytest

from conftest import run_python

from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
from tessaly.fast.source_analysis import symbol_collector as sc
from tessaly.fast.source_analysis.import_collector import ExportCollector, ImportCollector
from tessaly.fast import module_registry as mr
from tessaly.vexil.source_analysis import source_symbols as ss
from tessaly.vexil.source_analysis import options as opts


def make_registry():
    core = types.SimpleNamespace(fast_debug=types.SimpleNamespace(enabled=True), root="/nowhere")
    return mr.FastModuleRegistry(core)


def build(text: str, name: str = "app.jobs", path: str = "/nowhere/app/jobs.py", with_options: bool = False,
          analyse: bool = False):
    """Builds the source model of a text the way the loader does (with its analysis of imports
    and exports when asked)."""
    text = textwrap.dedent(text)
    if with_options:
        text = opts.preprocess_option_comments(text)
    tree = ast.parse(text)
    lines = text.splitlines(keepends=True)
    registry = make_registry()
    module = ss.SourceModule(trace=SymbolTrace([SymbolKey(p) for p in name.split(".")]), registry=registry,
                             path=path, key=SymbolKey(name.split(".")[-1]),
                             source_node=ss.ModuleNode(node=tree, lines=lines))
    if with_options:
        visitor = opts.OptionGroupVisitor(lines)
        visitor.start(tree)
        module.option_groups = visitor.option_groups
    sc.SymbolCollector(module, registry).collect(tree)
    if analyse:
        ImportCollector(module, registry).visit(tree)
        module.exported_symbols = set(module.children.values())
        ExportCollector(module, registry).visit(tree)
    module.sort_children()
    return module


def trace(*names) -> SymbolTrace:
    return SymbolTrace([SymbolKey(n) for n in names])


def const(value):
    """A constant expression node as the parser makes it."""
    return ast.parse(repr(value), mode="eval").body


REALISTIC = '''\
"""A jobs module."""
import os, sys
import os.path as osp
from collections import OrderedDict as OD, deque
from .base import *

LIMIT = 10
a = b = {"x": 1}
first, second = 1, 2
square = lambda x: x * x
pick = lambda d: d[1:]
SETTINGS = {
    "debug": False,
    "limits": {"rows": 10},
    **BASE,
}


@register
@other.deco(1)
class Job(Base):
    RETRIES: int = 3

    def __init__(self, name, *args, key, **kw):
        self.name = name

    @property
    def size(self):
        return 1

    @size.setter
    def size(self, value):
        pass

    async def run(self):
        def helper():
            def deepest():
                pass
            return deepest
        return helper()

    class Inner:
        def go(self):
            pass


def main():
    local = 1

    class Local:
        pass
    return local


if os.environ:
    hidden = 1
LIMIT = 11
try:
    import json
except ImportError:
    json = None
def late():
    import csv
'''

# (dotted name, kind, first line, last line) of the analysed model
EXPECTED = [
    ("os", "Import", 2, 2),
    ("sys", "Import", 2, 2),
    ("osp", "Import", 3, 3),
    ("OD", "Imported", 4, 4),
    ("deque", "Imported", 4, 4),
    ("app.base.*", "StarImport", 5, 5),
    ("LIMIT", "Variable", 7, 7),
    ("a", "Dictionary", 8, 8),
    ("b", "Dictionary", 8, 8),
    ("first", "Variable", 9, 9),
    ("second", "Variable", 9, 9),
    ("square", "Lambda", 10, 10),
    ("pick", "Lambda", 11, 11),
    ("SETTINGS", "Dictionary", 12, 16),
    ("Job", "Class", 19, 44),
    ("main", "Function", 47, 52),
    ("json", "Import", 59, 59),
    ("late", "Function", 62, 63),
    ("a.x", "DictionaryItem", 8, 8),
    ("b.x", "DictionaryItem", 8, 8),
    ("SETTINGS.debug", "DictionaryItem", 13, 13),
    ("SETTINGS.limits", "DictionaryItem", 14, 14),
    ("SETTINGS.limits.rows", "DictionaryItem", 14, 14),
    ("Job.RETRIES", "Variable", 22, 22),
    ("Job.__init__", "Method", 24, 25),
    ("Job.size", "PropertyGet", 27, 29),
    ("Job.size", "PropertySet", 31, 33),
    ("Job.run", "Method", 35, 40),
    ("Job.Inner", "Class", 42, 44),
    ("Job.run.helper", "Function", 36, 39),
    ("Job.run.helper.deepest", "Function", 37, 38),
    ("Job.Inner.go", "Method", 43, 44),
    ("main.local", "Variable", 48, 48),
    ("main.Local", "Class", 50, 51),
]


IMPORT_KINDS = {"Import", "Imported", "StarImport"}


@pytest.fixture(scope="module")
def realistic():
    return build(REALISTIC, analyse=True)


def listing(module):
    return [(s.dotted_name, s.kind, s.typed_node.start_line, s.typed_node.end_line) for s in module.iter_symbols()]


def test_realistic_module_tree(realistic):
    assert listing(realistic) == EXPECTED
    # before the analysis, the same tree without the import symbols
    assert listing(build(REALISTIC)) == [e for e in EXPECTED if e[1] not in IMPORT_KINDS]
    assert realistic.exports == set(realistic.children.values()) and not realistic.all_declared


def test_realistic_import_symbols(realistic):
    one_name = realistic.find(trace("OD")).typed_node.ast_node
    assert [(a.name, a.asname) for a in one_name.names] == [("OrderedDict", "OD")]
    assert type(realistic.find(trace("OD")).source_node) is ss.ImportedNode
    star = realistic.find(trace("app.base.*"))
    assert type(star.source_node) is ss.StarImportNode and star.typed_node.ast_node.level == 1
    assert str(realistic.find(trace("osp")).trace) == "app.jobs.osp"
    assert realistic.find(trace("csv")) is None


def test_realistic_traces_keys_and_parents(realistic):
    for symbol in realistic.iter_symbols():
        parent = symbol.parent
        assert symbol.trace == parent.trace + symbol.key
        assert symbol.relative_trace == symbol.trace[2:]
        assert symbol.initial_trace == symbol.trace and symbol.initial_type is type(symbol)
        assert parent.children[symbol.key] is symbol
        assert symbol.module is realistic
        assert symbol.fullname == "app.jobs." + symbol.dotted_name
    setter = realistic.find(trace("Job", "size__set__"))
    assert (setter.name, str(setter.key), setter.accessor) == ("size", "size__set__", "set")
    assert str(realistic.find(trace("Job", "size__get__")).trace) == "app.jobs.Job.size__get__"
    item = realistic.find(SymbolTrace([SymbolKey("SETTINGS"), SymbolKey(const("limits")),
                                       SymbolKey(const("rows"))]))
    assert isinstance(item, ss.SourceDictionaryItem)
    assert ast.literal_eval(item.typed_node.ast_node) == 10


def test_realistic_linked_and_skipped(realistic):
    limit = realistic.children[SymbolKey("LIMIT")]
    assert [s.typed_node.start_line for s in limit.linked] == [57]
    assert limit.linked[0].parent is realistic
    # statements inside an if block, imports and expressions make no symbol here
    assert realistic.find(trace("hidden")) is None
    # the ** entry of a display is skipped
    assert len(realistic.find(trace("SETTINGS")).children) == 2


def test_realistic_node_details(realistic):
    init = realistic.find(trace("Job", "__init__")).typed_node
    assert (init.arg_names, init.kwonly_arg_names, init.kwarg_name, init.name) == (
        ["*args", "self", "name"], ["key"], "kw", "__init__")
    run = realistic.find(trace("Job", "run"))
    assert run.is_coroutine() and not realistic.find(trace("main")).is_coroutine()
    job = realistic.find(trace("Job")).typed_node
    assert [ast.unparse(d) for d in job.decorators] == ["register", "other.deco(1)"]
    assert job.source_text.startswith("@register\n@other.deco(1)\nclass Job(Base):")
    assert job.source_text.endswith("            pass")
    assert job.block_lines[-1] == "            pass" and len(job.block_lines) == 26
    square = realistic.find(trace("square")).typed_node
    assert (square.source_text, square.body_text) == ("square = lambda x: x * x", "x * x")


@pytest.mark.parametrize("text, body", [
    ("f = lambda: 0\n", "0"),
    # colons inside the body belong to it
    ("pick = lambda d: d[1:]\n", "d[1:]"),
    ("table = lambda: {1: 2}\n", "{1: 2}"),
    ("outer = lambda a: lambda b: a + b\n", "lambda b: a + b"),
    ("defaults = lambda x={1: 2}: x\n", "x"),
    ("wrapped = (lambda x: x + 1)  # note\n", "x + 1"),
    ("spread = (lambda x:\n    x +\n    1)\n", "x +\n    1"),
])
def test_lambda_body_text(text, body):
    lam = build(text).iter_symbols().__next__()
    assert lam.kind == "Lambda"
    assert lam.typed_node.body_text == body


@pytest.mark.parametrize("text, source", [
    ("f = lambda: 0\n\nx = 1\n", "f = lambda: 0"),
    ("f = (lambda a,\n     b: a)\ny = 2\n", "f = (lambda a,\n     b: a)"),
    # sharing its line with another statement: the whole logical line
    ("f = lambda: 0; g = 1\n", "f = lambda: 0; g = 1"),
])
def test_lambda_source_text(text, source):
    lam = build(text).find(trace("f"))
    assert lam.typed_node.source_text == source


@pytest.mark.parametrize("text, expected", [
    ("a, b = 1, 2\n", [("a", "Variable"), ("b", "Variable")]),
    ("a, b, x = 1, 2\n", [("a", "Variable"), ("b", "Variable")]),
    ("a, b = make()\n", [("a", "Variable"), ("b", "Variable")]),
    ("a = b = {'k': 1}\n", [("a", "Dictionary"), ("b", "Dictionary"), ("a.k", "DictionaryItem"),
                            ("b.k", "DictionaryItem")]),
    ("A, B = {'x': 1}, {'y': 2}\n", [("A", "Dictionary"), ("B", "Dictionary"), ("A.x", "DictionaryItem"),
                                     ("B.y", "DictionaryItem")]),
    ("[a, b] = 1, 2\nobj.attr = {'x': 1}\ntable['k'] = {'x': 1}\n*s, = [1]\n", []),
    ("f = lambda: 0\ng: object = lambda: 0\nh: int\n", [("f", "Lambda"), ("g", "Variable")]),
    ("CONFIG: dict = {'a': 1}\n", [("CONFIG", "Variable")]),
    ("@property\ndef p(self): pass\n", [("p", "PropertyGet")]),
    ("class A:\n    @property\n    @x.setter\n    def p(self): pass\n", [("A", "Class"), ("A.p", "PropertyGet")]),
    ("class A:\n    @x.deleter\n    def p(self): pass\n    @a.b.property\n    def q(self): pass\n",
     [("A", "Class"), ("A.p", "PropertyDel"), ("A.q", "Method")]),
    ("def f():\n    def g():\n        x = 1\n        class C: pass\n        def h(): pass\n",
     [("f", "Function"), ("f.g", "Function"), ("f.g.h", "Function")]),
    ("class A:\n    def m(self):\n        class B:\n            def n(self): pass\n",
     [("A", "Class"), ("A.m", "Method"), ("A.m.B", "Class"), ("A.m.B.n", "Method")]),
    ("for i in x:\n    def f(): pass\nwith y:\n    z = 1\ntry:\n    class C: pass\nexcept E:\n    pass\n", []),
    ("d = {'k': {'j': 1}, **m}\n", [("d", "Dictionary"), ("d.k", "DictionaryItem"), ("d.k.j", "DictionaryItem")]),
    ("class A({'b': 1}.get('b')):\n    pass\n", [("A", "Class")]),
])
def test_collector_rules(text, expected):
    module = build(text)
    assert [(s.dotted_name, s.kind) for s in module.iter_symbols()] == expected


def test_dictionary_item_keys_are_expressions():
    module = build("D = {NAME: 1, 1: 'a', f(x): 2, 'a': 1, 'a': 2}\n")
    items = list(module.find(trace("D")).children.values())
    # one line: ordered by name, in character-code order
    assert [i.name for i in items] == ["1", "Call", "NAME", "a"]
    assert [type(i.key.value).__name__ for i in items] == ["Constant", "Call", "Name", "Constant"]
    assert len(items[-1].linked) == 1
    assert hash(items[0]) == hash((items[0].parent, items[0].key))


@pytest.mark.parametrize("old, new, name, equal", [
    # moved down without other change
    ("def f():\n    return 1\n", "\n\n\ndef f():\n    return 1\n", "f", True),
    ("def f():\n    return 1\n", "def f():\n    return 2\n", "f", False),
    ("x = 1\n", "\n\nx = 1\n", "x", True),
    ("x = 1\n", "x = 2\n", "x", False),
    ("class A:\n    pass\n", "\n\nclass A:\n    pass\n", "A", True),
    ("class A:\n    pass\n", "class A(B):\n    pass\n", "A", False),
    ("D = {'a': 1, 'b': 2}\n", "D = {'a': 1, 'b': 3}\n", "D", False),
])
def test_equality_between_versions(old, new, name, equal):
    a, b = build(old).find(trace(name)), build(new).find(trace(name))
    assert (a == b) is equal
    assert hash(a) == hash(b)


def test_equality_rules():
    module = build("def f():\n    return 1\ndef g():\n    return 1\nclass A:\n    def f():\n        return 1\n")
    f, g, method = module.find(trace("f")), module.find(trace("g")), module.find(trace("A", "f"))
    assert f != g and f != method  # same code, other trace
    for other in ("f", 1, None, object()):
        assert (f == other) is False
    old = build("D = {'a': 1, 'b': 2}\n")
    new = build("\nD = {'a': 1, 'b': 3}\n")
    items = lambda m: [m.find(trace("D")).children[SymbolKey(const(k))] for k in "ab"]
    (oa, ob), (na, nb) = items(old), items(new)
    assert oa == na and ob != nb
    assert build("x = 1\n") == build("\nx = 1\n")
    with pytest.raises(TypeError):
        {module.source_node}  # nodes are not hashable


def test_second_definition_is_linked_and_compared():
    old = build("def f():\n    return 1\ndef f():\n    return 2\n")
    new = build("def f():\n    return 1\ndef f():\n    return 3\n")
    of, nf = old.find(trace("f")), new.find(trace("f"))
    assert of.typed_node.start_line == 1 and len(of.linked) == 1
    assert of == nf and of.linked != nf.linked


def test_add_child_sort_find_and_iter():
    module = build("")
    lines = ["x\n"] * 12
    made = {}
    for name, line in (("b", 10), ("z", 3), ("a", 3)):
        node = ast.Assign(targets=[ast.Name(name)], value=ast.Constant(1), lineno=line, end_lineno=line,
                          col_offset=0, end_col_offset=1)
        made[name] = ss.SourceVariable(source_node=ss.VariableNode(node, lines), key=SymbolKey(name), parent=module)
        module.add_child(made[name])
    assert list(module.children) == [SymbolKey("b"), SymbolKey("z"), SymbolKey("a")]
    module.sort_children()
    assert [s.name for s in module.children.values()] == ["a", "z", "b"]
    assert module.find(SymbolTrace([])) is module
    assert module.find(trace("a")) is made["a"]
    assert module.find(trace("a", "deeper")) is None and module.find(trace("nothing")) is None
    empty = build("")
    empty.sort_children()
    assert list(empty.iter_symbols()) == []
    it = module.iter_symbols()
    assert next(it) is made["a"]  # lazy: a caller may stop early


def test_source_module_record():
    module = build("def f(): pass\nclass Job: pass\n__all__ = ['f', 1]\n", name="app.jobs")
    assert (module.name, module.fullname, module.dotted_name, module.kind) == ("app.jobs", "app.jobs", "", "Module")
    assert module.module is module and module.parent is None
    assert module.relative_trace == SymbolTrace([]) and not module.relative_trace
    assert module.initial_trace == module.trace and module.initial_type is ss.SourceModule
    assert (str(module), repr(module)) == ("app.jobs", "'app'.'jobs'")
    assert module.typed_node.start_line == 1 and module.typed_node.end_line == 3
    assert set(module.exports) == set() and module.all_declared is False
    assert module.variable_imports[trace("x")] == set() and trace("x") in module.variable_imports
    assert module.to_dict().keys() == {"fullname", "file"}
    assert list(module.find(trace("Job")).to_dict()) == ["fullname", "file"]
    assert list(module.find(trace("f")).to_dict()) == ["fullname", "file"]
    assert list(module.find(trace("__all__")).to_dict()) == ["fullname"]


@pytest.mark.parametrize("name, path, level, expected", [
    ("app.jobs.run", "/p/app/jobs/run.py", 0, "app.jobs.run"),
    ("app.jobs.run", "/p/app/jobs/run.py", 1, "app.jobs"),
    ("app.jobs.run", "/p/app/jobs/run.py", 2, "app"),
    ("app.jobs.run", "/p/app/jobs/run.py", 3, ""),
    ("app.jobs.run", "/p/app/jobs/run.py", 4, ""),
    ("app.jobs", "/p/app/jobs/__init__.py", 1, "app.jobs"),
    ("app.jobs", "/p/app/jobs/__init__.py", 2, "app"),
    ("app.jobs", "/p/app/jobs/__init__.py", 3, ""),
])
def test_base_package(name, path, level, expected):
    assert build("", name=name, path=path).base_package(level) == expected


def test_module_node_create(tmp_path):
    good = tmp_path / "good.py"
    good.write_text("x = 1\ny = 2")  # no final line end
    node = ss.ModuleNode.create(str(good))
    assert node.lines == ["x = 1\n", "y = 2"] and (node.start_line, node.end_line) == (1, 2)
    assert node.source_text == "x = 1\ny = 2" and node.block_lines == node.lines
    assert node.block_lines is not node.lines and node.all_lines is not node.lines
    bad = tmp_path / "bad.py"
    bad.write_text("def (:\n")
    assert ss.ModuleNode.create(str(bad)) is None
    missing = ss.ModuleNode.create(str(tmp_path / "missing.py"))
    assert (missing.lines, missing.start_line, missing.end_line) == ([], 1, 0)


def test_source_hash_is_of_the_parsed_text(tmp_path):
    """The digest stored with a model is that of the text it was parsed from, even when the
    file changes between the read and the model's construction."""
    path = tmp_path / "mod.py"
    path.write_text("x = 1\n")
    node = ss.ModuleNode.create(str(path))
    path.write_text("x = 2\n")  # saved again before the model is made
    module = ss.SourceModule(trace=trace("mod"), registry=None, path=str(path), key=SymbolKey("mod"),
                             source_node=node)
    assert module.source_hash == hashlib.md5(b"x = 1\n").hexdigest()
    assert module.is_stale  # the file no longer holds the parsed text
    # One file loaded under two module names has a model of each.
    assert module.cache_key == hashlib.md5(str(path).encode() + b"\0mod").hexdigest()
    # A loader that parsed a rewritten text passes the text it read.
    raw = module.__class__(trace=trace("mod"), registry=None, path=str(path), key=SymbolKey("mod"),
                           source_node=node, source_text="x = 2\n")
    assert raw.source_hash == hashlib.md5(b"x = 2\n").hexdigest() and not raw.is_stale


def test_source_hash_of_a_file_with_option_regions(tmp_path):
    """The model holds the rewritten text of its option regions; its digest is still that of the
    file's text, so an unchanged file is neither stale nor missed by the cache."""
    path = tmp_path / "mod.py"
    raw = "# tessaly begin: no_reload\nx = 1\n# tessaly end\n"
    path.write_text(raw)
    text = opts.preprocess_option_comments(raw)
    assert text != raw
    node = ss.ModuleNode(node=ast.parse(text), lines=text.splitlines(keepends=True))
    module = ss.SourceModule(trace=trace("mod"), registry=None, path=path, key=SymbolKey("mod"), source_node=node)
    assert module.source_hash == hashlib.md5(raw.encode()).hexdigest() and not module.is_stale
    path.write_text(raw + "y = 2\n")
    assert module.is_stale


def check_restored(module, restored, lines):
    assert restored.registry is NotImplemented
    assert all(s.typed_node.lines == [] for s in restored.iter_symbols())
    restored.source_lines(lines)
    assert restored == module
    assert listing(restored) == EXPECTED
    for symbol in restored.iter_symbols():
        assert symbol.parent.children[symbol.key] is symbol
        assert symbol.module is restored
        assert symbol.typed_node.lines is lines
    old = module.find(trace("Job", "run"))
    assert restored.find(trace("Job", "run")) == old


def test_pickle_round_trip(realistic):
    state = realistic.__getstate__()
    assert "registry" not in state and realistic.registry is not NotImplemented
    node_state = realistic.find(trace("main")).source_node.__getstate__()
    assert node_state["lines"] == [] and realistic.find(trace("main")).typed_node.lines
    data = pickle.dumps(realistic, protocol=pickle.HIGHEST_PROTOCOL)
    restored = pickle.loads(data)
    assert restored.source_hash == realistic.source_hash and restored.cache_key == realistic.cache_key
    check_restored(realistic, restored, REALISTIC.splitlines(keepends=True))
    limit = restored.children[SymbolKey("LIMIT")]
    assert limit.linked[0].parent is restored


def test_pickle_round_trip_in_a_fresh_process(tmp_path, realistic):
    blob = tmp_path / "model.pkl"
    blob.write_bytes(pickle.dumps(realistic, protocol=pickle.HIGHEST_PROTOCOL))
    done = run_python(f"""
        import pickle, sys
        sys.path.insert(0, {str(tmp_path.parent)!r})
        restored = pickle.loads(open({str(blob)!r}, 'rb').read())
        run = restored.find(restored.children[next(iter(restored.children))].relative_trace[:0]
                            + type(restored.trace)([type(restored.key)('Job'), type(restored.key)('run')]))
        assert run.parent.parent is restored, run
        assert run.typed_node.lines == []
        print(type(restored).__module__, len(list(restored.iter_symbols())), run.fullname, run.kind)
        print(restored.source_hash)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == \
        f"tessaly.vexil.source_analysis.source_symbols {len(EXPECTED)} app.jobs.Job.run Method"
    assert done.stdout.split("\n")[1] == realistic.source_hash


def test_loading_does_not_run_set_up_again(tmp_path):
    path = tmp_path / "m.py"
    path.write_text("x = 1\n")
    module = ss.SourceModule(trace=trace("m"), registry=None, path=str(path), key=SymbolKey("m"),
                             source_node=ss.ModuleNode.create(str(path)))
    data = pickle.dumps(module)
    path.write_text("x = 2\n")
    restored = pickle.loads(data)
    assert restored.source_hash == module.source_hash and restored.is_stale


def test_model_cycles_are_collected():
    module = build(REALISTIC)
    probes = [weakref.ref(module), weakref.ref(module.find(trace("Job", "run")))]
    del module
    gc.collect()
    assert [p() for p in probes] == [None, None]


def test_options_reach_the_nodes():
    text = """\
    # tessaly begin: no_reload
    def f():
        pass
    # tessaly end
    def g():  # tessaly: before_reload
        pass
    def h():
        pass
    """
    module = build(text, with_options=True)
    f, g, h = (module.find(trace(n)) for n in "fgh")
    assert f.is_no_reload() and not g.is_no_reload() and not h.is_no_reload()
    assert g.has_option(opts.BeforeReloadOption) and g.has_option(opts.Option)
    assert not g.has_option(opts.AfterReloadOption) and not h.has_option(opts.Option)
    assert module.is_no_reload_at(f.typed_node.ast_node)
    assert not module.is_no_reload_at(g.typed_node.ast_node)
    assert not module.is_no_reload_at(h.typed_node.ast_node)


def test_derive_and_origin():
    module = build("x = 1\n")
    other = build("y = 2\n", name="other")
    x = module.find(trace("x"))
    statement = ast.parse("from app.jobs import x").body[0]
    derived = x.derive(statement, other, ss.SourceImported)
    assert derived.key == x.key and derived.trace == trace("other", "x")
    assert derived.initial_trace == x.trace and derived.initial_type is ss.SourceVariable
    assert derived.trace_changed() and type(derived.source_node) is ss.SourceNode
    assert derived.typed_node.options == set() and derived.parent is other
    assert SymbolKey("x") not in other.children
    named = x.derive(statement, other, ss.SourceImported, name="alias")
    assert str(named.key) == "alias"
    assert x.origin() is x
    # no registry knows the module of the initial trace: the symbol itself
    other.registry = types.SimpleNamespace(find_module_symbol=lambda t: None)
    assert derived.origin() is derived
    other.registry = types.SimpleNamespace(
        find_module_symbol=lambda t: module if str(t).startswith("app.jobs") else None)
    assert derived.origin() is x


@pytest.mark.parametrize("text, start, end", [
    ("\n\nx = 1\n", 3, 3),
    ("\n\n\n\nx = call(\n    1,\n    2,\n)\n", 5, 8),
    ("@a\n@b\ndef f():\n    pass\n", 1, 4),
])
def test_node_lines(text, start, end):
    symbol = next(build(text).iter_symbols())
    assert (symbol.typed_node.start_line, symbol.typed_node.end_line) == (start, end)


def test_nodes_without_end_positions():
    lines = ["\n", "\n", "\n", "def f():\n", "    a = 1\n", "    b = (\n", "\n", "        2)\n", "    return b\n",
             "x = 1\n"]
    tree = ast.parse("".join(lines))
    definition = tree.body[0]
    for node in ast.walk(definition):
        if hasattr(node, "lineno"):
            node.end_lineno = None
    scope = ss.ScopeNode(definition, lines)
    assert (scope.start_line, scope.end_line) == (4, 9)
    assign = ast.Assign(targets=[ast.Name("x", lineno=2)], value=ast.Constant(1, lineno=5), lineno=2)
    assert ss.VariableNode(assign, lines).end_line == 5


def test_registry_lookups_by_trace_and_dependencies(tmp_path):
    registry = make_registry()
    jobs = build("class Job:\n    def run(self): pass\nLIMIT = 1\n", name="app.jobs", path=tmp_path / "jobs.py")
    user = build("x = 1\n", name="app.user", path=tmp_path / "user.py")
    for model in (jobs, user):
        registry.module_paths[model.name] = model.path
        registry.register(model)
    assert registry.find_module_symbol(trace("app", "jobs", "Job", "run")) is jobs
    assert registry.find_module_symbol(trace("app", "jobs")) is jobs
    assert registry.find_module_symbol(trace("app")) is None
    assert registry.find_module_symbol(SymbolTrace([])) is None
    assert registry.module_symbol_by_name("app.user") is user and registry.module_symbol_by_name("nope") is None
    statement = ast.parse("from app.jobs import LIMIT").body[0]
    limit = jobs.find(trace("LIMIT"))
    user.from_imports[limit.trace] = statement
    user.variable_imports[limit.trace].add(statement)
    assert registry.dependents(limit) == {user: statement}
    assert registry.dependents(jobs.find(trace("Job"))) == {}
    found = registry.dependencies(limit.trace)
    assert dict(found) == {jobs: set(), user: {statement}}
    # the origin of a symbol derived into another module is found through the registry
    user.registry = registry
    imported = limit.derive(statement, user, ss.SourceImported)
    assert imported.origin() is limit


def test_registry_keeps_no_caches_under_fast_debug():
    registry = make_registry()  # fast debug on; the file caches are covered in a fresh process below
    assert [type(c).__name__ for c in (registry.source_cache, registry.run_cache, registry.debug_cache)] == \
        ["SourceModuleLookup", "CachedCodeLookup", "CachedCodeLookup"]
    assert registry.source_cache.load("/nowhere/x.py") is None
    with pytest.raises(TypeError):
        mr.FastModuleRegistry(types.SimpleNamespace(fast_debug=types.SimpleNamespace(enabled=1), root="/"))


def test_analysis_cache_round_trip_in_fresh_processes(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    source = tmp_path / "proj" / "jobs.py"
    source.parent.mkdir()
    source.write_text(REALISTIC)
    common = f"""
        import ast, types
        from pathlib import Path
        from tessaly.fast import module_registry as mr
        from tessaly.fast.source_analysis import symbol_collector as sc
        from tessaly.fast.source_analysis.import_collector import ImportCollector
        from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
        from tessaly.vexil.source_analysis import source_symbols as ss
        path = Path({str(source)!r})
        core = types.SimpleNamespace(fast_debug=None, root=path.parent)
        registry = mr.FastModuleRegistry(core)
    """
    save = common + """
        node = ss.ModuleNode.create(path)
        model = ss.SourceModule(trace=SymbolTrace([SymbolKey('app'), SymbolKey('jobs')]), registry=registry,
                                path=path, key=SymbolKey('jobs'), source_node=node)
        sc.SymbolCollector(model, registry).collect(node.node)
        ImportCollector(model, registry).visit(node.node)
        model.sort_children()
        registry.source_cache.save(model)
        code = compile(node.node, str(path), 'exec')
        registry.run_cache.save(ss.CachedCode.from_code(path=path, code=code))
        print(len(list(registry.source_cache.folder.iterdir())))
    """
    load = common + """
        model = registry.source_cache.load(path, name='app.jobs')
        if model is None:
            print('none')
        else:
            model.source_lines(path.read_text().splitlines(keepends=True))
            run = model.find(SymbolTrace([SymbolKey('Job'), SymbolKey('run')]))
            print(model.from_cache, model.registry is NotImplemented, run.fullname, run.parent.parent is model,
                  len(list(model.iter_symbols())))
            cached = registry.run_cache.load(path)
            first, second = cached.code(), cached.code()
            print(first is not second, first == second, type(first).__name__)
            entry = registry.source_cache.folder / (model.cache_key + '.pkl')
            before = entry.stat().st_mtime_ns
            entry.touch()
            touched = entry.stat().st_mtime_ns
            registry.source_cache.save(model)  # unchanged since it was loaded: nothing written
            print(entry.stat().st_mtime_ns == touched)
    """
    env = {"HOME": str(home)}
    done = run_python(save, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2"  # info.json and the entry
    done = run_python(load, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == [f"True True app.jobs.Job.run True {len(EXPECTED)}", "True True code",
                                            "True"]
    source.write_text(REALISTIC + "\nmore = 1\n")  # stale now
    done = run_python(load, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "none"
    done = run_python(load, env={**env, "QZ_CACHE": "0"})
    assert done.stdout.strip() == "none"


def test_construction_failures_and_kinds():
    module = build("x = 1\n")
    statement = ast.parse("def f(): pass").body[0]
    node = ss.FunctionNode(statement, ["def f(): pass\n"])
    with pytest.raises(AssertionError):
        ss.SourceFunction(source_node=node, key=SymbolKey("f"), parent=None)
    with pytest.raises(AssertionError):
        ss.SourceProperty(source_node=node, key=SymbolKey(const("f")), parent=module, accessor="get")
    with pytest.raises(AttributeError):
        ss.SourceProperty(source_node=node, key=SymbolKey("f"), parent=module)  # no accessor given
    with pytest.raises(TypeError):
        ss.SourceContainer(source_node=node, key=SymbolKey("f"), parent=module)  # no kind word
    base = ss.SourceSymbol(source_node=node, key=SymbolKey("f"), parent=module)
    with pytest.raises(AttributeError):
        base.kind
    assert issubclass(ss.SourceFunction, ss.SourceContainer) and issubclass(ss.SourceModule, ss.SourceCodeSymbol)
    assert issubclass(ss.SourceLambda, ss.SourceCodeSymbol) and not issubclass(ss.SourceLambda, ss.SourceContainer)
    assert not issubclass(ss.SourceVariable, ss.SourceCodeSymbol)
    same = ss.FunctionNode(statement, ["def f(): pass\n"])
    assert same == node and same is not node


def test_collector_scope_api():
    module = build("")
    registry = make_registry()
    collector = sc.SymbolCollector(module, registry)
    assert collector.current_container is module
    statement = ast.parse("def f():\n    pass\n").body[0]
    made = collector.create_symbol(ss.SourceFunction, statement, key=SymbolKey("f"))
    assert made.parent is module and type(made.source_node) is ss.FunctionNode
    assert SymbolKey("f") not in module.children  # creating does not add
    with collector.enter_scope(made):
        assert collector.current_container is made
    assert collector.current_container is module
    with pytest.raises(ZeroDivisionError):
        with collector.enter_scope(made):
            1 / 0
    assert collector.current_container is made  # left pushed: the walk is abandoned
    with pytest.raises(TypeError):
        sc.SymbolCollector(module, object())
    # the per-node methods work on their own, through the visitor's dispatch as well
    other = build("")
    walker = sc.SymbolCollector(other, registry)
    walker.visit(ast.parse("x = 1\nclass A:\n    y = 2\nif z:\n    w = 3\n"))
    assert [s.dotted_name for s in other.iter_symbols()] == ["x", "A", "A.y"]


def test_options_survive_the_cache_form():
    text = "# tessaly begin: no_reload\ndef f():\n    pass\n# tessaly end\ndef g():  # tessaly: after_reload\n    pass\n"
    module = build(text, with_options=True)
    restored = pickle.loads(pickle.dumps(module, protocol=pickle.HIGHEST_PROTOCOL))
    restored.source_lines(module.typed_node.lines)
    f, g = restored.find(trace("f")), restored.find(trace("g"))
    assert f.is_no_reload() and g.has_option(opts.AfterReloadOption) and not g.is_no_reload()
    assert restored.is_no_reload_at(f.typed_node.ast_node)


def same_model(a, b, pairs=None, tree=None) -> str:
    """Where two source models differ ("" when they do not): every record's attributes in their
    order and value; the nodes of `tree` by identity, other syntax nodes by their fields."""
    pairs = {} if pairs is None else pairs
    if tree is not None:
        pairs["tree"] = {id(node) for node in ast.walk(tree)}
    if isinstance(a, ast.AST) or isinstance(b, ast.AST):
        if id(a) in pairs.get("tree", ()) or id(b) in pairs.get("tree", ()):
            return "" if a is b else f"syntax node {a!r} against {b!r}"
        if not isinstance(a, ast.AST) or not isinstance(b, ast.AST):
            return f"{a!r} against {b!r}"
        same = ast.dump(a, include_attributes=True) == ast.dump(b, include_attributes=True)
        return "" if same else f"syntax node {ast.dump(a)} against {ast.dump(b)}"
    if type(a) is not type(b):
        return f"{type(a).__name__} against {type(b).__name__}"
    if type(a).__module__ == ss.__name__:
        if pairs.setdefault(id(a), b) is not b:
            return f"{a!r} stands for two objects"
        if pairs.get(("done", id(a))):
            return ""
        pairs[("done", id(a))] = True
        if list(vars(a)) != list(vars(b)):
            return f"{a!r}: attributes {list(vars(a))} against {list(vars(b))}"
        for name, value in vars(a).items():
            found = same_model(value, vars(b)[name], pairs)
            if found:
                return f"{a!r}.{name}: {found}"
        return ""
    if isinstance(a, dict):
        if list(a) != list(b):
            return f"keys {list(a)} against {list(b)}"
        return next((f"[{k!r}] {d}" for k in a if (d := same_model(a[k], b[k], pairs))), "")
    if isinstance(a, (list, tuple)) and not isinstance(a, SymbolTrace):
        if len(a) != len(b):
            return f"{len(a)} items against {len(b)}"
        return next((f"[{i}] {d}" for i, (x, y) in enumerate(zip(a, b)) if (d := same_model(x, y, pairs))), "")
    return "" if a == b else f"{a!r} against {b!r}"


def model_on(tree, text, registry, direct: bool):
    lines = text.splitlines(keepends=True)
    module = ss.SourceModule(trace=trace("app", "jobs"), registry=registry, path="/nowhere/app/jobs.py",
                             key=SymbolKey("jobs"), source_node=ss.ModuleNode(node=tree, lines=lines))
    visitor = opts.OptionGroupVisitor(lines)
    visitor.start(tree)
    module.option_groups = visitor.option_groups
    before = sc.direct_construction(direct)
    try:
        sc.SymbolCollector(module, registry).collect(tree)
    finally:
        sc.direct_construction(before)
    ImportCollector(module, registry).visit(tree)
    module.sort_children()
    return module


OPTION_TEXT = '''\
def f():  # tessaly: no_reload
    return 1
# tessaly begin: no_reload
x = {"a": lambda: 1}
# tessaly end
'''


@pytest.mark.parametrize("text", [REALISTIC, OPTION_TEXT], ids=["realistic", "options"])
def test_direct_construction_builds_what_the_constructors_build(text):
    text = opts.preprocess_option_comments(text)
    tree = ast.parse(text)
    registry = make_registry()
    direct, called = model_on(tree, text, registry, True), model_on(tree, text, registry, False)
    assert len(list(direct.iter_symbols())) >= 3
    assert same_model(direct, called, tree=tree) == ""
    # and the comparison does see a difference
    next(iter(direct.children.values())).linked.append(None)
    assert same_model(direct, called, tree=tree) != ""


@pytest.mark.parametrize("text", [
    'D = {"b": 1, ".c": 2, "a": {"y": 1, "x": 2, "": 3}}\n',
    "z, a, m = 1, 2, 3\nclass C:\n    q = w = e = {'k': 1, 'j': 2}\n",
    "from .. import *\nfrom . import *\nimport b, a\n",
])
def test_children_on_one_line_sort_by_dotted_name(text):
    module = build(text, analyse=True)
    containers = [module] + [s for s in module.iter_symbols() if isinstance(s, ss.SourceContainer)]
    for container in containers:
        children = list(container.children.values())
        assert children == sorted(children, key=lambda s: (s.typed_node.start_line, s.dotted_name))
    assert sum(len(c.children) for c in containers) >= 3
