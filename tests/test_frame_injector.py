"""The frame injector: a program whose functions and module body carry the frame guard's context,
the exception capture and the frame dispatch runs as it runs under the plain interpreter (same
output, status and traceback), and the written code is what the frame machinery relies on."""
import ast
import asyncio
import inspect
import json
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import PYTHON, REPO, engine_env, run_python
import subprocess

RUNNER = Path(__file__).with_name("injected_runner.py")


def model(path="/tmp/m.py", no_reload=()):
    return SimpleNamespace(path=Path(path), is_no_reload_at=lambda node: node.lineno in no_reload,
                           option_groups=SimpleNamespace(groups={1: 1} if no_reload else {}))


def injected(source, no_reload=()):
    from tessaly.fast.frame_injector import FrameInjector
    tree = ast.parse(textwrap.dedent(source))
    return FrameInjector(model(no_reload=no_reload)).inject(tree)


def run_both(folder, source, no_reload=""):
    app = folder / "app.py"
    app.write_text(textwrap.dedent(source))
    plain = subprocess.run([PYTHON, str(app)], cwd=folder, env=engine_env(), capture_output=True, text=True,
                           timeout=60)
    record = folder / "record.json"
    engine = subprocess.run([PYTHON, str(RUNNER), str(record), str(app), no_reload], cwd=folder, env=engine_env(),
                            capture_output=True, text=True, timeout=60)
    return plain, engine, json.loads(record.read_text())


# --- transparency: the program runs as under python ---------------------------------------------

PROGRAMS = {
    "signature": """
        def f(a, /, b, c=3, *args, d, e=5, **kwargs):
            return a, b, c, args, d, e, kwargs
        print(f(1, 2, d=4), f(1, 2, 3, 4, 5, d=6, x=7))
        def kwonly(*, k):
            return k
        print(kwonly(k=1))
    """,
    "generators": """
        def gen(n):
            for i in range(n):
                got = yield i
                if got:
                    print("sent", got, sorted(locals()))
            return "done"
        g = gen(3)
        print(next(g), g.send("x"), list(g))
        def outer():
            def inner():
                yield 1
            return list(inner())
        print(outer(), inspect.isgeneratorfunction(outer))
        def delegate():
            result = yield from gen(2)
            print("result", result)
        print(list(delegate()))
        d = delegate()
        print(next(d), d.send("y"))
        d.close()
        def guarded():
            try:
                yield 1
            except KeyError as e:
                yield f"caught {e}"
            finally:
                print("left guarded")
        def over(make):
            try:
                yield from make()
            except ValueError:
                yield "caught at the delegation"
        o = over(guarded)
        print(next(o), o.throw(KeyError("k")))
        o.close()
        o = over(lambda: [1, 2])
        print(next(o), o.throw(ValueError))
        print(list(over(lambda: iter(()))), list(over(lambda: (x for x in "ab"))))
        g = gen(2)
        next(g)
        print(sorted(inspect.getgeneratorlocals(g)))
    """,
    "async": """
        import asyncio
        async def twice(x):
            await asyncio.sleep(0)
            return 2 * x
        async def agen(n):
            if n == 0:
                return
            for i in range(n):
                yield await twice(i)
        async def main():
            print(await twice(4), [x async for x in agen(3)], [x async for x in agen(0)])
        asyncio.run(main())
    """,
    "nested-classes-super-decorators-lambdas": """
        import functools
        def deco(fn):
            @functools.wraps(fn)
            def wrapper(*a, **k):
                return ("wrapped", fn(*a, **k))
            return wrapper
        class Base:
            def greet(self):
                return "base"
        def make():
            class Child(Base):
                @deco
                def greet(self):
                    return "child+" + super().greet()
                @property
                def square(self):
                    return (lambda v: v * v)(3)
            return Child()
        c = make()
        print(c.greet(), c.square, c.greet.__name__, type(c).__qualname__)
    """,
    "global-e-and-docstrings": '''
        """The module's doc."""
        from __future__ import annotations
        e = "the global e"
        def read() -> Missing:
            """Reads e."""
            try:
                raise ValueError("x")
            except ValueError:
                pass
            return e
        print(read(), read.__doc__, __doc__, read.__annotations__)
        import pydoc
        print(pydoc.render_doc(read, renderer=pydoc.plaintext).splitlines()[2:])
    ''',
    "try-in-loops": """
        out = []
        for i in range(4):
            try:
                if i == 1:
                    continue
                if i == 3:
                    break
                1 / (i - 2)
            except ZeroDivisionError:
                out.append("zero")
            else:
                out.append(f"ok{i}")
            finally:
                out.append(f"finally{i}")
        print(out)
        def looping():
            for i in range(3):
                try:
                    return i if i == 1 else None
                finally:
                    print("leaving", i)
        print(looping())
    """,
    "except-naming-what-its-try-binds": """
        try:
            import json
            json.loads("{")
        except json.JSONDecodeError as err:
            print("bad json", err.msg)
        try:
            print("nothing raised")
        except NotDefinedAnywhere:
            pass
        def outer():
            try:
                inner()
            except LookupError as err:
                print("caught", repr(err))
        def inner():
            raise KeyError("k")
        outer()
    """,
    "iterator-property-false-exception": """
        class Count:
            def __init__(self):
                self.n = 0
            def __iter__(self):
                return self
            def __next__(self):
                self.n += 1
                if self.n > 3:
                    raise StopIteration
                return self.n
        print(list(Count()))
        class P:
            @property
            def missing(self):
                raise AttributeError("no")
        print(hasattr(P(), "missing"))
        class Falsy(Exception):
            def __bool__(self):
                return False
        def fail():
            raise Falsy("false but raised")
        try:
            fail()
        except Falsy as err:
            print("caught falsy", err)
        fail()
    """,
    "traced-lines": """
        import sys
        events = []
        def tracer(frame, event, arg):
            if frame.f_code.co_name in ("inner", "outer", "falls_off"):
                events.append((frame.f_code.co_name, event, frame.f_lineno))
            return tracer
        def inner(x):
            y = x + 1
            return y * 2
        def falls_off():
            z = 1
        def outer(n):
            a = inner(n)
            for i in range(2):
                a += i
            falls_off()
            return a
        sys.settrace(tracer)
        outer(3)
        sys.settrace(None)
        print(events)
    """,
    "top-level-raises": """
        def a(n):
            if n:
                return b(n - 1)
            raise ValueError("deep")
        def b(n):
            return a(n)
        print("start")
        a(2)
    """,
    "chained-and-reraised": """
        def load():
            try:
                {}["key"]
            except KeyError as err:
                raise RuntimeError("failed to load") from err
        def again():
            try:
                load()
            except RuntimeError:
                raise
        again()
    """,
    # The injected code calls locals(), globals() and eval(): names the program binds for itself
    # (a global, a parameter, a local, class attributes, a closure's cell) change nothing it does.
    "program-binds-locals-globals-eval": """
        import asyncio
        locals, globals, eval = "module's locals", "module's globals", "module's eval"
        def param(locals, *, globals=1):
            return locals * 2, globals
        def local(n):
            locals = [n]
            try:
                return locals[2]
            except IndexError:
                return "caught", locals
        def reads_globals():
            return locals, globals, eval
        def outer():
            locals = "cell"
            def inner():
                return locals
            return inner()
        class Keeps:
            locals = staticmethod(lambda: "class's locals")
            globals = eval = "class's"
            try:
                {}["k"]
            except KeyError:
                caught = True
        async def coro(locals):
            return locals
        def gen(locals):
            yield locals
        print(param(2), local(3), reads_globals(), outer(), Keeps.locals(), Keeps.caught,
              asyncio.run(coro(5)), list(gen(6)))
    """,
}


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_instrumented_program_runs_as_under_python(tmp_path, name):
    source = ("import inspect\n" if name == "generators" else "") + textwrap.dedent(PROGRAMS[name])
    plain, engine, record = run_both(tmp_path, source)
    assert (engine.returncode, engine.stdout) == (plain.returncode, plain.stdout), engine.stderr
    assert engine.stderr == plain.stderr
    assert record["reloadable"]
    assert record["module_starts"] and record["module_starts"][0][1:] == [0, len(source.splitlines())]
    # Every function's body ran inside its context, coroutines' inside the asynchronous one.
    assert record["contexts"] or record["async_contexts"]


def test_functions_nested_in_functions_and_methods_are_instrumented(tmp_path):
    _, engine, record = run_both(tmp_path, PROGRAMS["nested-classes-super-decorators-lambdas"])
    entered = {entry[0] for entry in record["contexts"]}
    assert {"make", "greet", "wrapper", "square"} <= entered


def test_the_capture_offers_each_exception_once_per_frame_and_judges_outer_handlers(tmp_path):
    _, engine, record = run_both(tmp_path, PROGRAMS["except-naming-what-its-try-binds"])
    # KeyError leaves inner() (judged: outer's `except LookupError` will take it); it never
    # leaves outer().
    assert record["exceptions"] == [["inner", "KeyError"]]
    assert record["handled"] == [True]


def test_the_capture_binds_no_name_but_its_own():
    tree = injected("""
        def f(x):
            try:
                return 1 / x
            except ZeroDivisionError as err:
                return str(err)
    """)
    code = compile(tree, "/tmp/m.py", "exec")
    function = next(c for c in code.co_consts if inspect.iscode(c))
    written = set(function.co_varnames) - {"x", "err"}
    assert written and all(name.startswith("__qz_") for name in written)


# --- the dispatch block: what a restart passes on -----------------------------------------------

def dispatch_of(function_node):
    """The restart branch's statements of an instrumented function."""
    outer = function_node.body[-1]
    assert isinstance(outer, ast.If) and "__qz_mode__" in ast.unparse(outer.test)
    return outer.body[0].body


def restart_function(source):
    """The function of `source`, instrumented, rebuilt with its restart branch as its whole body,
    its handler `H` a name of the namespace returned."""
    tree = injected(source)
    function = next(n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))
                    and n.name == "f")
    first = min([function.lineno] + [d.lineno for d in function.decorator_list])
    assert function.body[-1].lineno == first + 10000
    function.body = dispatch_of(function)
    function.decorator_list = []
    for call in ast.walk(function):
        if isinstance(call, ast.Call) and isinstance(call.func, ast.Attribute) and "reload_handler" in call.func.attr:
            call.func = ast.Name("H", ast.Load())
            call.args[2] = ast.List([], ast.Load())
    ast.fix_missing_locations(function)
    namespace = {}
    exec(compile(ast.Module([function], []), "<restart>", "exec"), namespace)
    return namespace


@pytest.mark.parametrize("signature, call, expected", [
    ("a, /, b, *c, d, **e", "f(1, 2, 3, 4, d=5, x=6)", ([1, 2, 3, 4], {"d": 5, "x": 6})),
    ("a, b=2, *, d", "f(1, d=4)", ([1, 2], {"d": 4})),
    ("*args", "f()", ([], {})),
    ("**kwargs", "f(k=1)", ([], {"k": 1})),
    ("self, /", "f('me')", (["me"], {})),
])
def test_restart_passes_the_calls_whole_signature(signature, call, expected):
    namespace = restart_function(f"def f({signature}):\n    return 1\n")
    namespace["H"] = lambda args, kwargs, mementos: (args, kwargs)
    assert eval(call, namespace) == expected


def test_restarted_generators_go_on_with_the_new_calls_items():
    import tessaly.vexil.injected_names as names
    from tessaly.vexil.frames import yield_count
    for name, value in [("__qz_yielded__", yield_count.yielded), ("__qz_skip_yields__", yield_count.skip)]:
        names.injected_holder.install(name, value)
    namespace = restart_function("def f(n):\n    yield -1\n")
    namespace["H"] = lambda args, kwargs, mementos: (yield from range(args[0]))
    assert list(namespace["f"](3)) == [0, 1, 2]

    namespace = restart_function("async def f(n):\n    if n:\n        return\n    yield -1\n")

    async def new(n):
        for i in range(n):
            yield i

    namespace["H"] = lambda args, kwargs, mementos: new(*args)

    async def collect():
        return [x async for x in namespace["f"](2)]

    assert asyncio.run(collect()) == [0, 1]


@pytest.mark.parametrize("source, word, arity", [
    ("def f():\n    def g():\n        yield 1\n    return g\n", "return", 1),       # the nested generator's
    ("def f():\n    return 1, 2, 3\n", "return", 3),
    ("def f():\n    yield 1, 2\n", "yield", 2),
    ("def f():\n    g = lambda: (yield)\n    return g\n", "return", 1),
    ("async def f():\n    return await g()\n", "await", 1),
    ("async def f():\n    if x:\n        return\n    yield 1\n", "async for", 1),
])
def test_dispatch_word_and_stub_arity_come_from_the_functions_own_body(source, word, arity):
    tree = injected(source)
    function = next(n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)))
    block = ast.unparse(function.body[-1])
    restart = block.split("elif")[0]
    assert word in restart
    if word == "return":
        assert "yield" not in restart and "await" not in restart
    assert f"__qz__.__qz_stub__({arity})" in block
    compile(tree, "/tmp/m.py", "exec")  # async generators and all compile


@pytest.mark.parametrize("source", [
    "def __qz__helper():\n    return 1\n",
])
def test_engine_functions_are_left_alone(source):
    assert ast.dump(injected(source)).count("__frame_context__") == 0


def test_a_docstring_stays_first_and_lines_are_where_the_frame_machinery_looks():
    tree = injected('''
        @decorator
        def f():
            """Doc."""
            return 1
    ''')
    function = next(n for n in ast.walk(tree) if isinstance(n, ast.FunctionDef))
    assert ast.get_docstring(function) == "Doc."
    capture, dispatch = function.body[1], function.body[2]
    # The try's entry has no line of its own (0: no location once the code is settled), the
    # context statement and the written return no position (-1); the handler is at the first
    # line, the dispatch block 10000 further.
    assert (capture.lineno, capture.end_lineno) == (0, 5 + 10001)
    assert capture.body[0].lineno == capture.body[0].body[-1].lineno == -1
    assert capture.handlers[0].lineno == 2
    assert dispatch.lineno == 2 + 10000


def test_future_imports_stay_first_only_where_python_allows_them(tmp_path):
    tree = injected('"""Doc."""\nfrom __future__ import annotations\nx = 1\n')
    assert isinstance(tree.body[1], ast.ImportFrom) and ast.get_docstring(tree) == "Doc."
    late = "x = 1\nfrom __future__ import annotations\n"
    plain, engine, _ = run_both(tmp_path, late)
    assert plain.returncode == engine.returncode == 1
    assert "SyntaxError" in engine.stderr and "__future__" in engine.stderr


# --- no_reload statements ------------------------------------------------------------------------

@pytest.mark.parametrize("source, lines, restored", [
    ("x, *y = f()\n", {1}, ["x", "y"]),
    ("a[i] = v\n", {1}, []),
    ("obj.x = v\n", {1}, []),
    ("x: int = f()\n", {1}, ["x"]),
    ("a = b = f()\n", {1}, ["a", "b"]),
])
def test_a_marked_assignment_restores_only_the_names_it_binds(source, lines, restored):
    tree = injected(source, no_reload=lines)
    guard = next(n for n in ast.walk(tree) if isinstance(n, ast.If) and "should_execute_no_reload" in ast.unparse(n.test))
    names = [t.id for stmt in guard.orelse for t in stmt.targets]
    assert names == restored
    assert all("get_root_assign_target" in ast.unparse(stmt.value) for stmt in guard.orelse)


def test_the_marker_wraps_whole_statements_of_statement_lists_only(tmp_path):
    source = """
        total = 0
        for i in range(2):
            total += i
        if total:
            with open(__file__) as f:
                first = f.readline()
        def body():
            done = []
            for i in range(2):
                done.append(i)
            return done
        print(total, first.strip(), body())
    """
    lines = ",".join(str(n) for n in range(2, 14))
    plain, engine, record = run_both(tmp_path, source, no_reload=lines)
    assert (engine.returncode, engine.stdout, engine.stderr) == (plain.returncode, plain.stdout, plain.stderr)
    # The loops, the if and the with are not wrapped themselves: their statements are, each
    # once per run of its frame's body, with an id of its own.
    assert record["marks"] and len(record["marks"]) == len(set(record["marks"])) + 2  # loop bodies ran twice


def test_marker_ids_are_stable_across_processes_and_distinct_for_identical_statements():
    code = """
        import ast
        from types import SimpleNamespace
        from pathlib import Path
        from tessaly.fast.frame_injector import FrameInjector
        tree = ast.parse("x = 1\\nx = 1\\ny = 2\\n")
        model = SimpleNamespace(path=Path("/tmp/m.py"), is_no_reload_at=lambda n: True,
                                option_groups=SimpleNamespace(groups={"any": 1}))
        FrameInjector(model).inject_module(tree)
        ids = [n.test.args[0].value for n in ast.walk(tree) if isinstance(n, ast.If)
               and "should_execute" in ast.unparse(n.test)]
        print(ids)
    """
    runs = [run_python(code, env={"PYTHONHASHSEED": seed}) for seed in ("1", "2")]
    assert all(r.returncode == 0 for r in runs), runs[0].stderr
    ids = json.loads(runs[0].stdout)
    assert runs[0].stdout == runs[1].stdout
    assert len(ids) == 3 and len(set(ids)) == 3


# --- the scope locator (built for interpreters that need it; off here) ----------------------------

def test_scope_locator_keeps_a_comprehension_with_quotes_and_backslashes_unchanged_in_meaning():
    from tessaly.fast.frame_injector import ScopeLocator
    source = 'pre = "q"\nvalues = [pre + x + "\\"\\\\" + \'\\\'\' for x in "ab"]\n'
    tree = ScopeLocator().visit(ast.parse(source))
    assert "eval" in ast.unparse(tree)
    import sys
    import tessaly.vexil.injected_names as names

    def scope(name):
        frame = sys._getframe(1)
        return {**frame.f_globals, **frame.f_locals}

    names.injected_holder.install("__get_frame_scope__", scope)
    plain, located = {}, {}
    exec(source, plain)
    exec(compile(ast.fix_missing_locations(tree), "<m>", "exec"), located)
    assert located["values"] == plain["values"]


def test_loop_guard_wraps_only_loops_holding_a_break():
    from tessaly.fast.frame_injector import LoopGuardInjector
    tree = LoopGuardInjector().visit(ast.parse("for a in b:\n    pass\nfor c in d:\n    for e in f:\n        break\n"))
    assert isinstance(tree.body[0], ast.For)
    assert isinstance(tree.body[1], ast.Try) and tree.body[1].handlers[0].type.id == "IndentationError"


# --- the handled-exception registration ---------------------------------------------------------

def test_registration_evaluates_no_handler_expression_at_the_try():
    from tessaly.fast.transformers import HandledExceptionWrapper
    tree = HandledExceptionWrapper().visit(ast.parse(textwrap.dedent("""
        try:
            pass
        except Missing:
            pass
        except (A, B):
            pass
        except:
            pass
        class C:
            Local = KeyError
            try:
                pass
            except Local:
                pass
    """)))
    scope = tree.body[0].body[0].items[0].context_expr
    assert [type(a).__name__ for a in scope.args] == ["Lambda", "Lambda", "Name"]
    seen = []
    import tessaly.vexil.injected_names as names

    class Scope:
        def __init__(self, *entries):
            seen.append(entries)

        def __enter__(self):
            pass

        def __exit__(self, *a):
            pass

    names.injected_holder.install("__qz__track_exceptions__", Scope)
    namespace = {}
    exec(compile(ast.fix_missing_locations(tree), "<m>", "exec"), namespace)
    # The class body's entry sees the class's own names.
    assert seen[-1][0]() is KeyError


# --- end to end: `tessaly run` with frame contexts off and on -----------------------------------

# The launcher with the developer stub-debugger switch (frame contexts on) or without; at the
# end it notes in INSTRUMENTED whether the main module's functions carry the dispatch block.
LAUNCHER = """
import atexit, os, sys
import tessaly.vexil.settings as _S
_real = _S.get_settings
def _settings():
    s = _real()
    s.stub_debugger = {stub!r}
    return s
_S.get_settings = _settings
def _note():
    main = sys.modules.get("__main__")
    codes = [v.__code__ for v in vars(main).values() if hasattr(v, "__code__")]
    with open(os.environ["INSTRUMENTED"], "w") as out:
        out.write(str(bool(codes) and all("__qz_mode__" in c.co_consts for c in codes)))
atexit.register(_note)
sys.argv = ["tessaly", "run", *sys.argv[1:]]
from tessaly.launcher import main
main()
"""

E2E_PROGRAMS = {**PROGRAMS, "two-files": {
    "app.py": "import helper\n\ndef main():\n    helper.outer()\n\nmain()\n",
    "helper.py": "def outer():\n    inner()\n\n\ndef inner():\n    raise KeyError('k')\n"},
    "error-while-importing": {"app.py": "def f():\n    import broken\n\nprint('start')\nf()\n",
                              "broken.py": "x = 1\nraise LookupError('at import')\n"},
}


def frame_machinery_present():
    import importlib.util
    return all(importlib.util.find_spec(f"tessaly.vexil.frames.{m}") for m in ("frame_guard", "frame_manager"))


@pytest.mark.skipif(not frame_machinery_present(), reason="the frame guard and frame records are not in this build")
@pytest.mark.parametrize("name", sorted(E2E_PROGRAMS))
def test_program_under_the_engine_runs_alike_with_frame_contexts_off_and_on(tmp_path, name):
    files = E2E_PROGRAMS[name]
    if isinstance(files, str):
        files = {"app.py": ("import inspect\n" if name == "generators" else "") + textwrap.dedent(files)}
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    for file, text in files.items():
        (work / file).write_text(text)
    env = engine_env({"HOME": str(home), "NO_COLOR": "1", "QZ_PRINTLOGO": "0", "PYTHONUNBUFFERED": "",
                      "QZ_QUICKCONFIG": json.dumps({"error_handling_mode": "BreakpointPresent"})})
    runs = {}
    for mode in ("plain", "off", "on"):
        if mode == "plain":
            args = [PYTHON, "app.py"]
        else:
            (tmp_path / f"{mode}.py").write_text(LAUNCHER.format(stub=mode == "on"))
            args = [PYTHON, str(tmp_path / f"{mode}.py"), "app.py"]
        runs[mode] = subprocess.run(args, cwd=work, env={**env, "INSTRUMENTED": str(tmp_path / mode)},
                                    capture_output=True, text=True, timeout=120)
    assert (tmp_path / "off").read_text() == "False" and (tmp_path / "on").read_text() == "True"
    plain, off, on = runs["plain"], runs["off"], runs["on"]
    assert "internal error" not in on.stderr.lower() and "Reloader Error" not in on.stderr, on.stderr
    assert (on.returncode, on.stdout, on.stderr) == (off.returncode, off.stdout, off.stderr)
    assert (on.returncode, on.stdout, on.stderr.strip()) == (plain.returncode, plain.stdout, plain.stderr.strip())


@pytest.mark.skipif(not frame_machinery_present(), reason="the frame guard and frame records are not in this build")
def test_a_function_reloaded_under_frame_contexts_is_instrumented_and_runs(tmp_path):
    import threading
    import time
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    app = work / "app.py"
    app.write_text(textwrap.dedent("""
        import time
        def compute(x):
            try:
                return x + 1
            except ZeroDivisionError:
                return -1
        for _ in range(1200):
            print("value", compute(1), "__qz_mode__" in compute.__code__.co_consts, flush=True)
            time.sleep(0.05)
    """))
    (tmp_path / "on.py").write_text(LAUNCHER.format(stub=True))
    env = engine_env({"HOME": str(home), "NO_COLOR": "1", "QZ_PRINTLOGO": "0", "INSTRUMENTED": str(tmp_path / "on"),
                      "QZ_QUICKCONFIG": json.dumps({"error_handling_mode": "BreakpointPresent"})})
    proc = subprocess.Popen([PYTHON, str(tmp_path / "on.py"), "app.py"], cwd=work, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    lines = []
    threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True).start()

    def wait_for(text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in list(lines)):
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not seen:\n" + "".join(lines))

    try:
        wait_for("value 2 True")
        time.sleep(0.5)  # the watcher is up once the program runs
        new = app.read_text().replace("return x + 1", "return x + 100 // (x - 1 if x > 5 else 1)")
        (work / "app.py.tmp~").write_text(new)
        (work / "app.py.tmp~").replace(app)
        wait_for("value 101 True")
    finally:
        proc.kill()
        proc.wait(10)
    assert not any("Error" in line and "ZeroDivision" not in line for line in lines), "".join(lines)
