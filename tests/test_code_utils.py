"""Code-object helpers: nested code walk, live functions of a code object, compiling and
executing with the stderr proxy and untraced, line tables and code lookup by dotted path."""
import importlib
import sys
import types
from pathlib import Path

import pytest

code_utils = importlib.import_module("tessaly.vexil.utils.code_utils")
debugger_tracing = importlib.import_module("tessaly.vexil.utils.debugger_tracing")

MODULE_SOURCE = """\
class C:
    def method(self):
        return [x for x in range(3)]

def factory():
    def inner():
        return 1
    return inner

def f():
    return lambda: 2
"""


@pytest.fixture
def module_code():
    return compile(MODULE_SOURCE, "<mod>", "exec")


@pytest.fixture
def live_module(tmp_path, monkeypatch):
    path = tmp_path / "codemod.py"
    path.write_text(MODULE_SOURCE)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("codemod")
    yield module
    sys.modules.pop("codemod", None)


@pytest.fixture
def holder_with_tracing(monkeypatch):
    monkeypatch.setattr(debugger_tracing, "TracingFunctionHolder",
                        types.SimpleNamespace(_original_tracing=sys.settrace))
    seen = []

    def tracer(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code.co_name)

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        yield tracer, seen
    finally:
        sys.settrace(previous)


def test_nested_code_children_before_parents(module_code):
    names = [c.co_name for c in code_utils.nested_code(module_code)]
    assert names == ["<listcomp>", "method", "C", "inner", "factory", "<lambda>", "f", "<module>"]


def test_nested_code_is_lazy_and_yields_each_once(module_code):
    walk = code_utils.nested_code(module_code)
    assert iter(walk) is walk
    first = next(walk)
    assert first.co_name == "<listcomp>"
    rest = list(walk)
    assert rest[-1] is module_code
    assert len({id(c) for c in [first, *rest]}) == len(rest) + 1
    leaf = compile("x = 1", "<leaf>", "exec")
    assert list(code_utils.nested_code(leaf)) == [leaf]


def test_functions_using_code_finds_every_closure(live_module):
    first, second = live_module.factory(), live_module.factory()
    code = first.__code__
    assert code is second.__code__
    namespace = vars(live_module)
    assert code_utils.functions_using_code(code, namespace) == {first, second}
    assert code_utils.functions_using_code(code, vars(types)) == set()
    # A function made from the same code over other globals is not one of the module's.
    stranger = types.FunctionType(code, {}, "inner", None, first.__closure__)
    assert stranger not in code_utils.functions_using_code(code, namespace)
    assert code_utils.functions_using_code(live_module.f.__code__, namespace) == {live_module.f}


@pytest.mark.parametrize("filename", [Path("/x/y/mod.py"), "/x/y/mod.py"])
def test_compile_untraced_file_name(filename):
    code = code_utils.compile_untraced("x = 1\n", filename)
    assert isinstance(code, types.CodeType)
    assert code.co_filename == "/x/y/mod.py"
    assert code_utils.compile_untraced(b"1 + 1", filename, "eval").co_filename == "/x/y/mod.py"


def test_compile_untraced_accepts_a_tree():
    import ast
    tree = ast.parse("value = 6 * 7")
    namespace = {}
    exec(code_utils.compile_untraced(tree, "<tree>"), namespace)
    assert namespace["value"] == 42


def test_compile_untraced_puts_stderr_back():
    before = sys.stderr
    code_utils.compile_untraced("x = 1", "<ok>")
    assert sys.stderr is before
    with pytest.raises(SyntaxError) as info:
        code_utils.compile_untraced("x = (", Path("/bad/mod.py"))
    assert info.value.filename == "/bad/mod.py"
    assert sys.stderr is before


def test_compile_untraced_compiles_with_the_stderr_proxy_in_place(monkeypatch):
    import builtins
    misc = importlib.import_module("tessaly.vexil.utils.misc")
    seen = []
    real_compile = builtins.compile

    def recording(*args, **kwargs):
        seen.append(sys.stderr)
        return real_compile(*args, **kwargs)

    monkeypatch.setattr(builtins, "compile", recording)
    before = sys.stderr
    code_utils.compile_untraced("x = 1", "<ok>")
    with pytest.raises(SyntaxError):
        code_utils.compile_untraced("x = (", "<bad>")
    assert len(seen) == 2
    assert all(isinstance(stream, misc.StderrProxy) for stream in seen)
    assert sys.stderr is before


def test_compile_untraced_does_not_inherit_future_flags():
    # This module has no future import, but a caller's flags must not leak either way.
    code = code_utils.compile_untraced("def f(x: int): pass", "<f>")
    namespace = {}
    exec(code, namespace)
    assert namespace["f"].__annotations__ == {"x": int}


def test_exec_untraced_runs_untraced(holder_with_tracing):
    tracer, seen = holder_with_tracing
    namespace = {}
    exec("def quiet():\n    return 3\n", namespace)
    before = sys.stderr
    assert code_utils.exec_untraced("result = quiet()", namespace) is None
    assert namespace["result"] == 3
    assert "quiet" not in seen
    assert sys.gettrace() is tracer
    assert sys.stderr is before


def test_exec_untraced_with_locals_and_code():
    globals_, locals_ = {"base": 2}, {}
    code_utils.exec_untraced(compile("out = base * 5", "<c>", "exec"), globals_, locals_)
    assert locals_ == {"out": 10} and "out" not in globals_


def test_exec_untraced_restores_on_error(holder_with_tracing):
    tracer, _ = holder_with_tracing
    before = sys.stderr
    with pytest.raises(LookupError, match="boom"):
        code_utils.exec_untraced("raise LookupError('boom')", {})
    assert sys.gettrace() is tracer
    assert sys.stderr is before


@pytest.mark.parametrize("data, pairs", [
    (b"", []),
    (b"\x01\x02", [(1, 2)]),
    (b"\x01\x02\x03\x04", [(1, 2), (3, 4)]),
])
def test_byte_pairs(data, pairs):
    assert list(code_utils.byte_pairs(data)) == pairs


def test_byte_pairs_odd_length_fails_at_the_last_byte():
    walk = code_utils.byte_pairs(b"\x01\x02\x03")  # lazy: nothing fails yet
    assert next(walk) == (1, 2)
    with pytest.raises(IndexError):
        next(walk)


def test_line_table_helpers(module_code):
    assert code_utils.line_table(module_code) == module_code.co_linetable
    assert code_utils.line_table_fields(b"\x01\x02") == {"co_linetable": b"\x01\x02"}
    assert "co_firstlineno" in code_utils.CodeFields.__annotations__
    assert code_utils.CodeFields.__total__ is False


@pytest.mark.parametrize("path, name, line", [
    ("C.method", "method", 2),
    ("C.method.<listcomp>", "<listcomp>", 3),
    ("factory.inner", "inner", 6),
    ("f", "f", 10),
])
def test_code_by_path(module_code, path, name, line):
    code = code_utils.code_by_path(module_code, path)
    assert (code.co_name, code.co_firstlineno) == (name, line)


@pytest.mark.parametrize("path", ["C.missing", "missing", "", "C.", "method"])
def test_code_by_path_fails(module_code, path):
    with pytest.raises(RuntimeError, match="^Cannot get code$"):
        code_utils.code_by_path(module_code, path)
