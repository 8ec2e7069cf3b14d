"""Fast debug end to end: programs started as the IDE starts them under pydevd with
QZ_FASTDEBUG_WHOLEPROJECT=1, against the fake IDE debug server and the fake plug-in. Only the
functions and files that hold breakpoints are traced; everything else runs without a trace
function; the plug-in hears which lines are traced."""
from __future__ import annotations

import subprocess
import textwrap
from pathlib import Path

import pytest

from conftest import PYTHON
from fake_ide import FakeIde
from test_debugger_bridge import PYDEVD_SCRIPT, Debugged

pytestmark = pytest.mark.skipif(not Path(PYDEVD_SCRIPT).exists(), reason="Debian's pydevd is not installed")

FAST = {"QZ_FASTDEBUG_WHOLEPROJECT": "1"}
NO_BREAKPOINT_MESSAGE = "Fast debug mode needs at least one breakpoint present to work"


@pytest.fixture
def fast(project):
    """Starts the program under pydevd with fast debug on and the breakpoints given."""
    started: list[Debugged] = []

    def start(breakpoints, env=None) -> Debugged:
        d = Debugged(project.folder, project.home, FakeIde(timeout=60), True, breakpoints=breakpoints,
                     env={**FAST, **(env or {})})
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()
        d.ide.close()


def frames_of(suspension):
    return [(f.name, Path(f.file).name, f.line) for f in suspension.frames]


WORK = """\
    import sys
    def hot(n):
        return sum(i for i in range(n)), sys.gettrace() is None and sys._getframe().f_trace is None
    def rare(x):
        y = x + 1
        return y * 2, sys._getframe().f_trace is not None
    """

LATE = """\
    def late_work(v):
        w = v * 3
        return w
    """

APP = """\
    import os, sys, time
    import work
    print("main untraced", sys.gettrace() is None, flush=True)
    print("hot", work.hot(10), flush=True)
    print("rare", work.rare(3), flush=True)
    print("after", sys.gettrace() is None, work.hot(10), flush=True)
    while not os.path.exists("go"):
        time.sleep(0.05)
    import late
    print("late", late.late_work(2), sys.gettrace() is None, flush=True)
    """


def test_only_functions_with_breakpoints_are_traced_and_the_ide_hears_of_each(project, fast, plugin):
    project.write("work.py", WORK)
    project.write("late.py", LATE)
    project.write("app.py", APP)
    d = fast([("work.py", 5, "rare"), ("late.py", 2, "late_work")], env=plugin.env)
    first = d.ide.next_suspension(0)
    assert frames_of(first) == [("rare", "work.py", 5), ("<module>", "app.py", 5)]
    d.ide.resume(first.thread_id)
    d.wait_output("after")
    traced = lambda name: [(Path(m["path"]).name, m["line_start"], m["line_end"])  # noqa: E731
                           for m in plugin.messages if m["ID"] == "LinesTraced" and Path(m["path"]).name == name]
    plugin.wait_for(lambda _: traced("work.py"), what="LinesTraced of work.py")
    assert traced("work.py") == [("work.py", 5, 6)]
    # The late module is instrumented (and its event sent) only when it is imported, long after
    # the sender's first events went out.
    assert not traced("late.py")
    (project.folder / "go").write_text("")
    second = d.ide.next_suspension(1)
    assert frames_of(second) == [("late_work", "late.py", 2), ("<module>", "app.py", 10)]
    plugin.wait_for(lambda _: traced("late.py"), what="LinesTraced of late.py")
    assert traced("late.py") == [("late.py", 2, 3)]
    d.ide.resume(second.thread_id)
    code, out = d.finish()
    assert code == 0, "".join(d.err)
    assert out.splitlines() == [
        "main untraced True",
        "hot (45, True)",
        "rare (8, True)",
        "after True (45, True)",
        "late 6 True",
    ]
    assert len(d.ide.suspensions) == 2


def test_without_breakpoints_the_user_is_told(project, fast):
    project.write("app.py", "import sys\nprint('untraced', sys.gettrace() is None, flush=True)\n")
    d = fast([])
    code, out = d.finish()
    assert code == 0, "".join(d.err)
    assert "untraced True" in out
    assert NO_BREAKPOINT_MESSAGE in out + "".join(d.err)


# Each case: the module's text, its breakpoints (line, function name as the IDE gives it), the
# expected stop (function, line) and the call the program prints. The program's output must be
# what plain python prints.
SHAPES = {
    "else branch": ("""\
        def f(x):
            if x > 10:
                r = "big"
            else:
                r = "small"
            return r
        """, [(5, "f")], ("f", 5), "f(1)"),
    "except handler": ("""\
        def f(x):
            try:
                r = 1 / x
            except ZeroDivisionError:
                r = "caught"
            return r
        """, [(5, "f")], ("f", 5), "f(0)"),
    "finally block": ("""\
        def f(x):
            try:
                r = x
            finally:
                r = "finally " + str(x)
            return r
        """, [(5, "f")], ("f", 5), "f(2)"),
    "match case": ("""\
        def f(x):
            match x:
                case 1:
                    r = "one"
                case _:
                    r = "other"
            return r
        """, [(6, "f")], ("f", 6), "f(5)"),
    "for else": ("""\
        def f(x):
            for i in range(x):
                pass
            else:
                r = len(range(x))
            return r
        """, [(5, "f")], ("f", 5), "f(3)"),
    # A breakpoint on the def line: nothing goes before the docstring (the function keeps it).
    "docstring": ('''\
        def f(x):
            """The doc."""
            r = x * 2
            return r, f.__doc__
        ''', [(1, "f")], None, "f(4)"),
    # A breakpoint on a module's first line: its docstring and future import stay first (they
    # are not traced: nothing can run before them); the module stops at its next breakpoint.
    "module head": ('''\
        """Module doc."""
        from __future__ import annotations
        import sys
        x: not_defined_anywhere = len("ab")
        def f(v):
            return v, __doc__, x
        ''', [(1, "None"), (4, "None")], ("<module>", 4), "f(1)"),
}


@pytest.mark.parametrize("case", list(SHAPES))
def test_breakpoints_stop_in_every_kind_of_block(project, fast, case):
    text, breakpoints, stop, call = SHAPES[case]
    project.write("work.py", text)
    project.write("app.py", f"import work\nprint('value', repr(work.{call}), flush=True)\n")
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    assert plain.returncode == 0, plain.stderr
    d = fast([("work.py", line, func_name) for line, func_name in breakpoints])
    if stop is not None:
        s = d.ide.next_suspension(0)
        assert frames_of(s)[0] == (stop[0], "work.py", stop[1])
        d.ide.resume(s.thread_id)
    code, out = d.finish()
    assert code == 0, "".join(d.err)
    assert out == plain.stdout
    assert len(d.ide.suspensions) == (0 if stop is None else 1)


def test_a_worker_threads_stop_is_its_own(project, fast):
    """The debugger gives each thread a trace function of its own: a breakpoint reached in a
    worker stops that worker, as the debugger sees it, not the thread that made the Core."""
    project.write("work.py", """\
        def job(out):
            v = 40
            out.append(v + 2)
        """)
    project.write("app.py", """\
        import threading, work
        out = []
        t = threading.Thread(target=work.job, args=(out,), name="user-worker")
        t.start()
        t.join()
        print("value", out, flush=True)
        """)
    d = fast([("work.py", 2, "job")])
    s = d.ide.next_suspension(0)
    assert frames_of(s)[0] == ("job", "work.py", 2)
    assert d.ide.threads.get(s.thread_id) == "user-worker", d.ide.threads
    d.ide.resume(s.thread_id)
    assert d.finish() == (0, "value [42]\n")


def test_tracing_switches_follow_the_debuggers_trace_setter(python):
    """While pydevd does not hold the interpreter's trace setter the switches do nothing and raise
    nothing; once it does, trace_caller gives the frame it names (0: its caller, 1: the one
    above) the trace function, and a tracing scope puts the previous one back however its block
    ends, in both modes."""
    res = python("""
        import sys, types
        import pydevd_tracing
        from tessaly.lib.environ import env
        from tessaly.vexil.frames import fast_debug as m
        holder = pydevd_tracing.TracingFunctionHolder
        print(m.TracingFunctionHolder is holder)
        def tracer(frame, event, arg):
            return None
        def other(frame, event, arg):
            return None
        sys.settrace(tracer)
        fd = m.FastDebug(types.SimpleNamespace(breakpoints=list), None)
        sys.settrace(None)
        print(fd.enabled, fd.saved_trace is tracer)

        def unheld():
            fd.trace_caller(0)
            fd.enable_trace()
            fd.set_trace_function(tracer)
            return sys.gettrace(), sys._getframe().f_trace
        print(unheld())

        holder._original_tracing = sys.settrace
        def held():
            fd.trace_caller(0)
            traced, own = sys.gettrace() is tracer, sys._getframe().f_trace is tracer
            fd.disable_trace()
            return traced, own, sys.gettrace()
        print(held())
        def inner():
            fd.trace_caller(1)
            return sys._getframe().f_trace
        def outer():
            own = inner()
            above = sys._getframe().f_trace is tracer
            sys.settrace(None)
            return own, above
        print(outer())

        def scopes():
            seen = []
            sys.settrace(other)
            with fd.tracing_scope(True):
                seen.append(sys.gettrace() is tracer)
            with fd.trace_scope(False):
                seen.append(sys.gettrace())
            try:
                with fd.tracing_scope(True):
                    raise KeyError
            except KeyError:
                pass
            seen.append(sys.gettrace() is other)
            env.fast_debug.whole_project = True
            with fd.tracing_scope(False):
                seen.append(sys.gettrace() is other)
                sys.settrace(tracer)
            seen.append(sys.gettrace() is other)
            sys.settrace(None)
            return seen
        print(scopes())
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "True",
        "False True",
        "(None, None)",
        "(True, True, None)",
        "(None, True)",
        "[True, None, True, True, True]",
    ]


def test_breakpoints_become_fast_functions_and_files(python):
    res = python("""
        import pathlib, sys, threading, types
        import pydevd_tracing
        from tessaly.lib.environ import env
        from tessaly.vexil.frames.fast_debug import FastDebug
        pydevd_tracing.TracingFunctionHolder._original_tracing = sys.settrace
        env.fast_debug.whole_project = True
        def record(file, line, name):
            return types.SimpleNamespace(file=pathlib.Path(file), line=line, func_name=name)
        table = [record("/p/a.py", 9, "g"), record("/p/a.py", 3, "f"), record("/p/b.py", 7, "None"),
                 record("/p/b.py", 0, ""), record("/p/c.py", 2, None), record("/p/a.py", -1, "h")]
        sys.settrace(lambda *a: None)
        fd = FastDebug(types.SimpleNamespace(breakpoints=lambda: table),
                       types.SimpleNamespace(wait_until_connected=threading.Event().wait, is_connected=False))
        print(sys.gettrace())
        print([(e.line, e.file.name, e.name) for e in fd.fast_functions])
        print([(e.line, e.file.name) for e in fd.fast_files])
        print(sorted(p.name for p in fd.fast_paths), fd.is_fast_file(pathlib.Path("/p/c.py")),
              fd.is_fast_file(pathlib.Path("/p/d.py")))
        print([t.name for t in threading.enumerate() if "function-traced-sender" in t.name] != [])
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "None",
        "[(3, 'a.py', 'f'), (9, 'a.py', 'g')]",
        "[(0, 'b.py'), (2, 'c.py'), (7, 'b.py')]",
        "['a.py', 'b.py', 'c.py'] True False",
        "True",
    ]


def test_function_rewrite_matches_by_name_and_span_from_the_smallest_line(python):
    res = python("""
        import ast, pathlib, types
        from tessaly.lib.environ import env
        from tessaly.vexil.frames.fast_debug import FastDebug, FastFunction
        fd = FastDebug(None, None)
        a = pathlib.Path("/p/a.py")
        fd.fast_functions = [FastFunction(1, a, "f"), FastFunction(4, a, "f"), FastFunction(5, a, "f"),
                             FastFunction(9, a, "g")]
        source = "@deco\\ndef g(x):\\n    return x\\n\\ndef f(x):\\n    y = x\\n    return len(y)\\n"
        tree = ast.parse(source)
        g, f = tree.body
        print(fd.instrument_fast_function(g, a), fd.instrument_fast_function(f, pathlib.Path("/p/b.py")))
        print(fd.instrument_fast_function(f, a) is f)
        print(ast.unparse(f))
        print([(e.line_start, e.line_end) for e in fd.pending_events])
        print([s.lineno for s in f.body[0].body])
        """)
    assert res.returncode == 0, res.stderr
    out = res.stdout.splitlines()
    assert out[:2] == ["None None", "True"]
    assert "\n".join(out[2:-2]) == textwrap.dedent("""\
        def f(x):
            try:
                __qz__.__qz__enable_trace_for_frame__(0)
                y = x
                __qz__.__qz__enable_trace_for_frame__(0)
                __qz_pass__ = True
                __qz__.__qz__disable_trace__()
                return len(y)
                __qz__.__qz__enable_trace_for_frame__(0)
            finally:
                __qz__.__qz__disable_trace__()""")
    # The decorator line (1) and a line past the span (9) do not count; 5 is the first line.
    assert out[-2:] == ["[(5, 7)]", "[5, 6, 7, 7, 7, 7, 7]"]
