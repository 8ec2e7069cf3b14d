"""Syntax-tree helpers of the core library: parsing, names, constants, finders, line ranges,
and evaluation/execution of nodes in a live module's namespace."""
# The future import is deliberate: code compiled by the helpers must not inherit it from here.
from __future__ import annotations

import ast
import importlib
import pickle
import sys
import types
from pathlib import Path

import pytest

ast_utils = importlib.import_module("tessaly.vexil.utils.ast_utils")
debugger_tracing = importlib.import_module("tessaly.vexil.utils.debugger_tracing")


def expr(text: str) -> ast.expr:
    return ast.parse(text, mode="eval").body


def stmt(text: str) -> ast.stmt:
    return ast.parse(text).body[0]


@pytest.fixture
def live_module(tmp_path, monkeypatch):
    """A real module imported from a file, whose namespace the helpers work in."""
    path = tmp_path / "livemod.py"
    path.write_text("VALUE = 21\n\ndef double(x):\n    return x * 2\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("livemod")
    yield module
    sys.modules.pop("livemod", None)


@pytest.fixture
def traced_with_debugger(monkeypatch):
    """A debugger-like holder whose original setter is the interpreter's settrace, and a tracer
    on the calling thread that records the functions it sees called."""
    monkeypatch.setattr(debugger_tracing, "TracingFunctionHolder",
                        types.SimpleNamespace(_original_tracing=sys.settrace))
    calls = []

    def tracer(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)
        return None

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        yield tracer, calls
    finally:
        sys.settrace(previous)


# --- parsing ---------------------------------------------------------------------------------

def test_parse_source_text_and_bytes_with_path():
    tree = ast_utils.parse_source("x = 1")
    assert isinstance(tree, ast.Module)
    assert [type(s) for s in tree.body] == [ast.Assign]
    same = ast_utils.parse_source(b"x = 1", Path("/some/where/mod.py"))
    assert ast.dump(same) == ast.dump(tree)
    with pytest.raises(SyntaxError) as info:
        ast_utils.parse_source(b"x = (", Path("/some/where/mod.py"))
    assert info.value.filename == "/some/where/mod.py"


@pytest.mark.parametrize("source, mode, error", [
    ("1 +", "eval", SyntaxError),
    ("def f(:\n", "exec", SyntaxError),
    ("x = 1\0", "exec", (ValueError, SyntaxError)),
    (42, "exec", TypeError),
])
def test_parse_source_errors_pass_through(source, mode, error):
    with pytest.raises(error):
        ast_utils.parse_source(source, "<test>", mode)


def test_parse_source_eval_mode_and_body_of():
    assert isinstance(ast_utils.parse_source("a + 1", mode="eval"), ast.Expression)
    assert ast_utils.body_of("") == []
    body = ast_utils.body_of("import os\nx = 1\n")
    assert [type(s) for s in body] == [ast.Import, ast.Assign]


# --- names and constants ---------------------------------------------------------------------

@pytest.mark.parametrize("source, name", [
    ("a.b", "a.b"),
    ("a.b.c", "a.b.c"),
    ("pkg.mod.Class.attr", "pkg.mod.Class.attr"),
])
def test_dotted_attribute_name(source, name):
    assert ast_utils.dotted_attribute_name(expr(source)) == name
    assert ast_utils.attribute_chain_name(expr(source)) == name


@pytest.mark.parametrize("source", ["f().x", "a[0].x", "'s'.x", "f().a.b", "(a or b).x"])
def test_dotted_attribute_name_of_unsupported_chain(source):
    with pytest.raises(ast_utils.UnsupportedNodeError) as info:
        ast_utils.dotted_attribute_name(expr(source))
    assert info.value.args == ()
    assert ast_utils.UnexpectedNodeError is ast_utils.UnsupportedNodeError
    assert issubclass(ast_utils.UnsupportedNodeError, Exception)
    assert not issubclass(ast_utils.UnsupportedNodeError, (RuntimeError, ValueError, TypeError))


@pytest.mark.parametrize("source, text", [
    ("'hi'", '"hi"'),
    ("'say \"x\"'", '"say "x""'),
    ("'{x}\\n'", '"{x}\n"'),
    ("'\\udcff'", '"\udcff"'),
    ("5", "5"),
    ("2.5", "2.5"),
    ("b'ab'", 'b"ab"'),
    ("b'\\xe9'", 'b"\u00e9"'),
    ("None", "None"),
    ("True", "True"),
    ("...", "Ellipsis"),
])
def test_constant_text(source, text):
    node = expr(source)
    assert ast_utils.is_constant_node(node)
    assert ast_utils.constant_text(node) == text
    assert ast_utils.node_kind_name(node) == "Constant"


@pytest.mark.parametrize("source", ["x", "-1", "(1, 2)", "f'{x}'"])
def test_constant_text_of_non_constant(source):
    node = expr(source)
    assert not ast_utils.is_constant_node(node)
    with pytest.raises(RuntimeError, match="^Not a Constant$"):
        ast_utils.constant_text(node)
    assert ast_utils.node_kind_name(node) == type(node).__name__


def test_constant_subclass_does_not_count():
    class MyConstant(ast.Constant):
        pass

    node = MyConstant(value=1)
    assert not ast_utils.is_constant_node(node)
    assert ast_utils.node_kind_name(node) == "MyConstant"


@pytest.mark.parametrize("source, expected", [
    ('"""Docstring."""\nx = 1\n', True),
    ("'single'\n", True),
    ('x = "text"\n', False),
    ("b'bytes'\n", False),
    ("42\n", False),
    ("f'{x}'\n", False),
    ("import os\n", False),
])
def test_is_string_expression(source, expected):
    first = ast.parse(source).body[0]
    assert ast_utils.is_string_expression(first) is expected
    assert ast_utils.is_docstring(first) is expected


# --- finders ---------------------------------------------------------------------------------

@pytest.mark.parametrize("source, found", [
    ("def f():\n    return 1\n    yield 2\n", ast.Yield),
    ("def f():\n    yield 1\n    return 2\n", ast.Return),
    ("def f():\n    return (yield 1)\n", ast.Return),
    # Only the function's own scope counts: a nested function, lambda or class has its own.
    ("def f():\n    def g():\n        return 1\n    x = 1\n", type(None)),
    ("def f():\n    def g():\n        yield 1\n    return g\n", ast.Return),
    ("def f():\n    g = lambda: (yield)\n    class C:\n        def m(self):\n            return 1\n", type(None)),
    ("async def f():\n    async def g():\n        yield 1\n    await g()\n", type(None)),
    ("@deco(lambda: (yield))\ndef f(x=(yield)):\n    pass\n", type(None)),
    ("def f():\n    yield from g()\n    await h()\n", type(None)),
    ("x = 1\n", type(None)),
])
def test_find_return_or_yield(source, found):
    assert type(ast_utils.find_return_or_yield(stmt(source))) is found


def test_find_return_or_yield_keeps_the_last_one():
    fn = stmt("def f(a):\n    if a:\n        return 1\n    return 2\n")
    found = ast_utils.find_return_or_yield(fn)
    assert isinstance(found, ast.Return) and found.lineno == 4


def test_return_yield_finder_never_dispatches_by_node_kind():
    class Finder(ast_utils.ReturnYieldFinder):
        def visit_Return(self, node):  # would hide the return if dispatch happened
            raise AssertionError("dispatched")

    finder = Finder()
    assert finder.found is None
    finder.visit(stmt("def f():\n    return 1\n"))
    assert isinstance(finder.found, ast.Return)


@pytest.mark.parametrize("source, expected", [
    ("f(x)", True),
    ("a + b", False),
    ("[x() for x in xs]", True),
    ("lambda: g()", True),
    ("a.b[c]", False),
])
def test_contains_call(source, expected):
    assert ast_utils.contains_call(expr(source)) is expected


@pytest.mark.parametrize("source, expected", [
    ("@decorate(1)\ndef f():\n    pass\n", True),
    ("@decorate\ndef f():\n    pass\n", False),
    ("def f(x=make()):\n    pass\n", True),
    ("def f():\n    def g():\n        return h()\n", True),
    ("def f(x):\n    return x + 1\n", False),
])
def test_contains_call_in_statements(source, expected):
    assert ast_utils.contains_call(stmt(source)) is expected


def test_call_finder_stops_at_the_first_call():
    class Counting(ast_utils.CallFinder):
        def __init__(self):
            super().__init__()
            self.calls = []

        def visit_Call(self, node):
            self.calls.append(node)
            super().visit_Call(node)

    finder = Counting()
    assert finder.found is False
    finder.visit(ast.parse("a = f(g(1))\nb = h(2)\n"))
    assert finder.found is True
    assert [c.func.id for c in finder.calls] == ["f"]


def test_finder_classes_are_node_visitors_and_picklable():
    for cls in (ast_utils.ReturnYieldFinder, ast_utils.CallFinder):
        assert issubclass(cls, ast.NodeVisitor)
        assert cls.__module__ == "tessaly.vexil.utils.ast_utils"
    error = pickle.loads(pickle.dumps(ast_utils.UnsupportedNodeError()))
    assert type(error) is ast_utils.UnsupportedNodeError


# --- lines -----------------------------------------------------------------------------------

def test_line_range_visitor():
    tree = ast.parse("x = 1\n\ny = (\n    2)\n")
    assert ast_utils.line_range_visitor(tree) == 4
    assert ast_utils.line_range_visitor(tree.body[0]) == 1
    assert ast_utils.line_range_visitor(ast.parse("")) == 1
    args = stmt("def f(a,\n      b,\n      c): pass\n").args  # a node without positions
    assert not hasattr(args, "lineno")
    assert ast_utils.line_range_visitor(args) == 3


def test_line_range_visitor_of_nodes_without_positions():
    module = ast.Module(body=[ast.Expr(value=ast.Name(id="x", ctx=ast.Load()))], type_ignores=[])
    assert ast_utils.line_range_visitor(module) == 1


@pytest.mark.parametrize("line, expected", [(1, False), (2, True), (3, True), (4, True), (5, False)])
def test_line_in_node(line, expected):
    node = ast.parse("\ndef f():\n    x = 1\n    return x\ny = 2\n").body[0]
    assert ast_utils.line_in_node(line, node) is expected
    assert ast_utils.spans_line(line, node) is expected


def test_line_in_node_without_lineno():
    assert ast_utils.line_in_node(1, ast.parse("x = 1")) is False


def test_shift_node_lines():
    tree = ast.parse("def f():\n    return (1 +\n            2)\n")
    before = ast.dump(tree, include_attributes=True)
    assert ast_utils.shift_node_lines(tree, 0) is tree
    shifted = ast_utils.shift_node_lines(tree, 3)
    assert shifted is not tree
    assert ast.dump(tree, include_attributes=True) == before
    old = [(n.lineno, n.end_lineno, n.col_offset) for n in ast.walk(tree) if hasattr(n, "lineno")]
    new = [(n.lineno, n.end_lineno, n.col_offset) for n in ast.walk(shifted) if hasattr(n, "lineno")]
    assert new == [(a + 3, b + 3, c) for a, b, c in old]
    back = ast_utils.shift_node_lines(shifted, -3)
    assert ast.dump(back, include_attributes=True) == before


def test_shift_node_lines_leaves_unset_positions_alone():
    node = ast.Expr(value=ast.Name(id="x", ctx=ast.Load()), lineno=2, col_offset=0)
    shifted = ast_utils.shift_node_lines(node, 5)
    assert shifted.lineno == 7 and shifted.end_lineno is None
    assert not hasattr(shifted.value, "lineno")


@pytest.mark.parametrize("source, line", [
    ("def f():\n    '''doc'''\n    x = 1\n", 2),
    ("def f(): return 1\n", 1),
    ("async def f(\n    a,\n):\n    await a\n", 4),
])
def test_first_body_line(source, line):
    assert ast_utils.first_body_line(stmt(source)) == line


def test_first_body_line_of_empty_body():
    fn = stmt("\n\ndef f():\n    pass\n")
    fn.body = []
    assert ast_utils.first_body_line(fn) == 4


@pytest.mark.parametrize("source, expected", [
    ("from os import *", True),
    ("from os import path", False),
    ("from os import path, sep", False),
    ("import os", False),
    ("x = '*'", False),
])
def test_is_star_import(source, expected):
    assert ast_utils.is_star_import(stmt(source)) is expected


def test_module_type_names():
    assert ast_utils.FUNCTION_DEF_TYPES == (ast.FunctionDef, ast.AsyncFunctionDef)
    assert isinstance(stmt("async def f(): pass"), ast_utils.FUNCTION_DEF_TYPES)
    assert not isinstance(stmt("class C: pass"), ast_utils.FUNCTION_DEF_TYPES)
    assert ast_utils.__TESSALY__ is True


# --- evaluation and execution in a live namespace --------------------------------------------

def test_eval_node_in_live_module(live_module):
    namespace = vars(live_module)
    value = ast_utils.eval_node(expr("double(VALUE)"), Path(live_module.__file__), namespace, dict(namespace))
    assert value == 42
    value = ast_utils.eval_node(ast_node=expr("VALUE + 1"), path=live_module.__file__,
                                globals=namespace, locals={"VALUE": 1})
    assert value == 2


def test_eval_node_fills_missing_positions():
    node = ast.BinOp(left=ast.Constant(value=40), op=ast.Add(), right=ast.Constant(value=2))
    assert ast_utils.eval_node(node, "<test>", {}, {}) == 42
    assert (node.lineno, node.col_offset) == (1, 0)


def test_eval_node_errors_name_the_path(tmp_path):
    path = tmp_path / "mod.py"
    with pytest.raises(ZeroDivisionError) as info:
        ast_utils.eval_node(expr("1 / 0"), path, {}, {})
    assert info.traceback[-1].frame.code.raw.co_filename == str(path)


def test_exec_module_source_in_live_module(live_module):
    namespace = vars(live_module)
    local = dict(namespace)
    node = stmt("def triple():\n    return VALUE * 3\n")
    code = ast_utils.exec_module_source(ast_node=node, path=Path(live_module.__file__), globals=namespace,
                                        locals=local, future_annotations=False)
    assert isinstance(code, types.CodeType)
    assert code.co_filename == live_module.__file__
    triple = local["triple"]
    assert "triple" not in namespace
    assert triple.__globals__ is namespace
    live_module.VALUE = 5
    assert triple() == 15


def test_exec_module_source_without_bindings_returns_code():
    code = ast_utils.exec_module_source(stmt("pass"), "<test>", {}, {})
    assert isinstance(code, types.CodeType)


FUTURE_ANNOTATIONS_FLAG = 0x1000000


@pytest.mark.parametrize("future", [False, True])
def test_exec_module_source_future_annotations(future):
    namespace = {"__name__": "m"}
    node = stmt("def f(x: int) -> Undefined:\n    return x\n")
    if future:
        code = ast_utils.exec_module_source(node, "<test>", namespace, namespace, future_annotations=True)
        assert namespace["f"].__annotations__ == {"x": "int", "return": "Undefined"}
        assert code.co_flags & FUTURE_ANNOTATIONS_FLAG
    else:
        # Evaluated at definition time, although this test module has the future import.
        with pytest.raises(NameError, match="Undefined"):
            ast_utils.exec_module_source(node, "<test>", namespace, namespace)
        node = stmt("def f(x: int):\n    return x\n")
        code = ast_utils.exec_module_source(node, "<test>", namespace, namespace)
        assert namespace["f"].__annotations__ == {"x": int}
        assert not code.co_flags & FUTURE_ANNOTATIONS_FLAG


def test_exec_module_source_needs_positions():
    node = ast.Expr(value=ast.Constant(value=1))
    with pytest.raises(TypeError):
        ast_utils.exec_module_source(node, "<test>", {}, {})


def test_eval_and_exec_run_untraced(traced_with_debugger):
    tracer, calls = traced_with_debugger
    namespace = {}
    exec("def hidden():\n    return 7\n", namespace)
    assert ast_utils.eval_node(expr("hidden()"), "<test>", namespace, {}) == 7
    ast_utils.exec_module_source(stmt("y = hidden()"), "<test>", namespace, namespace)
    assert namespace["y"] == 7
    assert "hidden" not in calls
    assert sys.gettrace() is tracer
    hidden = namespace["hidden"]
    hidden()
    assert "hidden" in calls


def test_eval_restores_tracing_on_error(traced_with_debugger):
    tracer, _ = traced_with_debugger
    with pytest.raises(ZeroDivisionError):
        ast_utils.eval_node(expr("1 / 0"), "<test>", {}, {})
    assert sys.gettrace() is tracer
    with pytest.raises(KeyError):
        ast_utils.exec_module_source(stmt("{}['missing']"), "<test>", {}, {})
    assert sys.gettrace() is tracer


# --- decorators ------------------------------------------------------------------------------

def tag(label):
    def decorate(obj):
        return (label, obj)
    return decorate


@pytest.mark.parametrize("text, expected", [
    ("@tag('outer')\n@tag('inner')\n", ("outer", ("inner", "obj"))),
    ("    @tag('a')\n    @wrap\n", ("a", ("wrapped", "obj"))),
    ("@wrap\n", ("wrapped", "obj")),
    ("", "obj"),
    ("# no decorators here\n", "obj"),
])
def test_apply_decorator_source(text, expected):
    globals_ = {"tag": tag}
    locals_ = {"wrap": tag("wrapped"), "__obj__": "stale"}
    assert ast_utils.apply_decorator_source(text, "obj", globals_, locals_) == expected
    assert locals_["__obj__"] == "stale"


def test_apply_decorator_source_errors_pass_through():
    with pytest.raises(NameError):
        ast_utils.apply_decorator_source("@missing\n", "obj", {}, {})
