"""Suspension of the debugger's tracing of the calling thread, and the suspended-thread test,
with and without the pydevd debugger."""
import importlib
import subprocess
import sys
import threading
import types

import pytest

from conftest import PYTHON, engine_env

debugger_tracing = importlib.import_module("tessaly.vexil.utils.debugger_tracing")
debugger_threads = importlib.import_module("tessaly.vexil.utils.debugger_threads")


def tracer(frame, event, arg):
    return None


@pytest.fixture
def thread_tracer():
    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        yield tracer
    finally:
        sys.settrace(previous)


@pytest.fixture
def holder(monkeypatch):
    """A debugger holder whose original setter is the interpreter's own."""
    fake = types.SimpleNamespace(_original_tracing=sys.settrace)
    monkeypatch.setattr(debugger_tracing, "TracingFunctionHolder", fake)
    return fake


def test_suspend_tracing_with_debugger_holder(holder, thread_tracer):
    with debugger_tracing.suspend_tracing() as value:
        assert value is None
        assert sys.gettrace() is None
    assert sys.gettrace() is thread_tracer


def test_suspend_tracing_restores_on_exception(holder, thread_tracer):
    error = KeyError("inside")
    with pytest.raises(KeyError) as info:
        with debugger_tracing.suspend_tracing():
            assert sys.gettrace() is None
            raise error
    assert info.value is error
    assert sys.gettrace() is thread_tracer


def test_suspend_tracing_nested(holder, thread_tracer):
    with debugger_tracing.suspend_tracing():
        with debugger_tracing.suspend_tracing():
            assert sys.gettrace() is None
        assert sys.gettrace() is None
    assert sys.gettrace() is thread_tracer


def test_suspend_tracing_leaves_other_threads_alone(holder, thread_tracer):
    seen = []
    ready, release = threading.Event(), threading.Event()

    def other():
        sys.settrace(tracer)
        ready.set()
        release.wait(5)
        seen.append(sys.gettrace())
        sys.settrace(None)

    worker = threading.Thread(target=other)
    worker.start()
    ready.wait(5)
    with debugger_tracing.suspend_tracing():
        release.set()
        worker.join(5)
    assert seen == [tracer]


@pytest.mark.parametrize("fake", [
    types.SimpleNamespace(_original_tracing=None),
    types.SimpleNamespace(),
    None,
])
def test_holder_without_original_tracing_does_nothing(monkeypatch, thread_tracer, fake):
    monkeypatch.setattr(debugger_tracing, "TracingFunctionHolder", fake)
    with debugger_tracing.suspend_tracing():
        assert sys.gettrace() is thread_tracer
    debugger_tracing.set_trace_raw(None)
    assert sys.gettrace() is thread_tracer


def test_set_trace_raw_goes_through_the_holder(monkeypatch):
    received = []
    monkeypatch.setattr(debugger_tracing, "TracingFunctionHolder",
                        types.SimpleNamespace(_original_tracing=received.append))
    debugger_tracing.set_trace_raw(tracer)
    debugger_tracing.set_trace_raw(None)
    assert received == [tracer, None]


def test_nothing_happens_without_a_debugger(python):
    result = python("""
        import sys
        def tracer(frame, event, arg):
            return None
        from tessaly.vexil.utils import debugger_tracing
        sys.settrace(tracer)
        with debugger_tracing.suspend_tracing():
            inside = sys.gettrace()
        debugger_tracing.set_trace_raw(None)
        after = sys.gettrace()
        sys.settrace(None)
        loaded = sorted(m for m in sys.modules if "pydev" in m)
        print(inside is tracer, after is tracer, loaded)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "[]"]


@pytest.mark.parametrize("debugger_first", [True, False])
def test_with_pydevd(python, debugger_first):
    # The interpreter's setter is the one pydevd keeps on its holder once it takes over
    # sys.settrace; the module may be loaded before or after the debugger.
    result = python(f"""
        import sys, threading
        def tracer(frame, event, arg):
            return None
        if {debugger_first}:
            import pydevd_tracing
        from tessaly.vexil.utils import debugger_tracing, debugger_threads
        import pydevd_tracing
        pydevd_tracing.replace_sys_set_trace_func()
        pydevd_tracing.TracingFunctionHolder._original_tracing(tracer)
        with debugger_tracing.suspend_tracing():
            inside = sys.gettrace()
        after = sys.gettrace()
        try:
            with debugger_tracing.suspend_tracing():
                raise ValueError("x")
        except ValueError:
            pass
        after_error = sys.gettrace()
        pydevd_tracing.TracingFunctionHolder._original_tracing(None)
        print(inside is None, after is tracer, after_error is tracer,
              debugger_tracing.TracingFunctionHolder is pydevd_tracing.TracingFunctionHolder)

        from _pydevd_bundle.pydevd_additional_thread_info import set_additional_thread_info
        from _pydevd_bundle.pydevd_constants import STATE_SUSPEND, STATE_RUN
        thread = threading.current_thread()
        before = debugger_threads.is_suspended_by_debugger(thread)
        info = set_additional_thread_info(thread)
        info.pydev_state = STATE_SUSPEND
        suspended = debugger_threads.is_suspended_by_debugger(thread)
        info.pydev_state = STATE_RUN
        running = debugger_threads.is_suspended_by_debugger(thread)
        print(before, suspended, running)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["True", "True", "True", "True"]
    assert lines[1].split() == ["False", "True", "False"]


@pytest.mark.parametrize("info, expected", [
    (None, False),
    (types.SimpleNamespace(pydev_state=1), False),
    (types.SimpleNamespace(pydev_state=3), False),
    (types.SimpleNamespace(pydev_state=2), True),
])
def test_is_suspended_by_debugger(info, expected):
    thread = threading.Thread(target=lambda: None)
    if info is not None:
        thread.additional_info = info
    assert debugger_threads.is_suspended_by_debugger(thread) is expected


def test_is_suspended_by_debugger_with_broken_record():
    thread = threading.Thread(target=lambda: None)
    thread.additional_info = types.SimpleNamespace()
    with pytest.raises(AttributeError):
        debugger_threads.is_suspended_by_debugger(thread)


def test_under_an_attached_pydevd(python):
    # A stand-in IDE end accepts pydevd's connection and lets the program run on.
    result = python("""
        import ast, socket, sys, threading
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)

        def ide():
            conn, _ = server.accept()
            conn.sendall(b"501\\t1\\t1.1\\tUNIX\\tID\\n101\\t3\\t\\n")
            while conn.recv(65536):
                pass

        threading.Thread(target=ide, daemon=True).start()
        import pydevd
        pydevd.settrace("127.0.0.1", port=server.getsockname()[1], suspend=False,
                        patch_multiprocessing=False)
        from tessaly.vexil.utils import ast_utils, debugger_tracing
        traced = sys.gettrace()
        with debugger_tracing.suspend_tracing():
            inside = sys.gettrace()
        try:
            with debugger_tracing.suspend_tracing():
                raise ValueError("x")
        except ValueError:
            pass
        after_error = sys.gettrace()
        namespace = {"gettrace": sys.gettrace}
        evaluated = ast_utils.eval_node(ast.parse("gettrace()", mode="eval").body, "<e>", namespace, {})
        ast_utils.exec_module_source(ast.parse("seen = gettrace()").body[0], "<x>", namespace, namespace)
        print(traced is not None, inside is None, after_error is traced, evaluated is None,
              namespace["seen"] is None, sys.gettrace() is traced)
        pydevd.stoptrace()
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"] * 6


# A program started under a trace function set before the engine loads (as debugpy starts
# `-m tessaly run ...`). Every exception event in a thread the debugger traces (one without
# `pydev_do_not_trace`) must come from the program's own calls: its stack holds one of the
# program's frames. The engine's start-up and import run the standard library, which raises and
# catches exceptions of its own; a debugger stopping at raised exceptions would stop there.
TRACED_RUN = """\
import builtins, os, sys, threading
events = []

def local(frame, event, arg):
    if event == "exception" and not getattr(threading.current_thread(), "pydev_do_not_trace", False):
        files, f = [], frame
        while f is not None:
            files.append(f.f_code.co_filename)
            f = f.f_back
        events.append((frame.f_code.co_filename, frame.f_code.co_name, arg[0].__name__, str(arg[1])[:80], files))
    return local

def report():
    sys.settrace(None)
    threading.settrace(None)
    def programs(file):  # the driver, this file, is not the program
        return file.startswith(os.getcwd()) and file != __file__
    raised_here = sorted({str(e[3]) for e in events if programs(e[0])})
    print("RAISED HERE", raised_here, flush=True)
    # Frames without a real file (the frozen import system's) are no debugger's stops.
    print("FOREIGN", [e[:4] for e in events if not e[0].startswith("<") and not any(programs(f) for f in e[4])],
          flush=True)

builtins.report_events = report
sys.settrace(lambda frame, event, arg: local)
threading.settrace(lambda frame, event, arg: local)
sys.argv = ["tessaly", "run", *sys.argv[1:]]
from tessaly.launcher import main
main()
"""

TRACED_APP = """\
import threading
import helper

def caught(text):
    try:
        raise KeyError(text)
    except KeyError:
        pass

caught("in main")
t = threading.Thread(target=caught, args=("in thread",))
t.start()
t.join()
report_events()
"""

TRACED_CONFIG = """\
from tessaly.vexil.core.config import BaseConfig


class Config(BaseConfig):
    def on_start(self, argv):
        try:
            raise ValueError("in on_start")
        except ValueError:
            pass
"""


# Each case: the command line after `run`, and the program's own exceptions the trace must see
# beyond those of the app's module (its configuration's hook at the start, its modules' bodies,
# its threads); a package that -m imports to find its module is the program's code too.
@pytest.mark.parametrize("target, also", [(["app.py"], []), (["-m", "app"], []), (["-m", "pkg.app"], ["in package"])],
                         ids=["script", "module", "module in a package"])
def test_a_traced_program_sees_only_its_own_exceptions(project, target, also):
    project.write("app.py", TRACED_APP)
    project.write("pkg/__init__.py", "try:\n    raise KeyError('in package')\nexcept KeyError:\n    pass\n")
    project.write("pkg/app.py", TRACED_APP)
    project.write("helper.py", "try:\n    {}['in module']\nexcept KeyError:\n    pass\n")
    project.write("tessaly_config.py", TRACED_CONFIG)
    # As a launcher started with a script runs: its folder (the project's) first on sys.path.
    driver = project.write("traced_run.py", TRACED_RUN)
    done = subprocess.run([PYTHON, str(driver), *target], cwd=project.folder, env=engine_env({"HOME": str(project.home)}),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    raised = next(line for line in done.stdout.splitlines() if line.startswith("RAISED HERE"))
    for own in ["in on_start", "'in main'", "'in thread'", "'in module'", *also]:
        assert repr(own) in raised, raised
    assert "FOREIGN []" in done.stdout, done.stdout
