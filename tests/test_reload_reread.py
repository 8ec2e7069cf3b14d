"""A reload's fresh read of a changed file keeps the running model's statements where the text
around them did not change, and parses only the lines between. For every edit it must give
exactly what a whole parse gives: the same tree (positions included), the same source model,
the same code, the same error. Each case loads `old`, writes `new`, and reads the file both
ways; `keeps` says whether the read on the previous model may keep any statement (an edit that
could change how kept text reads must take the whole parse).
"""
from __future__ import annotations

import ast
import textwrap
import types

import pytest

from live_reload import program  # noqa: F401  (the fixture)

COMMON = textwrap.dedent('''\
    import os
    from collections import OrderedDict


    class Widget:
        size = 1

        def __init__(self, by):
            self.by = by

        def grow(self, by):
            return super().grow(by) + self.size

        @property
        def area(self):
            return self.size ** 2


    def helper(a, b=2):
        values = [a, b, 3]
        return sum(values)


    SETTINGS = {'name': 'w', 'size': 1, 'nested': {'deep': 2}}
    square = lambda v: v * v


    class Other(Widget):
        def __init__(self, by):
            super().__init__(by)
    ''')


def edit(text: str, old: str, new: str) -> str:
    assert text.count(old) == 1, old
    return text.replace(old, new)


CASES = [
    # id, old text, new text, whether statements may be kept
    ("the same text", COMMON, COMMON, True),
    ("one function's body", COMMON, edit(COMMON, "return sum(values)", "return sum(values) + 1"), True),
    ("a line added to a function", COMMON, edit(COMMON, "    return sum(values)\n", "    b += 1\n    return sum(values)\n"), True),
    ("a line removed", COMMON, edit(COMMON, "    values = [a, b, 3]\n", ""), True),
    ("a method's body", COMMON, edit(COMMON, "return self.size ** 2", "return self.size ** 3"), True),
    ("an __init__ the tracker rewrites", COMMON, edit(COMMON, "self.by = by", "self.by = by * 2"), True),
    ("the first line", COMMON, edit(COMMON, "import os\n", "import sys\n"), True),
    ("the last line", COMMON, edit(COMMON, "        super().__init__(by)\n", "        super().__init__(by + 1)\n"), True),
    ("a dictionary's item", COMMON, edit(COMMON, "'deep': 2", "'deep': 3"), True),
    ("a lambda", COMMON, edit(COMMON, "v * v", "v * v * v"), True),
    ("a statement added at the end", COMMON, COMMON + "extra = 1\n", True),
    ("the end without its line break", COMMON, COMMON.rstrip("\n"), True),
    ("a function removed", COMMON, edit(COMMON, "def helper(a, b=2):\n    values = [a, b, 3]\n    return sum(values)\n", ""), True),
    ("a statement sharing the edited line", "a = 1; b = 2\nc = 3\n", "a = 1; b = 5\nc = 3\n", True),
    ("a decorator put on a kept definition", COMMON, edit(COMMON, "\n\ndef helper", "\n@staticmethod\ndef helper"), False),
    ("a decorator taken off", edit(COMMON, "\n\ndef helper", "\n@staticmethod\ndef helper"), COMMON, True),
    ("an else given to the statement before", "z = 0\nif z:\n    x = 1\n\ny = 2\n", "z = 0\nif z:\n    x = 1\nelse:\n    x = 2\ny = 2\n", True),
    ("a triple-quoted string opened before kept text", 'def a():\n    return 1\n\ns = "x"  # """\n',
     'def a():\n    return """1\n\ns = "x"  # """\n', False),
    ("a bracket opened before kept text", "def a():\n    return 1\n\nb = 2\n",
     "def a():\n    return (1\n\nb = 2\n", False),
    ("a line continued into kept text", "def a():\n    return 1\nb = 2\n", "def a():\n    return 1 \\\nb = 2\n", False),
    ("a continuation onto an empty line", "def a():\n    return 1\n\nb = 2\n", "def a():\n    return 1 \\\n\nb = 2\n", True),
    ("a block left open before kept text", "x = 1\ny = 2\n", "if x:\ny = 2\n", False),
    ("a kept statement indented by the edit", "def a():\n    pass\nb = 2\n", "def a():\n    pass\n    b = 2\n", False),
    ("a future import put first", "\nx: int = 1\n\ndef f(a: int) -> str: pass\n",
     "from __future__ import annotations\nx: int = 1\n\ndef f(a: int) -> str: pass\n", True),
    ("a future import after other statements", "x = 1\n\ny = 2\n", "x = 1\nfrom __future__ import annotations\ny = 2\n", True),
    ("a grammar-changing future import", "\nx = 1 != 2\n", "from __future__ import barry_as_FLUFL\nx = 1 != 2\n", False),
    ("typing's NamedTuple imported under a name", "NT = tuple\n\nclass P(NT):\n    def m(self):\n        return 1\n",
     "from typing import NamedTuple as NT\n\nclass P(NT):\n    def m(self):\n        return 1\n", False),
    ("typing's NamedTuple import taken away", "from typing import NamedTuple as NT\n\nclass P(NT):\n    def m(self):\n        return 1\n",
     "NT = tuple\n\nclass P(NT):\n    def m(self):\n        return 1\n", False),
    ("an option comment added", COMMON, edit(COMMON, "return sum(values)", "return sum(values)  # tessaly: no_reload"), False),
    ("an option region opened", "def a():\n    return 1\n\nb = 2\n", "def a():\n    return 1\n# tessaly begin: no_reload\nb = 2\n", False),
    ("a form feed between sections", "x = 1\n\x0c\ny = 2\nz = 3\n", "x = 5\n\x0c\ny = 2\nz = 3\n", False),
    ("a form feed taken away", "x = 1\n\x0c\ny = 2\nz = 3\n", "x = 1\n\n\ny = 2\nz = 3\n", False),
    ("text that no longer parses", COMMON, edit(COMMON, "return sum(values)", "return sum(values"), False),
    ("an indentation error", COMMON, edit(COMMON, "    return sum(values)", "      return sum(values)"), False),
    ("a tab in an unchanged block", "def a():\n\tx = 1\n\treturn x\n\nb = 2\n", "def a():\n\tx = 1\n\treturn x + 1\n\nb = 2\n", True),
    ("a comment between statements", COMMON, edit(COMMON, "\n\ndef helper", "\n# helps\ndef helper"), True),
    ("a decorator call over several lines", "import functools\n\n@functools.lru_cache(\n    maxsize=None,\n)\ndef f():\n    return 1\n\nx = 1\n",
     "import functools\n\n@functools.lru_cache(\n    maxsize=None,\n)\ndef f():\n    return 2\n\nx = 1\n", True),
    ("an async definition", "async def f():\n    return 1\n\nasync def g():\n    return 2\n",
     "async def f():\n    return 1\n\nasync def g():\n    return 3\n", True),
    ("a class after a NamedTuple alias", "from typing import NamedTuple as NT\n\nclass P(NT):\n    x: int\n    def m(self):\n        return 1\n\nclass Q:\n    def m(self):\n        return 1\n",
     "from typing import NamedTuple as NT\n\nclass P(NT):\n    x: int\n    def m(self):\n        return 1\n\nclass Q:\n    def m(self):\n        return 2\n", True),
    ("everything taken away", COMMON, "", False),
    ("only a comment left", COMMON, "# nothing\n", False),
    ("a main block at the end", "def f():\n    return 1\n\nif __name__ == '__main__':\n    f()\n",
     "def f():\n    return 2\n\nif __name__ == '__main__':\n    f()\n", True),
    ("a name bound twice", "def f():\n    return 1\n\n\ndef f():\n    return 2\n", "def f():\n    return 1\n\n\ndef f():\n    return 3\n", True),
]


def code_shape(code):
    consts = tuple(code_shape(c) if isinstance(c, types.CodeType) else (type(c).__name__, repr(c)) for c in code.co_consts)
    return (code.co_name, code.co_qualname, code.co_code, code.co_names, code.co_varnames, code.co_freevars,
            code.co_cellvars, code.co_firstlineno, code.co_linetable, code.co_exceptiontable, consts)


def compiled(tree, path):
    try:
        return code_shape(compile(tree, path, "exec"))
    except SyntaxError as e:
        return ("SyntaxError", str(e), e.lineno)


def node_text(node):
    return ast.dump(node, include_attributes=True) if isinstance(node, ast.AST) else repr(node)


def symbol_shape(symbol):
    node = symbol.source_node
    shape = [type(symbol).__name__, str(symbol.key), str(symbol.trace), getattr(symbol, "kind", None),
             getattr(symbol, "accessor", None), type(node).__name__, node.start_line, node.end_line,
             sorted(map(repr, node.options)), node_text(node.node), len(symbol.linked)]
    for field in ("arg_names", "kwonly_arg_names", "kwarg_name", "name", "source_text", "body_text"):
        shape.append(getattr(node, field, None))
    children = getattr(symbol, "children", None) or {}
    shape.append([(str(key), symbol_shape(child)) for key, child in children.items()])
    return shape


def model_shape(model):
    groups = sorted((repr(key), sorted(map(repr, options))) for key, options in model.option_groups.groups.items())
    return [symbol_shape(model), sorted(map(str, model.exports)), model.all_declared, model.source_hash,
            sorted((str(k), sorted(map(str, v))) for k, v in model.variable_imports.items()),
            sorted((str(k), repr(v)) for k, v in model.from_imports.items()), groups, model.source_node.lines]


def read(prog, name, previous):
    """The file's fresh model as a reload reads it, on `previous` or parsed whole; or the error."""
    from tessaly.fast.module_processor import StandaloneFastModule
    from tessaly.vexil.errors import UserCodeError

    fast = StandaloneFastModule(prog.path(name), name)
    if previous is not None:
        fast.previous_model = previous
    try:
        fast.process()
        fast.analyse(save=False)
    except (Exception, UserCodeError) as e:  # the error is what is compared
        cause = e.__cause__ or e.__context__ or e
        return None, (type(e).__name__, type(cause).__name__, str(cause), getattr(cause, "lineno", None))
    return fast, None


def kept_any(previous, fast):
    before = {id(stmt) for stmt in previous.source_node.node.body}
    return any(id(stmt) in before for stmt in fast.tree.body)


@pytest.mark.parametrize("old, new, keeps", [pytest.param(*case[1:], id=case[0]) for case in CASES])
def test_read_on_the_previous_model_is_the_whole_parse(program, old, new, keeps):  # noqa: F811
    name = "reread_case"
    program.load(name, old)
    previous = program.model(name)
    previous_tree = node_text(previous.source_node.node)
    program.edit(name, new)
    on_previous, error_on_previous = read(program, name, previous)
    whole, error_whole = read(program, name, None)
    assert error_on_previous == error_whole
    if whole is None:
        return
    assert (on_previous.tree is not None) and kept_any(previous, on_previous) == keeps
    assert not kept_any(previous, whole)
    assert node_text(on_previous.tree) == node_text(whole.tree)
    assert model_shape(on_previous.source_module) == model_shape(whole.source_module)
    assert on_previous.option_errors == whole.option_errors
    path = str(program.path(name))
    assert compiled(on_previous.tree, path) == compiled(whole.tree, path)
    # The running model is left as it was.
    assert program.model(name) is previous and node_text(previous.source_node.node) == previous_tree


def test_a_chain_of_reloads_keeps_reading_on_the_last_model(program):  # noqa: F811
    """Each reload's model is the next one's previous: the statements kept stay the first load's,
    and the program sees every edit."""
    from tessaly.vexil.symbols.reload_run import ModuleUpdateAction  # noqa: F401  (the reload road is loaded)

    name = "reread_chain"
    module = program.load(name, COMMON)
    first = program.model(name).source_node.node.body
    for n in range(3):
        program.save(name, edit(COMMON, "return sum(values)", f"return sum(values) + {n}"))
        assert module.helper(1) == 6 + n
        model = program.model(name)
        assert model.source_node.node.body[0] is first[0]
        assert model.source_node.node.body[-1] is first[-1]
    assert module.Other(2).by == 2 and module.Widget(1).area == 1


# Lines that can change how the text after them reads: strings, brackets and blocks left open,
# continuations, decorators, statements that continue the one before, options, typing's names.
RISKY_LINES = ['"""', "'''x", "x = (", ")", "x = 1 \\", "else:", "    else:", "@staticmethod", "def g():",
               "    y = 2", "class C:", "# tessaly: no_reload", "from typing import NamedTuple as Widget",
               "", "  ", "x = 1; y = 2", "try:", "finally:", "    pass", "\\"]


def test_every_risky_line_anywhere_reads_as_the_whole_parse(program):  # noqa: F811
    """Each risky line put in place of, and before, every line of a module: the read on the
    previous model gives what the whole parse gives, or the same error."""
    name = "reread_lines"
    program.load(name, COMMON)
    previous = program.model(name)
    lines = COMMON.splitlines(keepends=True)
    path = str(program.path(name))
    parsed = kept = 0
    for at in range(len(lines) + 1):
        for risky in RISKY_LINES:
            for replace in (True, False):
                if replace and at == len(lines):
                    continue
                new = lines[:at] + [risky + "\n"] + lines[at + 1 if replace else at:]
                program.edit(name, "".join(new))
                on_previous, error_on_previous = read(program, name, previous)
                whole, error_whole = read(program, name, None)
                where = (at, risky, replace)
                assert error_on_previous == error_whole, where
                if whole is None:
                    continue
                parsed += 1
                kept += kept_any(previous, on_previous)
                assert node_text(on_previous.tree) == node_text(whole.tree), where
                assert model_shape(on_previous.source_module) == model_shape(whole.source_module), where
                assert compiled(on_previous.tree, path) == compiled(whole.tree, path), where
    # The road on the previous model was taken, not only its fall-back.
    assert kept * 2 >= parsed > 0, (kept, parsed)
