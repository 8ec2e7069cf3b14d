"""The code index of a module: each function gets its own new code on a reload, also when its
first line holds a comprehension, a lambda or a nested function that starts on the same line;
and a function is found by the very code object asked about, never by a code object that took
the place (and the identity number) of one that died."""
from __future__ import annotations

import textwrap

import pytest

from live import Launcher, report_loop, requires_reload, save, wait_state

# Each case: the module text before and after the save ({v} is the version's number) and the
# expression whose value the program reports; every function's whole body sits on its first line.
ONE_LINERS = {
    "list comprehension": ("def f(): return [i * {v} for i in range(3)]\n", "f()"),
    "dict comprehension": ("def f(): return {{k: {v} for k in 'ab'}}\n", "f()"),
    "generator expression": ("def f(): return sum(i * {v} for i in range(3))\n", "f()"),
    "lambda": ("def f(): return (lambda: {v})()\n", "f()"),
    "two lambdas": ("def f(): return (lambda: {v})() + (lambda: 10 * {v})()\n", "f()"),
    "method": ("class K:\n    def m(self): return [c * {v} for c in 'x']\n", "K().m()"),
    "closure": ("def outer():\n    def inner(): return [j + {v} for j in range(2)]\n    return inner\nkept = outer()\n",
                "kept()"),
    "closure with lambda": ("def outer(n=1):\n    def inner(): return (lambda: n * {v})()\n    return inner\n"
                            "kept = outer()\n", "kept()"),
}


@pytest.fixture
def start(project):
    launch = Launcher(project)
    yield launch
    launch.stop_all()


@requires_reload
@pytest.mark.parametrize("case", list(ONE_LINERS))
def test_one_line_functions_get_their_own_new_code(start, project, case):
    module, expression = ONE_LINERS[case]
    app = "import time\nimport mod\n" + report_loop(f"repr(mod.{expression})", 0.05)
    live = start({"app.py": app, "mod.py": module.format(v=1)})
    wait_state(live, repr(eval_fresh(module.format(v=1), expression)))
    mark = live.mark()
    save(project.folder / "mod.py", module.format(v=2))
    wait_state(live, repr(eval_fresh(module.format(v=2), expression)), mark, timeout=30)


def eval_fresh(text: str, expression: str):
    namespace: dict = {}
    exec(textwrap.dedent(text), namespace)
    return eval(expression, namespace)


def test_code_is_found_by_its_name_on_a_shared_line_and_functions_by_identity(python):
    res = python("""
        import gc, types
        from tessaly.vexil.symbols.code_index import CodeIndex
        holder = types.SimpleNamespace(get_namespace=lambda: {}, py_obj=types.SimpleNamespace(__name__="m"))
        index = CodeIndex(holder)
        code = compile("def f(): return [i for i in range(2)]\\ng = lambda: (lambda: 1)", "m.py", "exec")
        print(index.code_for_line(1, code).co_name, index.code_for_line(1, code, "f").co_name,
              index.code_for_line(2, code, "<lambda>").co_name)
        try:
            index.code_for_line(1, code, "nope")
        except RuntimeError as e:
            print(e)

        # A function keeps answering for the code it was registered with after it was given other code.
        ns = {}
        exec(compile("def f(): return 1", "m.py", "exec"), ns)
        f = ns["f"]
        old = f.__code__
        index.add_code(function=f)
        f.__code__ = compile("def f(): return 2", "m.py", "exec").co_consts[0]
        print(index.function_for_code(old, ns) is f)

        # An entry under a code's identity number that was made for another code object (the
        # state a dead code's number handed to a new code leaves) gives no answer for it.
        ns2 = {}
        exec(compile("def h(): return 3", "m.py", "exec"), ns2)
        h = ns2["h"]
        other = compile("def d(): return 4", "m.py", "exec").co_consts[0]
        index.add_function(other, h)
        asked = compile("def d(): return 4", "m.py", "exec").co_consts[0]
        for table in (index.functions_by_code, index._code_refs):
            table[id(asked)] = table.pop(id(other))
        try:
            print(index.function_for_code(asked, ns2))
        except RuntimeError as e:
            print(e)
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["<listcomp> f <lambda>", "Could not get code for line 1", "True",
                                       "Could not retrieve fun"]
