"""The debugger bridge end to end: programs started as the IDE starts them
(`tessaly pydev_proxy <pydevd's script> --port P --client 127.0.0.1 --file app.py`) against the
fake IDE debug server, compared with plain `python -m pydevd` where the result must equal it."""
from __future__ import annotations

import os
import subprocess
import textwrap
import threading
import time
from pathlib import Path

import pytest

from conftest import PYTHON, engine_env, run_python
from fake_ide import FakeIde
from fake_plugin import FakePlugin
from live import save

PYDEVD_SCRIPT = "/usr/lib/python3/dist-packages/pydevd.py"
pytestmark = pytest.mark.skipif(not Path(PYDEVD_SCRIPT).exists(), reason="Debian's pydevd is not installed")

DEBUG_ENV = {"PYDEVD_USE_CYTHON": "NO", "PYDEVD_DISABLE_FILE_VALIDATION": "1"}


class Debugged:
    """A program under pydevd connected to a fake IDE; its output is read as it comes."""

    def __init__(self, folder: Path, home: Path, ide: FakeIde, engine: bool, target: str = "app.py",
                 by_id: bool = False, breakpoints=(), env: dict | None = None, script: str = PYDEVD_SCRIPT,
                 on_raised: bool = False):
        options = ["--port", str(ide.port), "--client", "127.0.0.1", "--file", target]
        cmd = ([PYTHON, "-m", "tessaly", "pydev_proxy", script, *options] if engine
               else [PYTHON, script, *options])
        self.ide = ide
        self.resumed = 0  # the stops resume_stops_until has resumed
        self.proc = subprocess.Popen(cmd, cwd=folder, env=engine_env({"HOME": str(home), **DEBUG_ENV, **(env or {})}),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.out: list[str] = []
        self.err: list[str] = []
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, k=sink: k.extend(s), daemon=True).start()
        ide.accept()
        ide.handshake(by_id=by_id)
        # Each breakpoint is (file, line), or (file, line, the function name the IDE gives it).
        for n, (file, line, *name) in enumerate(breakpoints):
            ide.set_break(folder / file, line, *name, breakpoint_id=n + 1 if by_id else None)
        if on_raised:
            ide.break_on_raised()
        ide.run()

    def wait_output(self, text: str, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while text not in "".join(self.out):
            if time.monotonic() > deadline or self.proc.poll() is not None and text not in "".join(self.out):
                time.sleep(0.2)
                if text in "".join(self.out):
                    return
                raise AssertionError(f"{text!r} not seen; stdout:\n{''.join(self.out)}\nstderr:\n{''.join(self.err)}")
            time.sleep(0.05)

    def finish(self, timeout: float = 60) -> tuple[int, str]:
        code = self.proc.wait(timeout)
        time.sleep(0.2)
        return code, "".join(self.out)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def debug(project):
    started: list[Debugged] = []
    ides: list[FakeIde] = []

    def start(engine: bool = True, **kw) -> Debugged:
        ide = FakeIde(timeout=60)
        ides.append(ide)
        d = Debugged(project.folder, project.home, ide, engine, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()
    for ide in ides:
        ide.close()


STEPPING_APP = """\
    def inner(x):
        y = x + 1
        return y * 2

    def outer(n):
        a = inner(n)
        b = inner(a)
        return a + b

    print("result", outer(3))
    """


def frames_of(suspension):
    return [(f.name, Path(f.file).name, f.line) for f in suspension.frames]


# Each step is (command, thread): the sequence the IDE drives from the first stop; the stops
# (function and line of the newest frame) and the output must be the same as under plain pydevd.
@pytest.mark.parametrize("breakpoint_line, steps", [
    (6, ["step_over", "step_over"]),
    (6, ["step_into", "step_over", "step_return"]),
    (2, ["step_return", "step_over"]),
])
def test_stepping_equals_plain_pydevd(project, debug, breakpoint_line, steps):
    project.write("app.py", STEPPING_APP)
    runs = {}
    for engine in (False, True):
        d = debug(engine=engine, breakpoints=[("app.py", breakpoint_line)])
        stops = [d.ide.next_suspension(0)]
        for n, step in enumerate(steps):
            getattr(d.ide, step)(stops[-1].thread_id)
            stops.append(d.ide.next_suspension(n + 1))
        d.ide.remove_break(project.folder / "app.py", breakpoint_line)
        d.ide.resume(stops[-1].thread_id)
        code, out = d.finish()
        runs[engine] = ([(s.top.name, s.top.line) for s in stops], code, out)
        assert [Path(f.file).name for s in stops for f in s.frames] == ["app.py"] * sum(len(s.frames) for s in stops)
    assert runs[True] == runs[False]
    assert runs[True][1:] == (0, "result 26\n")


def test_breakpoint_stops_with_the_users_frames_and_threads_only(project, debug):
    project.write("my_bootstrap.py", """\
        import threading
        def helper(n):
            pydevd = "a local of the user's"
            return n * 3
        """)
    project.write("app.py", """\
        import threading, time
        import my_bootstrap
        def work():
            return my_bootstrap.helper(2)
        t = threading.Thread(target=time.sleep, args=(0.5,), name="user-worker")
        t.start()
        print("value", work())
        t.join()
        """)
    d = debug(breakpoints=[("my_bootstrap.py", 4)])
    s = d.ide.next_suspension(0)
    assert s.stop_reason == "111"
    assert frames_of(s) == [("helper", "my_bootstrap.py", 4), ("work", "app.py", 4), ("<module>", "app.py", 7)]
    names = {name for name, _ in d.ide.list_threads()} | set(d.ide.threads.values())
    assert "MainThread" in names
    assert not [n for n in names if n.startswith("tessaly")], names
    d.ide.remove_break(project.folder / "my_bootstrap.py", 4)
    d.ide.resume(s.thread_id)
    assert d.finish() == (0, "value 6\n")


WORK_V1 = """\
    def version():
        return "v1"

    def f(x):
        y = x + 1
        return y * 2
    """

RELOAD_APP = """\
    import os, time
    import work
    print("READY", flush=True)
    last = None
    while True:
        v = work.version()
        if v != last:
            # One text, its line end included: the engine's lines come on the same stream from
            # its own thread, and may fall between the pieces of a print.
            print(f"VERSION {v}\\n", end="", flush=True)
            last = v
        if os.path.exists("go"):
            os.remove("go")
            print(f"VALUE {getattr(work, 'g', work.f)(3)}\\n", end="", flush=True)
        if os.path.exists("stop"):
            break
        time.sleep(0.05)
    """


def call_once(project):
    (project.folder / "go").write_text("")


# The breakpoint is on line 5 of work.py. Each edit is saved while the program runs; the next
# call then stops (or not) in the new code as the breakpoint's line now says.
@pytest.mark.parametrize("edit, stops_at, value", [
    # same lines, new body
    (WORK_V1.replace('"v1"', '"v2"').replace("x + 1", "x + 10"), ("f", 5), "VALUE 26"),
    # the function moved down two lines: line 5 is now its first line, not a body line
    ('    # one\n    # two\n' + WORK_V1.replace('"v1"', '"v2"'), None, "VALUE 8"),
    # the function moved up: line 5 is now its return line
    (WORK_V1.replace('"v1"', '"v2"').replace("    return \"v2\"\n\n", "    return \"v2\"\n"), ("f", 5), "VALUE 8"),
    # a function the reload added holds line 5
    ('''\
    def version():
        return "v2"
    def g(x):
        z = x * 5
        return z
    def f(x):
        return 0
    ''', ("g", 5), "VALUE 15"),
])
def test_breakpoints_survive_reloads(project, debug, edit, stops_at, value):
    project.write("work.py", WORK_V1)
    project.write("app.py", RELOAD_APP)
    d = debug(breakpoints=[("work.py", 5)])
    d.wait_output("VERSION v1")
    call_once(project)
    first = d.ide.next_suspension(0)
    assert frames_of(first)[0] == ("f", "work.py", 5)
    d.ide.resume(first.thread_id)
    d.wait_output("VALUE 8")
    save(project.folder / "work.py", textwrap.dedent(edit))
    d.wait_output("VERSION v2")
    call_once(project)
    if stops_at is None:
        d.wait_output(value)
        assert len(d.ide.suspensions) == 1
    else:
        s = d.ide.next_suspension(1)
        assert frames_of(s)[0] == (*stops_at[:1], "work.py", stops_at[1])
        d.ide.resume(s.thread_id)
        d.wait_output(value)
    (project.folder / "stop").write_text("")
    assert d.finish()[0] == 0


RAISED_APP = """\
    import os, threading, time
    import work

    def caught(kind):
        try:
            raise kind("the program's own")
        except kind:
            pass

    def fails():
        return 1 / 0

    def catches():
        try:
            fails()
        except ZeroDivisionError:
            pass

    caught(KeyError)
    catches()
    threading.Thread(target=caught, args=(ValueError,)).start()
    print("ready", flush=True)
    deadline = time.monotonic() + 60
    while work.value() == 1 and not os.path.exists("stop") and time.monotonic() < deadline:
        time.sleep(0.05)
    caught(LookupError)
    print("changed", work.value(), flush=True)
    """


def resume_stops_until(d: Debugged, done, what: str, timeout: float = 90) -> None:
    """Resumes each stop as it comes (counted in d.resumed) until done() holds."""
    deadline = time.monotonic() + timeout
    while True:
        while d.resumed < len(d.ide.suspensions):
            d.ide.resume(d.ide.suspensions[d.resumed].thread_id)
            d.resumed += 1
        if done():
            return
        assert time.monotonic() < deadline, f"{what} not seen; stdout:\n{''.join(d.out)}\nstderr:\n{''.join(d.err)}"
        time.sleep(0.05)


# A debugger stopping at every raised exception, in any file, stops under the engine where it
# stops under plain pydevd: at the program's own exceptions only, never at those the standard
# library raises and catches for itself inside the engine's start-up or in the file observer's
# threads as a saved file is reloaded. The stop at an exception that leaves its function for a
# caller that catches it is the only stop for it: the engine does not hold it again.
@pytest.mark.parametrize("engine", [False, True])
def test_raised_exception_breakpoints_stop_only_at_the_programs_exceptions(project, debug, engine):
    project.write("work.py", "def value():\n    return 1\n")
    project.write("app.py", RAISED_APP)
    d = debug(engine=engine, on_raised=True)
    resume_stops_until(d, lambda: "ready" in "".join(d.out), "ready")
    if engine:
        save(project.folder / "work.py", "def value():\n    return 2\n")
    else:
        (project.folder / "stop").write_text("")
    resume_stops_until(d, lambda: d.proc.poll() is not None and d.resumed == len(d.ide.suspensions), "the end")
    assert "changed" in "".join(d.out)
    stops = [frames_of(s)[0] for s in d.ide.suspensions]
    assert sorted(stops) == sorted([("caught", "app.py", 6)] * 3 + [("fails", "app.py", 11)]), stops
    assert d.proc.returncode == 0


def test_without_a_debugger_nothing_is_installed(python):
    res = python("""
        import sys
        from tessaly.vexil.debugger import DebuggerBridge
        b = DebuggerBridge(None)
        print(b.enabled is False, "pydevd" in sys.modules, b.thread_state(__import__("threading").current_thread()))
        b.clear_threads(); b.reinstall_hooks()
        print(b.enabled, [b.next_seq() for _ in range(3)])
        import pydevd  # importable, but no debugger runs
        b.reinstall_hooks()
        print(b.enabled, b.debugger)
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["True False None", "False [2, 4, 6]", "False None"]


# The engine's own breakpoint commands, run inside a debugged program: the IDE's breakpoint on
# the same line is neither replaced nor removed, in either form; a refused text sends nothing.
ENGINE_BREAKPOINTS_APP = """\
    import pathlib
    from tessaly.vexil.core_access import core_accessor
    from tessaly.vexil.debugger.bridge import BreakpointRecord
    bridge = core_accessor.core.debugger
    here = pathlib.Path(__file__).resolve()
    def table():
        return sorted((line, bp.condition) for line, bp in bridge.debugger.breakpoints.get(str(here), {}).items())
    print("enabled", bridge.enabled)
    print("ide", table())
    bridge.add_breakpoints(BreakpointRecord(here, 40))            # the IDE's line
    bridge.add_breakpoints(BreakpointRecord(here, 41, condition="a\\tb\\nc"))
    bridge.add_breakpoints(BreakpointRecord(here, 42, func_name="x\\ty"))  # refused
    print("added", table())
    bridge.remove_breakpoint(BreakpointRecord(here, 40))
    bridge.remove_breakpoint(BreakpointRecord(here, 41))
    print("removed", table())
    """


@pytest.mark.parametrize("by_id", [False, True])
def test_engine_breakpoints_leave_the_ides_alone(project, debug, by_id):
    project.write("app.py", ENGINE_BREAKPOINTS_APP)
    d = debug(by_id=by_id, breakpoints=[("app.py", 40)])  # past the end: the program never stops
    code, out = d.finish()
    assert code == 0, "".join(d.err)
    assert out.splitlines() == [
        "enabled True",
        "ide [(40, None)]",
        "added [(40, None), (41, 'a\\tb\\nc')]",
        "removed [(40, None)]",
    ]
    assert not d.ide.errors, d.ide.errors


def test_trace_loop_handover_and_scopes(project, debug):
    """run_in_trace_loop runs in the suspended thread and hands back the result or the error;
    while commands are suppressed the IDE hears of no suspension; the scopes end also after an
    error, and a run_and_break breakpoint is gone in every case."""
    project.write("app.py", """\
        import pathlib, threading, time
        from tessaly.vexil.core_access import core_accessor
        from tessaly.vexil.debugger.bridge import PydevdCommand
        bridge = core_accessor.core.debugger
        here = pathlib.Path(__file__).resolve()
        main = threading.current_thread()
        def drive():
            bridge.wait_until_suspended(main, timeout=30)
            print("ran in", bridge.run_in_trace_loop(lambda: threading.current_thread().name, main), flush=True)
            try:
                bridge.run_in_trace_loop(lambda: 1 / 0, main)
            except ZeroDivisionError:
                print("error handed back", flush=True)
            try:
                with bridge.suppress_commands([PydevdCommand.CMD_THREAD_SUSPEND]):
                    bridge.run_and_break(26, main, here, "target")
                    print("suppressed", bridge.suppressed_command_ids, flush=True)
                    raise ValueError("inside")
            except ValueError:
                pass
            print("after", bridge.suppressed_command_ids, sorted(bridge.debugger.breakpoints.get(str(here), {})), flush=True)
            bridge.resume_thread(main)
        def target():
            x = 1
            x += 1
            x += 2
            return x
        threading.Thread(target=drive, name="driver").start()
        stop_here = 1
        print("target", target(), flush=True)
        """)
    d = debug(breakpoints=[("app.py", 29)])
    first = d.ide.next_suspension(0)
    assert frames_of(first)[0] == ("<module>", "app.py", 29)
    code, out = d.finish()
    assert code == 0, "".join(d.err)
    assert out.splitlines() == [
        "ran in MainThread",
        "error handed back",
        "suppressed [105]",
        "after [] [29]",
        "target 4",
    ]
    assert len(d.ide.suspensions) == 1  # the stop at line 26 was held back from the IDE


@pytest.mark.parametrize("args, expected", [
    (["P", "--port", "5678", "--file", "app.py", "x"],
     ['"P"', "--module", "--port", "5678", "--file", "tessaly", "run", "app.py", "x"]),
    (["P", "--module", "--port", "5678", "--file", "pkg.main", "-v"],
     ['"P"', "--module", "--module", "--port", "5678", "--file", "tessaly", "run", "-m", "pkg.main", "-v"]),
    (["P", "--file", "/tmp/abc/body/app.py"],
     ['"P"', "--module", "--file", "tessaly", "run", "/tmp/abc/body/app.py"]),
])
def test_pydev_proxy_rewrites_the_debuggers_command_line(python, args, expected):
    res = python(f"""
        from tessaly.vexil.cli import PydevProxyCommand
        print(PydevProxyCommand.rewritten_argv({args!r}))
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == repr(expected)


@pytest.mark.parametrize("args", [["pydev_proxy", PYDEVD_SCRIPT, "--port", "1"],
                                  ["pydev_proxy", PYDEVD_SCRIPT, "--file"]])
def test_pydev_proxy_without_a_target_ends_with_a_message(project, args):
    res = project.run(*args)
    assert res.returncode == 1
    assert "Traceback" not in res.stderr and len(res.stderr.strip().splitlines()) == 1, res.stderr


def test_a_reload_drops_the_debuggers_skip_caches_of_its_file(python):
    """pydevd caches per function whether it holds breakpoints, keyed by its code or by (first
    line, name, file): after a reload of a file its entries go, those of other files stay."""
    res = python("""
        import pydevd
        from tessaly.vexil.utils import pydevd_adapter
        a = compile("def f(): return 1", "/p/a.py", "exec")
        b = compile("def f(): return 2", "/p/b.py", "exec")
        cache = pydevd.global_cache_frame_skips
        keys = {"code a": a, "code b": b, "line a": (a, 3), "line b": (b, 3), "triple a": (1, "f", "/p/a.py"),
                "triple b": (1, "f", "/p/b.py"), "triple line a": ((1, "f", "/p/a.py"), 4)}
        cache.update({key: 1 for key in keys.values()})
        pydevd.global_cache_skips[a] = 1
        pydevd_adapter.forget_file_caches("/p/a.py")
        print(sorted(name for name, key in keys.items() if key in cache), len(pydevd.global_cache_skips))
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split("\n")[0] == "['code b', 'line b', 'triple b'] 0"


def test_engine_files_and_marked_frames_go_into_the_debuggers_tables(python):
    """The frame stacks' and fast debug's files become pydevd's own (kind 2, not traced); a marked
    function is one that holds breakpoints (1), under pydevd's key of its frames; both need pydevd."""
    res = python("""
        import sys, types
        from pathlib import Path
        from tessaly.vexil.debugger import DebuggerBridge
        b = DebuggerBridge(None)
        symbol = types.SimpleNamespace(typed_node=types.SimpleNamespace(start_line=3), name="f",
                                       module=types.SimpleNamespace(path=Path("/p/a.py")))
        for call in (b.add_dont_trace_files, lambda: b.mark_frame_skip_cache(symbol)):
            try:
                call()
            except ImportError:
                print("needs pydevd")
        for name in ("thread_stacks", "fast_debug"):
            module = types.ModuleType("tessaly.vexil.frames." + name)
            module.__file__ = "/somewhere/" + name + ".py"
            sys.modules[module.__name__] = module
        import pydevd
        from _pydevd_bundle.pydevd_dont_trace_files import DONT_TRACE
        DONT_TRACE["fast_debug.py"] = 1
        b.add_dont_trace_files(); b.add_dont_trace_files()
        print(DONT_TRACE["thread_stacks.py"], DONT_TRACE["fast_debug.py"])
        code = compile("def f(): pass", "/p/a.py", "exec")
        cache = pydevd.global_cache_frame_skips
        cache[(3, "f", "/p/a.py")] = 0
        b.mark_frame_skip_cache(symbol)
        b.mark_frame_skip_cache(symbol, code)
        print(cache[(3, "f", "/p/a.py")], cache[code])
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["needs pydevd", "needs pydevd", "2 2", "1 1"]


# The IDE's debugger script under either spelling of its path: the system's, or the folder of
# links that debugpy carries (which the start-up puts first on sys.path when debugpy is loaded).
VENDORED_SCRIPT = "/usr/lib/python3/dist-packages/debugpy/_vendored/pydevd/pydevd.py"


@pytest.mark.parametrize("script", [PYDEVD_SCRIPT, pytest.param(VENDORED_SCRIPT, marks=pytest.mark.skipif(
    not Path(VENDORED_SCRIPT).exists(), reason="debugpy is not installed"))], ids=["system", "debugpy"])
def test_pydevd_is_loaded_once_whatever_the_spelling_of_its_script(project, debug, script):
    project.write("app.py", """\
        import collections, os, sys
        seen = collections.defaultdict(dict)
        for name, m in list(sys.modules.items()):
            f = getattr(m, "__file__", None)
            if f and ("pydev" in f or "debugpy" in f):
                seen[os.path.realpath(f)][id(m)] = name
        print("twice", {k: sorted(v.values()) for k, v in seen.items() if len(v) > 1})
        from tessaly.vexil.core_access import core_accessor
        print("enabled", core_accessor.core.debugger.enabled)
        """)
    d = debug(script=script)
    code, out = d.finish()
    assert code == 0, "".join(d.err)
    assert out.splitlines() == ["twice {}", "enabled True"]


def test_installing_twice_or_after_fork_wraps_each_point_once(project, debug):
    project.write("app.py", """\
        import os
        from tessaly.vexil.core_access import core_accessor
        from _pydevd_bundle.pydevd_frame import PyDBFrame
        from _pydevd_bundle.pydevd_comm import ReaderThread
        from _pydevd_bundle import pydevd_utils
        bridge = core_accessor.core.debugger
        def points():
            d = bridge.debugger
            return [d._do_wait_suspend, d.process_internal_commands, d.notify_thread_created,
                    d.on_breakpoints_changed, d.writer.add_command, PyDBFrame.__dict__["trace_dispatch"],
                    ReaderThread.__dict__["process_command"], pydevd_utils.get_non_pydevd_threads]
        from tessaly.vexil.utils.globals_registry import globals_registry
        first = points()
        print("wrapped", [globals_registry.is_registered(p) for p in first].count(False))
        bridge.reinstall_hooks(); bridge.reinstall_hooks()
        print("same", all(a is b for a, b in zip(first, points())),
              bridge.saved_get_non_pydevd_threads.__module__)
        pid = os.fork()
        if pid == 0:
            print("child", all(a is b for a, b in zip(first, points())), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent", all(a is b for a, b in zip(first, points())), flush=True)
        """)
    d = debug()
    code, out = d.finish()
    assert code == 0, "".join(d.err)
    # Every point is the engine's replacement (those on a class too), once.
    assert out.splitlines() == ["wrapped 0", "same True _pydevd_bundle.pydevd_utils", "child True", "parent True"]


@pytest.mark.parametrize("by_id", [False, True])
def test_open_files_of_the_ide_give_the_debugger_their_records(project, debug, by_id):
    """The IDE link's open-files command hands each open file to the debugger as a record of
    line -1 (pydevd then traces the file), and takes it back when the file is closed."""
    project.write("other.py", "x = 1\n")
    project.write("app.py", """\
        import os, pathlib, time
        from tessaly.vexil.core_access import core_accessor
        bridge = core_accessor.core.debugger
        print("READY", flush=True)
        while not os.path.exists("stop"):
            if os.path.exists("show"):
                os.remove("show")
                table = bridge.debugger.breakpoints
                print("TABLE", sorted((pathlib.Path(f).name, sorted(lines)) for f, lines in table.items() if lines), flush=True)
            time.sleep(0.05)
        """)
    plugin = FakePlugin()
    try:
        d = debug(by_id=by_id, env=plugin.env)
        d.wait_output("READY")
        plugin.wait_connected()
        app, other = str(project.folder / "app.py"), str(project.folder / "other.py")
        for files, expected in (([app, other], "TABLE [('app.py', [-1]), ('other.py', [-1])]"),
                                ([other], "TABLE [('other.py', [-1])]")):
            plugin.send({"ID": "UpdateOpenFiles", "files": files})
            plugin.wait_for_id("UpdateOpenFiles", count=1 if files == [app, other] else 2)
            time.sleep(0.3)
            (project.folder / "show").write_text("")
            d.wait_output(expected)
        (project.folder / "stop").write_text("")
        code, out = d.finish()
        assert code == 0, "".join(d.err)
        assert not d.ide.errors, d.ide.errors
        assert "Traceback" not in "".join(d.err)
    finally:
        plugin.close()


def test_handover_timeout_and_scopes_without_a_debugger(python):
    """A hand-over nobody takes times out, leaves the slot empty and is never run later; the
    scopes nest and take back their own entries, also when their block raises."""
    res = python("""
        import threading
        from tessaly.vexil.debugger.bridge import DebuggerBridge, BreakpointRecord
        b = DebuggerBridge(None)
        ran = []
        try:
            b.run_in_trace_loop(lambda: ran.append(1), threading.current_thread())
        except RuntimeError as e:
            print(e, b.pending_trace_loop_command, ran)
        try:
            b.wait_until_suspended(threading.current_thread(), timeout=0.2, raise_on_timeout=True)
        except TimeoutError as e:
            print(e)
        try:
            with b.suppress_commands([105]):
                with b.suppress_commands([105, 106]):
                    print(b.suppressed_command_ids)
                    raise ValueError
        except ValueError:
            pass
        with b.suppress_commands([105]):
            with b.suppress_commands([]):
                pass
            print(b.suppressed_command_ids)
        t = threading.current_thread()
        try:
            with b.mark_engine_stepping(t):
                print(b.engine_stepping[t.ident])
                raise KeyError
        except KeyError:
            print(b.engine_stepping[t.ident], b.suppressed_command_ids)
        r = BreakpointRecord("/p/a.py", 3, condition="x")
        print(r == BreakpointRecord("/p/a.py", 3), r == BreakpointRecord("/p/a.py", 4), BreakpointRecord.__hash__)
        print(r.log_payload()["func_name"], b.remove_all_breakpoints())
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "Timeout waiting for trace loop cmd to finish None []",
        "Timeout waiting for suspend",
        "[105, 105, 106]",
        "[105]",
        "True",
        "False []",
        "True False None",
        "None []",
    ]
