"""The changes between two versions of a module, as a reload receives them."""
from __future__ import annotations

import ast
import copy
import textwrap
import types

import pytest

from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
from tessaly.fast.source_analysis import symbol_collector as sc
from tessaly.fast.source_analysis.import_collector import ImportCollector
from tessaly.fast import module_registry as mr
from tessaly.vexil.source_analysis import source_symbols as ss
from tessaly.vexil.source_analysis import options as opts
from tessaly.vexil.source_analysis import changes as ch


def build(text: str, name: str = "app"):
    """The source model of a text, built the way the loader builds it (options included)."""
    text = opts.preprocess_option_comments(textwrap.dedent(text))
    tree = ast.parse(text)
    lines = text.splitlines(keepends=True)
    core = types.SimpleNamespace(fast_debug=types.SimpleNamespace(enabled=True), root="/nowhere")
    registry = mr.FastModuleRegistry(core)
    module = ss.SourceModule(trace=SymbolTrace([SymbolKey(p) for p in name.split(".")]), registry=registry,
                             path=f"/nowhere/{name}.py", key=SymbolKey(name.split(".")[-1]),
                             source_node=ss.ModuleNode(node=tree, lines=lines))
    visitor = opts.OptionGroupVisitor(lines)
    visitor.start(tree)
    module.option_groups = visitor.option_groups
    sc.SymbolCollector(module, registry).collect(tree)
    ImportCollector(module, registry).visit(tree)
    module.sort_children()
    return module


def changes_between(old: str, new: str) -> list[str]:
    return [repr(c) for c in ch.ChangeCollector(build(old), build(new)).collect()]


CASES = {
    "body edit": (
        "def f():\n    return 1\n",
        "def f():\n    return 2\n",
        ["Update app.f: FunctionDef[1-2]"],
    ),
    "moved only": (
        "def f():\n    return 1\n",
        "\n\n\ndef f():\n    return 1\n",
        ["Move app.f: "],
    ),
    "moved and edited": (
        "def f():\n    return 1\n",
        "\n\ndef f():\n    return 2\n",
        ["Update app.f: FunctionDef[3-4]"],
    ),
    "rename": (
        "def f():\n    return 1\n",
        "def g():\n    return 1\n",
        ["Delete app.f: ", "Add (app.g)->app: FunctionDef[1-2]"],
    ),
    "variable became a function": (
        "x = 1\ny = 2\n",
        "def x():\n    pass\ny = 2\n",
        ["HardUpdate app.x: FunctionDef[1-2]", "Move app.y: "],
    ),
    "method edit inside a class": (
        "class C:\n    a = 1\n    def m(self):\n        return 1\n",
        "class C:\n    a = 1\n    def m(self):\n        return 2\n",
        ["Update app.C: ClassDef[1-4]", "Update app.C.m: FunctionDef[3-4]"],
    ),
    "nested function edit updates the enclosing one": (
        "def outer():\n    def inner():\n        return 1\n    return inner\n",
        "def outer():\n    def inner():\n        return 2\n    return inner\n",
        ["Update app.outer: FunctionDef[1-4]", "Update app.outer.inner: FunctionDef[2-3]"],
    ),
    "changed dictionary item": (
        "D = {'a': 1, 'b': 2}\n",
        "D = {'a': 1, 'b': 3}\n",
        ["Update app.D.b: Constant[1]", "Update app.D: Assign[1]"],
    ),
    "constant changed type": (
        "x = 1\n",
        "x = True\n",
        ["Update app.x: Assign[1]"],
    ),
    "chained assignment of two new names": (
        "z = 0\n",
        "z = 0\na = b = 5\n",
        ["Add (app.a, app.b)->app: Assign[2]"],
    ),
    "edited import list": (
        "from os import path, sep\n",
        "from os import path, getcwd\n",
        ["Delete app.sep: ", "Add (app.getcwd)->app: ImportFrom[1]"],
    ),
    "no_reload on a line": (
        "def f():  # tessaly: no_reload\n    return 1\ndef g():\n    return 1\n",
        "def f():  # tessaly: no_reload\n    return 2\ndef g():\n    return 2\n",
        ["Update app.g: FunctionDef[3-4]"],
    ),
    "no_reload on a region": (
        "# tessaly begin: no_reload\ndef f():\n    return 1\nx = 1\n# tessaly end\ny = 1\n",
        "# tessaly begin: no_reload\ndef f():\n    return 2\nx = 2\nnew = 3\n# tessaly end\ny = 2\n",
        ["Update app.y: Assign[7]"],
    ),
    "removed no_reload child is not deleted": (
        "x = 1  # tessaly: no_reload\ny = 1\n",
        "y = 1\n",
        ["Move app.y: "],
    ),
    "decorator of a class edited, body unchanged": (
        "@a\nclass C:\n    x = 1\n",
        "@b\nclass C:\n    x = 1\n",
        ["Update app.C: ClassDef[2-3]"],
    ),
    "decorator added to a class on the same lines": (
        "\nclass C:\n    x = 1\n",
        "@a\nclass C:\n    x = 1\n",
        ["Update app.C: ClassDef[2-3]"],
    ),
    "unchanged class beside an edited one": (
        "class A:\n    def m(self):\n        return 1\nclass B:\n    def m(self):\n        return 1\n",
        "class A:\n    def m(self):\n        return 1\nclass B:\n    def m(self):\n        return 2\n",
        ["Update app.B: ClassDef[4-6]", "Update app.B.m: FunctionDef[5-6]"],
    ),
    "unchanged class moved down": (
        "class A:\n    x = 1\n",
        "\nclass A:\n    x = 1\n",
        ["Move app.A: ", "Move app.A.x: "],
    ),
    "edit to the last of two definitions": (
        "def f():\n    return 1\ndef f():\n    return 2\n",
        "def f():\n    return 1\ndef f():\n    return 3\n",
        ["Update app.f: FunctionDef[3-4]"],
    ),
    # The name is bound to the last definition: it is the one compared, whatever the kind.
    "edit to a method of the last of two classes": (
        "class C:\n    def m(self):\n        return 1\nclass C:\n    def m(self):\n        return 2\n",
        "class C:\n    def m(self):\n        return 1\nclass C:\n    def m(self):\n        return 3\n",
        ["Update app.C: ClassDef[4-6]", "Update app.C.m: FunctionDef[5-6]"],
    ),
    "edit to the first of two classes only": (
        "class C:\n    def m(self):\n        return 1\nclass C:\n    def m(self):\n        return 2\n",
        "class C:\n    def m(self):\n        return 5\nclass C:\n    def m(self):\n        return 2\n",
        [],
    ),
    "edit to a method of a class whose name a later statement binds again": (
        "class C:\n    def m(self):\n        return 1\nC = reg(C)\n",
        "class C:\n    def m(self):\n        return 2\nC = reg(C)\n",
        ["Update app.C.m: FunctionDef[2-3]"],
    ),
    "both targets of one assignment deleted": ("a, b = 1, 2\nX = 1\n", "X = 1\n",
                                               ["Delete app.a: ", "Delete app.b: ", "Move app.X: "]),
    "edit to the last of two assignments": ("X = 1\nX = 2\n", "X = 1\nX = 3\n", ["Update app.X: Assign[2]"]),
    "edit to the first of two assignments only": ("X = 1\nX = 2\n", "X = 5\nX = 2\n", []),
}


@pytest.mark.parametrize("old, new, expected", CASES.values(), ids=CASES.keys())
def test_collect(old, new, expected):
    assert changes_between(old, new) == expected


def test_identical_models_give_nothing_and_log_the_steps(monkeypatch):
    seen = []
    real = ch.ChangeCollector.__post_init__

    def spy(self):
        real(self)
        logger = self.logger
        original = logger.info

        def info(msg, *args, **kwargs):
            seen.append((msg, kwargs.get("data")))
            return original(msg, *args, **kwargs)

        self.logger = types.SimpleNamespace(info=info)
        seen.insert(0, ("Creating", None))

    monkeypatch.setattr(ch.ChangeCollector, "__post_init__", spy)
    source = "def f():\n    return 1\n"
    assert ch.ChangeCollector(build(source), build(source)).collect() == []
    assert seen == [("Creating", None), ("Collecting changes", None), ("Postprocessing changes", {}),
                    ("Processed changes", {})]


def test_change_of_the_last_definition_carries_its_node():
    old, new = build("def f():\n    return 1\ndef f():\n    return 2\n"), build(
        "def f():\n    return 1\ndef f():\n    return 3\n")
    (change,) = ch.ChangeCollector(old, new).collect()
    assert type(change) is ch.UpdateChange
    assert change.node is new.children[SymbolKey("f")].linked[-1].typed_node.ast_node
    assert change.node.body[0].value.value == 3


def test_move_of_a_name_defined_twice_carries_the_last_definition():
    text = "def f():\n    return 1\ndef f():\n    return 2\n"
    old, new = build(text), build("\n\n" + text)
    (change,) = ch.ChangeCollector(old, new).collect()
    assert type(change) is ch.MoveChange
    assert change.new_symbol is new.children[SymbolKey("f")].linked[-1]
    assert change.new_symbol.typed_node.ast_node.lineno == 5


def test_deletions_come_first_and_sort_by_old_line():
    old_lines = ["x0 = 0"] + [f"pad{i} = {i}" for i in range(1, 60)] + ["gone = 1"]
    new_lines = ["x0 = 1"] + [f"pad{i} = {i}" for i in range(1, 60)]
    result = changes_between("\n".join(old_lines) + "\n", "\n".join(new_lines) + "\n")
    assert result == ["Delete app.gone: ", "Update app.x0: Assign[1]"]


def test_sort_key_of_a_node_without_line_is_first():
    module = build("x = 1\n")
    collector = ch.ChangeCollector(module, module)
    late, early = ast.parse("y = 2").body[0], ast.Module(body=[], type_ignores=[])
    late.lineno = 5
    collector.changes[late] = ch.ExecChange(symbol=module, node=late)
    collector.changes[early] = ch.ExecChange(symbol=module, node=early)
    collector.postprocess()
    assert list(collector.changes) == [early, late]


class TestCollectStatements:
    SOURCE = textwrap.dedent("""\
        import os
        x = os.path.join('a', 'b')
        print(x)
        class C:
            y = 1
            print(y)
            def m(self):
                return x
        for i in range(2):
            pass
        z = 1  # tessaly: no_reload
        z
    """)

    def collect(self, *picks):
        module = build(self.SOURCE)
        tree = module.typed_node.ast_node
        nodes = [pick(tree) for pick in picks]
        return [repr(c) for c in ch.ChangeCollector(module, module).collect_statements(nodes)], nodes

    @pytest.mark.parametrize("pick, expected", [
        (lambda t: t.body[2], ["Exec app: Expr[3]"]),
        (lambda t: t.body[4], ["Exec app: For[9-10]"]),
        (lambda t: t.body[3].body[1], ["Exec app.C: Expr[6]"]),
        (lambda t: t.body[1].value.args[0], ["Update app.x: Assign[2]"]),
        (lambda t: t.body[3].body[2].body[0], []),
        (lambda t: t.body[5], []),
    ], ids=["module call", "for block", "class statement", "inside a variable", "inside a function", "no_reload"])
    def test_one_node(self, pick, expected):
        assert self.collect(pick)[0] == expected

    def test_two_nodes_of_one_statement_give_one_change(self):
        result, nodes = self.collect(lambda t: t.body[1].value.args[0], lambda t: t.body[1].value.args[1])
        assert result == ["Update app.x: Assign[2]"]


def test_texts_and_sanitized_texts():
    old, new = build("def f():\n    return 1\nq = 1\n"), build("\ndef f():\n    return 2\n")
    tree = new.typed_node.ast_node
    update = ch.UpdateChange(symbol=old.children[SymbolKey("f")], new_symbol=new.children[SymbolKey("f")],
                             node=tree.body[0])
    assert update.describe() == repr(update) == "Update app.f: FunctionDef[2-3]"
    assert ch.HardUpdateChange(symbol=update.symbol, new_symbol=update.new_symbol, node=update.node).describe() \
        .startswith("HardUpdate app.f: ")
    sanitized = update.describe(sanitize=True)
    assert sanitized.startswith("Update ") and sanitized.endswith(": FunctionDef[2-3]")
    assert "app.f" not in sanitized
    add = ch.AddChange(symbol=old, node=tree.body[0], new_symbol=new, added=[])
    assert add.describe() == "Add ()->app: FunctionDef[2-3]"
    # moves and deletions honour the sanitize flag like the others
    for change in (ch.MoveChange(symbol=update.symbol, new_symbol=update.new_symbol),
                   ch.DeleteChange(symbol=old.children[SymbolKey("q")], parent=old)):
        assert change.describe().endswith(": ") and "app." in change.describe()
        assert "app." not in change.describe(sanitize=True)


@pytest.mark.parametrize("node, label", [
    (ast.parse("x = 1").body[0], "Assign[1]"),
    (ast.parse("def f():\n    pass\n").body[0], "FunctionDef[1-2]"),
    (ast.Module(body=[], type_ignores=[]), "Module"),
])
def test_node_label(node, label):
    assert ch.Change.node_label(node) == label


def test_change_equality_and_hash():
    module = build("x = 1\n")
    node = module.typed_node.ast_node.body[0]
    a = ch.UpdateChange(symbol=module, new_symbol=module, node=node)
    assert a == ch.UpdateChange(symbol=module, new_symbol=module, node=node)
    assert a != ch.HardUpdateChange(symbol=module, new_symbol=module, node=node)
    assert a != ch.UpdateChange(symbol=module, new_symbol=module, node=copy.deepcopy(node))
    with pytest.raises(TypeError):
        hash(a)


def test_comparable_key():
    assert ch.comparable_key("name") == "name"
    n1, n2 = ast.parse("a").body[0].value, ast.parse("\n\n(a)").body[0].value
    n1.stale = True
    assert ch.comparable_key(n1) == ch.comparable_key(n2)
    assert n1.stale is True
    key = SymbolKey("f")
    copied = ch.comparable_key(key)
    assert copied == key and copied is not key and hash(copied) == hash(key)
