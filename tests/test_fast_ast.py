"""The fast library's syntax-tree toolkit: visitor and transformer bases, the field iterator,
structural comparison, the tuple form of trees and line stamping."""
import ast
import sys

import pytest

from conftest import run_python
from tessaly.fast.utils import ast_utils
from tessaly.fast.utils.ast_utils import (FastNodeTransformer, FastNodeVisitor, LineNumberSetter, ast_equal,
                                          ast_to_dict, fast_iter_fields, set_node_lines, set_tree_lines)


def stmt(src):
    return ast.parse(src).body[0]


def expr(src):
    return ast.parse(src, mode="eval").body


class Recorder(FastNodeVisitor):
    """Records the class name of every node that reaches generic_visit."""

    def __init__(self):
        self.seen = []

    def generic_visit(self, node):
        self.seen.append(type(node).__name__)
        FastNodeVisitor.generic_visit(self, node)


SOURCES = [
    "x = y",
    "import os\nfrom . import a as b\n",
    "async def f(*a, b=1, **k):\n    async with x as y:\n        await z\n    async for i in j: yield i\n",
    "class C(B, metaclass=M):\n    @dec\n    def m(self) -> int:\n        return [i for i in range(3) if i]\n",
    "match p:\n    case {'k': [1, *rest]} | None: pass\n    case C(a=1) as q: pass\n",
    "try:\n    pass\nexcept* E as e:\n    raise\nfinally:\n    del a[1:2, ::3]\n",
    "f'{x!r:>{w}}' if (n := 3) else lambda: ...",
]


# --------------------------------------------------------------------------------------------
# The module

def test_module_layout():
    assert ast_utils.__all__ == ["FastNodeVisitor", "FastNodeTransformer", "LineNumberSetter", "set_tree_lines",
                                 "ast_equal", "ast_to_dict"]
    assert ast_utils.__TESSALY__ is True
    for cls in (FastNodeVisitor, FastNodeTransformer, LineNumberSetter):
        assert cls.__module__ == "tessaly.fast.utils.ast_utils"
        assert getattr(ast_utils, cls.__qualname__) is cls


def test_packages_define_nothing():
    res = run_python("""
        import tessaly.fast.utils as u, tessaly.fast.source_analysis as s
        print(sorted(n for n in vars(u) if not n.startswith('__')))
        print(sorted(n for n in vars(s) if not n.startswith('__')))
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["[]", "[]"]


def test_per_node_methods_are_the_listed_ones():
    names = [n for n in vars(FastNodeVisitor) if n.startswith("visit_")]
    assert len(names) == 104
    assert names[:3] == ["visit_Module", "visit_Interactive", "visit_Expression"]
    assert names[-1] == "visit_Ellipsis"
    for missing in ("NamedExpr", "Match", "TryStar", "match_case", "MatchAs", "TypeIgnore", "FunctionType"):
        assert not hasattr(FastNodeVisitor, "visit_" + missing)
    for cls in (FastNodeVisitor, FastNodeTransformer):
        assert [n for n in vars(cls) if "visit" in n] == ["visit", "generic_visit"] + names


# --------------------------------------------------------------------------------------------
# Dispatch

@pytest.mark.parametrize("src", SOURCES)
def test_plain_walks_cover_every_node(src):
    tree = ast.parse(src)
    assert FastNodeVisitor().visit(tree) is None
    rec = Recorder()
    rec.visit(tree)
    # every node, those with a default per-node method included, reaches the replaced
    # generic_visit exactly once, in the order of a depth-first walk of the fields
    expected = []

    def walk(n):
        expected.append(type(n).__name__)
        for _, v in ast.iter_fields(n):
            for item in (v if isinstance(v, list) else [v]):
                if isinstance(item, ast.AST):
                    walk(item)

    walk(tree)
    assert rec.seen == expected


def test_generic_visit_order_of_one_assignment():
    rec = Recorder()
    rec.visit(ast.parse("x = y"))
    assert rec.seen == ["Module", "Assign", "Name", "Store", "Name", "Load"]


def test_visit_returns_the_per_node_result_and_the_most_derived_method_wins():
    class A(FastNodeVisitor):
        def visit_Name(self, node):
            return "A"

    class B(A):
        def visit_Name(self, node):
            return "B:" + node.id

    assert A().visit(expr("q")) == "A"
    assert B().visit(expr("q")) == "B:q"
    assert B().visit(expr("1")) is None


def test_methods_are_found_by_attribute_lookup():
    class Dynamic(FastNodeVisitor):
        def __init__(self):
            self.asked = []

        def __getattr__(self, name):
            self.asked.append(name)
            if name == "visit_NamedExpr":
                return lambda node: "dynamic"
            raise AttributeError(name)

    d = Dynamic()
    assert d.visit(expr("(a := 1)")) == "dynamic"
    assert "visit_NamedExpr" in d.asked

    # A method the instance holds, given before or during the walk, is found as well.
    rec = Recorder()
    rec.visit_Constant = lambda node: rec.seen.append("own constant")
    rec.visit(expr("a + 1"))
    assert rec.seen == ["BinOp", "Name", "Load", "Add", "own constant"]

    class Late(Recorder):
        def visit_Name(self, node):
            self.seen.append("name")
            self.visit_Constant = lambda node: self.seen.append("late constant")

    late = Late()
    late.visit(expr("1 + a + 2"))
    assert late.seen == ["BinOp", "BinOp", "Constant", "Add", "name", "Add", "late constant"]


def test_node_without_per_node_method_goes_to_generic_visit():
    rec = Recorder()
    rec.visit(expr("(a := b)"))
    assert rec.seen == ["NamedExpr", "Name", "Store", "Name", "Load"]

    class Named(Recorder):
        def visit_NamedExpr(self, node):
            self.seen.append("own")

    named = Named()
    named.visit(expr("(a := b)"))
    assert named.seen == ["own"]


@pytest.mark.parametrize("src", ["1", "1.5", "'text'", "b'raw'", "None", "True", "...", "1j"])
def test_constants_reach_visit_constant_only(src):
    calls = []

    class V(FastNodeVisitor):
        def visit_Constant(self, node):
            calls.append("Constant")

    for compat in ("Num", "Str", "Bytes", "NameConstant", "Ellipsis"):
        setattr(V, "visit_" + compat, lambda self, node, c=compat: calls.append(c))
    V().visit(expr(src))
    assert calls == ["Constant"]


def test_default_per_node_methods_call_the_replaced_generic_visit():
    seen = []

    class V(FastNodeVisitor):
        def generic_visit(self, node):
            seen.append(type(node).__name__)  # does not walk the children

    assert V().visit_Assign(stmt("x = y")) is None
    assert seen == ["Assign"]
    # the base's generic_visit, called explicitly, walks past the replacement
    seen.clear()
    FastNodeVisitor.generic_visit(V(), stmt("x = y"))
    assert seen == ["Name", "Name"]


def test_generic_visit_replacement_returning_a_value_fails_through_the_default_slot():
    class V(FastNodeVisitor):
        def generic_visit(self, node):
            return 5

    with pytest.raises(TypeError, match="None object expected; got int"):
        V().visit(stmt("pass"))
    # reached directly (no default per-node method for the node class) the value is passed back
    assert V().visit(expr("(a := 1)")) == 5


def test_errors_propagate_and_stop_the_walk():
    seen = []

    class V(FastNodeVisitor):
        def visit_Name(self, node):
            seen.append(node.id)
            if node.id == "b":
                raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        V().visit(ast.parse("a\nb\nc\n"))
    assert seen == ["a", "b"]


# --------------------------------------------------------------------------------------------
# Walking the children

def test_deleted_field_is_skipped():
    node = stmt("x = y")
    del node.value
    rec = Recorder()
    rec.visit(node)
    assert rec.seen == ["Assign", "Name", "Store"]


def test_text_lists_are_skipped_and_body_is_visited_in_order():
    rec = Recorder()
    rec.visit(ast.parse("global a, b\npass\nbreak\n"))
    assert rec.seen == ["Module", "Global", "Pass", "Break"]


def test_items_appended_during_the_walk_are_visited():
    class Growing(FastNodeVisitor):
        def __init__(self, body):
            self.body, self.names = body, []

        def visit_Expr(self, node):
            self.names.append(node.value.id)
            if node.value.id == "a":
                self.body.append(stmt("appended"))

    tree = ast.parse("a\nb\n")
    g = Growing(tree.body)
    g.visit(tree)
    assert g.names == ["a", "b", "appended"]


def test_items_removed_during_the_walk_end_the_list_early():
    class Shrinking(FastNodeVisitor):
        def __init__(self, body):
            self.body, self.names = body, []

        def visit_Expr(self, node):
            self.names.append(node.value.id)
            del self.body[1:]

    tree = ast.parse("a\nb\nc\n")
    s = Shrinking(tree.body)
    s.visit(tree)
    assert s.names == ["a"]


class ListFields(ast.AST):
    _fields = ["a"]


class NameFields(ast.AST):
    _fields = ("a", 3)


@pytest.mark.parametrize("node, error, message", [
    (ListFields(), TypeError, "tuple object expected; got list"),
    (NameFields(a=None), TypeError, "str object expected; got int"),
    (None, AttributeError, "_fields"),
    ([stmt("x")], AttributeError, "_fields"),
    (5, AttributeError, "_fields"),
])
@pytest.mark.parametrize("walker", [FastNodeVisitor, FastNodeTransformer])
def test_what_the_walk_refuses(walker, node, error, message):
    with pytest.raises(error, match=message):
        walker().visit(node)


def test_field_tuple_change_on_a_class_is_seen():
    class Custom(ast.AST):
        _fields = ("a",)

    node = Custom(a=stmt("x"), b=stmt("y"))
    rec = Recorder()
    rec.visit(node)
    assert rec.seen == ["Custom", "Expr", "Name", "Load"]
    Custom._fields = ("b",)
    rec.seen.clear()
    rec.visit(node)
    assert rec.seen[:3] == ["Custom", "Expr", "Name"] and len(rec.seen) == 4
    # a node's own _fields wins over its class's, as for attribute lookup
    node._fields = ()
    rec.seen.clear()
    rec.visit(node)
    assert rec.seen == ["Custom"]


def test_fields_read_through_descriptors_and_class_defaults():
    class Computed(ast.AST):
        _fields = ("child", "optional")
        optional = None  # a class-level default, as the interpreter gives optional fields

        @property
        def child(self):
            return ast.Name(id="computed", ctx=ast.Load())

    rec = Recorder()
    rec.visit(Computed())
    assert rec.seen == ["Computed", "Name", "Load"]
    assert [(n, v) for n, v in fast_iter_fields(Computed())][1] == ("optional", None)


def test_deep_trees_fail_with_recursion_error_not_a_crash():
    res = run_python("""
        import ast
        from tessaly.fast.utils.ast_utils import FastNodeVisitor, FastNodeTransformer, ast_equal, ast_to_dict
        node = ast.Name(id='x', ctx=ast.Load())
        for _ in range(200000):
            node = ast.UnaryOp(op=ast.Not(), operand=node)
        for fn in (FastNodeVisitor().visit, FastNodeTransformer().visit, ast_to_dict, lambda n: ast_equal(n, n)):
            try:
                fn(node)
            except RecursionError:
                print('recursion')
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["recursion"] * 4


# --------------------------------------------------------------------------------------------
# What the bases refuse

@pytest.mark.parametrize("cls", [FastNodeVisitor, FastNodeTransformer])
def test_methods_check_the_object_they_are_called_on(cls):
    other = FastNodeTransformer() if cls is FastNodeVisitor else FastNodeVisitor()
    for name in ("visit", "generic_visit", "visit_Name", "visit_Ellipsis"):
        with pytest.raises(TypeError):
            getattr(cls, name)(object(), expr("x"))
        with pytest.raises(TypeError):
            getattr(cls, name)(other, expr("x"))


@pytest.mark.parametrize("call, ok", [
    (lambda f, n: f(n), True),
    (lambda f, n: f(node=n), True),
    (lambda f, n: f(), False),
    (lambda f, n: f(n, n), False),
    (lambda f, n: f(tree=n), False),
    (lambda f, n: f(n, node=n), False),
])
def test_methods_take_one_argument_named_node(call, ok):
    v = FastNodeVisitor()
    for method in (v.visit, v.generic_visit, v.visit_Name):
        if ok:
            assert call(method, expr("x")) is None
        else:
            with pytest.raises(TypeError):
                call(method, expr("x"))


def test_bases_have_no_state_and_take_no_arguments():
    for cls in (FastNodeVisitor, FastNodeTransformer):
        with pytest.raises(TypeError):
            cls(1)
        with pytest.raises(AttributeError):
            cls().visit_Name = lambda node: None
    assert not isinstance(FastNodeTransformer(), FastNodeVisitor)
    assert not isinstance(FastNodeVisitor(), FastNodeTransformer)

    class WithInit(FastNodeVisitor):
        def __init__(self, a, b):
            self.a = a

    assert WithInit(1, b=2).a == 1


def test_line_number_setter_refuses():
    with pytest.raises(TypeError):
        class Derived(LineNumberSetter):
            pass
    with pytest.raises(TypeError):
        LineNumberSetter("3")
    with pytest.raises(TypeError):
        LineNumberSetter()
    setter = LineNumberSetter(3)
    assert setter.line == 3 and isinstance(setter, FastNodeTransformer)
    with pytest.raises(TypeError):
        setter.line = 2.0


# --------------------------------------------------------------------------------------------
# The field iterator

def test_field_iterator_is_lazy_and_skips_missing_fields():
    it = fast_iter_fields(None)  # nothing is read yet
    with pytest.raises(AttributeError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)

    node = stmt("x: int = 1")
    del node.annotation
    assert [n for n, _ in fast_iter_fields(node)] == ["target", "value", "simple"]


def test_field_iterator_reads_each_value_when_asked():
    node = stmt("x = y")
    it = fast_iter_fields(node)
    name, targets = next(it)
    assert name == "targets" and targets is node.targets
    node.value = new = ast.Constant(value=2)
    assert next(it) == ("value", new)
    node.type_comment = "late"
    assert next(it) == ("type_comment", "late")
    with pytest.raises(StopIteration):
        next(it)


def test_field_iterator_generator_protocol():
    node = stmt("x = y")
    it = fast_iter_fields(node)
    assert iter(it) is it
    assert it.send(None)[0] == "targets"
    assert it.send("ignored")[0] == "value"
    # an AttributeError thrown in at a pause skips to the next field
    assert it.throw(AttributeError("gone"))[0] == "type_comment"
    with pytest.raises(StopIteration):
        it.throw(AttributeError)

    it = fast_iter_fields(node)
    next(it)
    with pytest.raises(KeyError):
        it.throw(KeyError, KeyError("k"))
    with pytest.raises(StopIteration):
        next(it)  # a thrown exception that passed through ends the sequence

    it = fast_iter_fields(node)
    with pytest.raises(AttributeError):
        it.throw(AttributeError)  # not yet started: nothing to skip
    it = fast_iter_fields(node)
    next(it)
    assert it.close() is None
    with pytest.raises(StopIteration):
        next(it)


# --------------------------------------------------------------------------------------------
# The transformer

def test_plain_transformer_keeps_the_tree():
    tree = ast.parse("def f():\n    return [a for a in b]\nx = 1\n")
    body, inner = tree.body, tree.body[0].body
    before = ast.dump(tree, include_attributes=True)
    assert FastNodeTransformer().visit(tree) is tree
    assert tree.body is body and tree.body[0].body is inner
    assert ast.dump(tree, include_attributes=True) == before


class DropPass(FastNodeTransformer):
    def visit_Pass(self, node):
        return None


class DoubleExpr(FastNodeTransformer):
    def visit_Expr(self, node):
        return [stmt("first"), stmt("second")]


class TupleExpr(FastNodeTransformer):
    def visit_Expr(self, node):
        return (stmt("one"),)


class DropValue(FastNodeTransformer):
    def visit_Name(self, node):
        return None if node.id == "v" else node


class RenameAlias(FastNodeTransformer):
    def visit_alias(self, node):
        return ast.alias(name=node.name.upper(), asname=None)


def shape(body):
    """Statement class names, nested bodies in brackets."""
    out = []
    for s in body:
        out.append(type(s).__name__)
        for field in ("body", "orelse"):
            if isinstance(getattr(s, field, None), list):
                out.append(shape(getattr(s, field)))
    return out


@pytest.mark.parametrize("cls, src, expected", [
    (DropPass, "if a:\n    pass\nelse:\n    pass\n    b\npass\n", ["If", [], ["Expr"]]),
    (DoubleExpr, "a\nx = 1\nb\n", "first\nsecond\nx = 1\nfirst\nsecond"),
    (TupleExpr, "a\nb\n", "one\none"),
    (RenameAlias, "import os, sys as s\nglobal g, h\n", "import OS, SYS\nglobal g, h"),
])
def test_transformer_splice_rules(cls, src, expected):
    tree = ast.parse(src)
    body = tree.body
    assert cls().visit(tree) is tree
    assert tree.body is body  # the list object stays, its content changes
    assert (shape(tree.body) if isinstance(expected, list) else ast.unparse(tree)) == expected


def test_none_for_a_single_field_deletes_it():
    node = stmt("x = v")
    DropValue().visit(node)
    assert not hasattr(node, "value")
    assert [t.id for t in node.targets] == ["x"]


def test_non_node_results():
    class Numbers(FastNodeTransformer):
        def visit_Constant(self, node):
            return 42

    node = stmt("x = 1")
    Numbers().visit(node)
    assert node.value == 42  # a single field stores what it gets
    with pytest.raises(TypeError, match="not iterable"):
        Numbers().visit(ast.parse("[1]", mode="eval").body)


def test_same_node_is_assigned_back():
    assigned = []

    class Watch(ast.Assign):
        def __setattr__(self, name, value):
            assigned.append(name)
            super().__setattr__(name, value)

    node = Watch(targets=[], value=ast.Name(id="a", ctx=ast.Load()))
    assigned.clear()
    FastNodeTransformer().visit(node)
    assert assigned == ["value"]


def test_failure_in_the_middle_of_a_body_keeps_the_old_content():
    class Failing(FastNodeTransformer):
        def visit_Expr(self, node):
            if node.value.id == "b":
                raise ValueError("no")
            return None

    tree = ast.parse("a\nb\nc\n")
    old = list(tree.body)
    with pytest.raises(ValueError):
        Failing().visit(tree)
    assert tree.body == old


def test_transformer_replaced_generic_visit_runs_for_every_node():
    seen = []

    class Counting(FastNodeTransformer):
        def generic_visit(self, node):
            seen.append(type(node).__name__)
            return FastNodeTransformer.generic_visit(self, node)

    tree = ast.parse(SOURCES[3])
    assert Counting().visit(tree) is tree
    assert len(seen) == sum(1 for _ in ast.walk(tree))


def test_transformer_constant_reaches_visit_constant_only():
    calls = []

    class T(FastNodeTransformer):
        def visit_Constant(self, node):
            calls.append("Constant")
            return node

        def visit_Num(self, node):
            calls.append("Num")

        def visit_Str(self, node):
            calls.append("Str")

    T().visit(ast.parse("x = 1\ny = 'a'"))
    assert calls == ["Constant", "Constant"]


# --------------------------------------------------------------------------------------------
# ast_equal and ast_to_dict

def parsed(src):
    return ast.parse(src).body


EQUAL_PAIRS = [
    # same code at other positions or indentation
    (parsed("x = f(1, *a, k=2)"), parsed("\n\nx  =  f( 1 ,*a,k = 2 )"), True),
    (parsed("if c:\n    y = [i for i in z]\n")[0].body, parsed("y = [i for i in z]"), True),
    # load and store context
    (expr("x"), stmt("x = 1").targets[0], True),
    (stmt("a[1] = 2").targets[0], expr("a[1]"), True),
    # constants: values of different types are different
    (parsed("x = 1"), parsed("x = True"), False),
    (parsed("x = 1"), parsed("x = 1.0"), False),
    (parsed("d = {1: 'a'}"), parsed("d = {True: 'a'}"), False),
    (expr("1"), expr("1"), True),
    (expr("1"), expr("True"), False),
    (expr("1"), expr("1.0"), False),
    (expr("1.0"), expr("True"), False),
    (expr("0"), expr("False"), False),
    (ast.Constant(value=1), ast.Constant(value=1 + 0j), False),
    (expr("'a'"), expr("u'a'"), False),
    (expr("'a'"), expr("b'a'"), False),
    (expr("(1, 2)"), expr("(1, 2)"), True),
    (ast.Constant(value=(1, 2)), ast.Constant(value=(1, 2)), True),
    (ast.Constant(value=(1, 2)), ast.Constant(value=(True, 2)), False),
    (ast.Constant(value=frozenset({1})), ast.Constant(value=frozenset({1.0})), False),
    # other differences
    (parsed("x = 1"), parsed("x = 2"), False),
    (expr("f(a)"), expr("f(a, b)"), False),
    (expr("a + b"), expr("a - b"), False),
    (expr("a.b"), expr("a.c"), False),
    (stmt("global a, b"), stmt("global a, b"), True),
    (stmt("global a, b"), stmt("global a, c"), False),
    (stmt("global a, b"), stmt("global a"), False),
    (stmt("from . import a"), stmt("from .. import a"), False),
    (stmt("def f(): pass"), stmt("async def f(): pass"), False),
    (stmt("x = 1"), stmt("x = 1  # type: int"), True),
    # nodes, lists and sets
    (expr("x"), [expr("x")], False),
    ([], [], True),
    (parsed("a\nb"), parsed("a"), False),
    (parsed("a\nb"), parsed("b\na"), False),
    ({expr("x")}, [expr("x")], True),
]


@pytest.mark.parametrize("a, b, equal", EQUAL_PAIRS)
def test_ast_equal(a, b, equal):
    assert ast_equal(a, b) is equal
    assert ast_equal(b, a) is equal
    if not isinstance(a, set) and not isinstance(b, set):
        assert (ast_to_dict(a) == ast_to_dict(b)) is equal


@pytest.mark.parametrize("a, b", [(["a"], ["a"]), ("a", "a"), (1, 1), (None, None), ((1,), (1,))])
def test_ast_equal_needs_nodes(a, b):
    with pytest.raises(AssertionError):
        ast_equal(a, b)


def test_attributes_outside_the_fields():
    a, b = expr("x"), expr("x")
    b.stale, b.parent = True, a
    assert ast_equal(a, b)
    assert ast_to_dict(a) != ast_to_dict(b)  # stale is part of the tuple form
    del b.stale
    assert ast_to_dict(a) == ast_to_dict(b)  # parent never is


@pytest.mark.parametrize("node, keep_lines, expected", [
    (expr("x"), False, ("x", "Name")),
    (expr("x"), True, ("x", 1, 1, "Name")),
    (expr("1"), False, (1, None, "Constant")),
    (expr("u'a'"), False, ("a", "u", "Constant")),
    (expr("True"), False, (("bool", True), None, "Constant")),
    (expr("1.0"), False, (("float", 1.0), None, "Constant")),
    ([expr("a"), expr("b")], False, (("a", "Name"), ("b", "Name"))),
    (stmt("global a, b"), False, (("a", "b"), "Global")),
    (expr("a.b"), False, (("a", "Name"), "b", "Attribute")),
    (stmt("from .m import x as y"), False, ("m", (("x", "y", "alias"),), 1, "ImportFrom")),
])
def test_ast_to_dict(node, keep_lines, expected):
    before = ast.dump(node, include_attributes=True) if isinstance(node, ast.AST) else None
    result = ast_to_dict(node, keep_lines=keep_lines)
    assert result == expected
    hash(result)
    if before is not None:
        assert ast.dump(node, include_attributes=True) == before


@pytest.mark.parametrize("value", ["text", None, (1, 2), 5, 1.5])
def test_ast_to_dict_returns_other_values_unchanged(value):
    assert ast_to_dict(value) is value


def test_ast_to_dict_tuple_forms_keep_constants_apart():
    forms = {ast_to_dict(expr(src)) for src in ("1", "1.0", "True", "1j", "'1'", "b'1'")}
    assert len(forms) == 6
    # a constant tuple holding a tagged-looking value does not collide with a tagged float
    assert ast_to_dict(ast.Constant(value=1.0)) != ast_to_dict(ast.Constant(value=("float", 1.0)))


@pytest.mark.parametrize("keep_lines", [1, 0, None, "yes"])
def test_ast_to_dict_keep_lines_must_be_bool(keep_lines):
    with pytest.raises(TypeError):
        ast_to_dict(expr("x"), keep_lines)


# --------------------------------------------------------------------------------------------
# Line stamping

def test_set_tree_lines():
    tree = stmt("a = b + 1")
    cols = [(n, getattr(n, "col_offset", None), getattr(n, "end_col_offset", None)) for n in ast.walk(tree)]
    assert set_tree_lines(tree, 7) is tree
    for node in (tree, tree.targets[0], tree.value, tree.value.left, tree.value.right):
        assert (node.lineno, node.end_lineno) == (7, 7)
    assert [(n, getattr(n, "col_offset", None), getattr(n, "end_col_offset", None)) for n in ast.walk(tree)] == cols
    # Operators and contexts have no positions: the parser shares one of each between all trees.
    fresh = stmt("c = d + 2")
    assert not any(hasattr(n, "lineno") for n in (fresh.value.op, fresh.value.left.ctx, fresh.targets[0].ctx))


def test_line_number_setter_stamps_children_before_parents():
    order = []

    class Node(ast.AST):
        _fields = ("child",)

        def __setattr__(self, name, value):
            if name == "lineno":
                order.append(self.tag)
            super().__setattr__(name, value)

    inner = Node(child=None)
    inner.tag = "inner"
    outer = Node(child=inner)
    outer.tag = "outer"
    LineNumberSetter(3).visit(outer)
    assert order == ["inner", "outer"]


@pytest.mark.parametrize("line", ["7", 7.0, None])
def test_line_must_be_an_integer(line):
    with pytest.raises(TypeError):
        set_tree_lines(stmt("x"), line)
    with pytest.raises(TypeError):
        set_node_lines(stmt("x"), line)


def test_set_node_lines():
    node = stmt("x")
    assert set_node_lines(node, line=4) is None
    assert (node.lineno, node.end_lineno, node.col_offset) == (4, 4, 0)
    with pytest.raises(AttributeError):
        set_node_lines(object(), 1)
