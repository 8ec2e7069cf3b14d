"""Error types, guard scopes, the reporter of engine failures and the user-traceback printer."""
import contextlib
import os
import sys
import textwrap
import traceback

import pytest

from conftest import run_python

errors = pytest.importorskip("tessaly.vexil.errors")
logs = pytest.importorskip("tessaly.vexil.logs")
settings_mod = pytest.importorskip("tessaly.vexil.settings")
plog = pytest.importorskip("tessaly.vexil._stdlib.logging")

RED = "\x1b[38;2;255;0;0m"
HEADER = "Traceback (most recent call last):"


@pytest.fixture
def records(captured):
    return captured


@pytest.fixture
def use_settings(monkeypatch):
    original = settings_mod.get_settings

    def apply(**changes):
        def patched():
            s = original()
            for key, value in changes.items():
                setattr(s, key, value)
            return s

        monkeypatch.setattr(settings_mod, "get_settings", patched)

    return apply


def messages(records):
    return [(r.levelname, r.getMessage()) for r in records]


def catalogue(name):
    text = getattr(__import__("tessaly.vexil.constants", fromlist=["messages"]).messages, name)
    return text() if callable(text) else text


# ---------------------------------------------------------------------------------------------
# Error types


def test_type_hierarchy():
    assert issubclass(errors.EngineError, Exception)
    assert issubclass(errors.CannotReloadError, errors.EngineError)
    assert issubclass(errors.UserCodeError, BaseException) and not issubclass(errors.UserCodeError, Exception)
    assert issubclass(errors.CapturedError, Exception) and not issubclass(errors.CapturedError, errors.EngineError)
    assert issubclass(errors.UserMessageError, Exception)
    assert errors.USER_ERROR_MARKER == "__qz_user_error__"
    assert errors.__all__ == ["CannotReloadError", "UserMessageError", "reloader_guard", "UserCodeError",
                              "user_code_guard", "defensive_guard"]
    assert errors.__TESSALY__ is True


def test_record_fields():
    assert errors.CannotReloadError("why").reason == "why"
    assert errors.CannotReloadError(reason="why") == errors.CannotReloadError("why")
    assert errors.UserMessageError(message="m").message == "m"
    inner = ValueError("x")
    assert errors.CapturedError(inner).exception is inner
    assert errors.UserCodeError.__module__ == "tessaly.vexil.errors"


def raise_in(path, source, name="f"):
    """Runs a function compiled as if from `path` and returns the exception it raised."""
    ns = {}
    exec(compile(textwrap.dedent(source), path, "exec"), ns)
    try:
        ns[name]()
    except BaseException as e:  # noqa: B902
        return e.with_traceback(e.__traceback__.tb_next)  # from the user's function inward
    raise AssertionError("did not raise")


@pytest.mark.parametrize("exception, message", [
    (ValueError("bad value"), "ValueError: bad value"),
    (ValueError(), "ValueError: "),
    (KeyError("k"), "KeyError: 'k'"),
    (KeyboardInterrupt(), "KeyboardInterrupt: "),
])
def test_user_code_error_message(exception, message):
    err = errors.UserCodeError(exception=exception, path="/nowhere.py", traceback=None)
    assert (err.message, err.line, err.traceback) == (message, -1, None)


@pytest.mark.parametrize("lineno, line", [(None, -1), (0, -1), (7, 7)])
def test_user_code_error_of_a_syntax_error(lineno, line):
    exc = SyntaxError("invalid syntax")
    exc.lineno = lineno
    tb = raise_in("/elsewhere.py", "def f():\n    raise ValueError\n").__traceback__
    err = errors.UserCodeError(exc, "/project/app.py", tb)
    assert err.line == line
    assert err.traceback is tb  # kept as given


def test_user_code_error_takes_the_deepest_entry_in_its_file(tmp_path):
    path = str(tmp_path / "app.py")
    exc = raise_in(path, """
        def f():
            g()

        def g():
            raise RuntimeError("deep")
    """)
    err = errors.UserCodeError(exc, path, exc.__traceback__)
    assert err.traceback.tb_frame.f_code.co_name == "g"
    assert err.line == 6 == err.traceback.tb_lineno
    other = errors.UserCodeError(exc, str(tmp_path / "other.py"), exc.__traceback__)
    assert (other.traceback, other.line) == (None, -1)


# ---------------------------------------------------------------------------------------------
# reloader_guard and report_reloader_error


def test_reloader_guard_logs_and_continues(records, capfd):
    calls = []
    with errors.reloader_guard(on_error=lambda n: calls.append((n, len(records)))):
        raise KeyError("engine failure")
    assert calls == [(1, 0)]  # called before the failure is reported
    assert messages(records) == [("ERROR", "Reloader Error"), ("MSG", catalogue("reloader_error"))]
    assert "KeyError: 'engine failure'" in records[0].data["traceback"]
    assert RED + catalogue("reloader_error") in capfd.readouterr().err


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_reloader_guard_lets_non_ordinary_exceptions_pass(records, exc_type):
    with pytest.raises(exc_type):
        with errors.reloader_guard():
            raise exc_type()
    assert records == []


def test_reloader_guard_lets_user_errors_pass(records):
    user = errors.UserCodeError(ValueError("u"), "/p.py", None)
    with pytest.raises(errors.UserCodeError) as info:
        with errors.reloader_guard():
            raise user
    assert info.value is user
    marked = ValueError("marked")
    setattr(marked, errors.USER_ERROR_MARKER, True)
    with pytest.raises(ValueError) as info:
        with errors.reloader_guard():
            raise marked
    assert info.value is marked and records == []


def test_reloader_guard_without_failure_reports_nothing(records):
    with errors.reloader_guard():
        pass
    assert records == []


def test_report_reloader_error_reraises_marked_exceptions(records):
    exc = IndexError("user's")
    setattr(exc, errors.USER_ERROR_MARKER, False)  # any value marks it
    with pytest.raises(IndexError) as info:
        try:
            raise exc
        except IndexError as e:
            errors.report_reloader_error(e)
    assert info.value is exc and records == []


def test_report_reloader_error_outside_a_handler_reports_the_given_exception(records, capfd):
    try:
        raise LookupError("kept for later")
    except LookupError as e:
        kept = e
    errors.report_reloader_error(kept)  # as engine code catching in C++ calls it
    assert "LookupError: kept for later" in records[0].data["traceback"]
    assert sys.exc_info() == (None, None, None)
    marked = ValueError("user's")
    setattr(marked, errors.USER_ERROR_MARKER, True)
    with pytest.raises(ValueError) as info:
        errors.report_reloader_error(marked)
    assert info.value is marked
    capfd.readouterr()


def test_report_reloader_error_in_debug_prints_the_traceback(records, use_settings, capfd):
    use_settings(debug=True)
    try:
        raise LookupError("debugging")
    except LookupError as e:
        errors.report_reloader_error(e)
    err = capfd.readouterr().err
    assert HEADER in err and "LookupError: debugging" in err
    assert messages(records)[0] == ("ERROR", "Reloader Error")


CRITICAL_RUN = """
import atexit, sys
from tessaly.vexil import errors
atexit.register(lambda: print("exit handler ran"))
print("before", flush=True)
sys.stdout.write("unflushed ")
with errors.reloader_guard(critical=True):
    raise RuntimeError("fatal engine failure")
print("after")
"""


def test_critical_reloader_error_ends_the_process():
    log = """
import tessaly.vexil.settings as S
_o = S.get_settings
def _p():
    s = _o(); s.log.verbose = True; return s
S.get_settings = _p
from tessaly.vexil import logs
m = logs.LogManager()
logs.log_manager.console_handler = m.console_handler
logs.log_manager.logger.handlers[:] = m.logger.handlers
"""
    r = run_python(log + CRITICAL_RUN)
    assert r.returncode == 1, r.stderr
    assert r.stdout == "before\nunflushed "  # flushed before the immediate exit; no exit handlers
    assert "[CRITICAL][errors][]:" in r.stderr and ")Critical reloader Error" in r.stderr
    assert "RuntimeError: fatal engine failure" in r.stderr
    assert RED + catalogue("critical_reloader_error") in r.stderr
    assert ")Exiting with code 1" in r.stderr


# ---------------------------------------------------------------------------------------------
# defensive_guard


def test_defensive_guard_logs_and_continues(records):
    with errors.defensive_guard():
        raise ZeroDivisionError("oops")
    assert messages(records) == [("ERROR", "Error in defensive code")]
    assert "ZeroDivisionError: oops" in records[0].data["traceback"]


def test_defensive_guard_without_logging(records):
    with errors.defensive_guard(log_error=False):
        raise ZeroDivisionError("oops")
    assert records == []


@pytest.mark.parametrize("changes", [dict(debug=True), dict(test_kind="unit"), dict(test_kind="e2e")])
def test_defensive_guard_propagates_in_debug_and_test_runs(records, use_settings, changes):
    use_settings(**changes)
    with pytest.raises(ZeroDivisionError):
        with errors.defensive_guard():
            raise ZeroDivisionError("oops")
    assert records == []


def test_defensive_guard_lets_user_errors_pass(records):
    with pytest.raises(errors.UserCodeError):
        with errors.defensive_guard():
            raise errors.UserCodeError(ValueError(), "/p.py", None)
    assert records == []


# ---------------------------------------------------------------------------------------------
# user_code_guard


def test_user_code_guard_wraps_and_prints(records, capfd, tmp_path):
    path = str(tmp_path / "app.py")
    exc = None
    with pytest.raises(errors.UserCodeError) as info, program_stderr_unreplaced():
        with errors.user_code_guard(path):
            exc = raise_in(path, "def f():\n    raise ValueError('bad value')\n")
            raise exc
    err = info.value
    assert err.exception is exc and err.path == path and err.line == 2
    assert err.__context__ is exc
    assert messages(records) == [("INFO", "User Error")]
    printed = capfd.readouterr().err
    assert printed.startswith(RED + HEADER)
    assert f'File "{path}", line 2, in f' in printed and "ValueError: bad value" in printed


def test_user_code_guard_exit_called_outside_a_handler(records, capfd):
    # As native callers do: the guard's exit is called with an exception that is not the one
    # being handled; the wrapper still chains to it and the report names it.
    exc = raise_in("/p.py", "def f():\n    raise ValueError('direct')\n")
    guard = errors.user_code_guard("/p.py")
    guard.__enter__()
    with pytest.raises(errors.UserCodeError) as info:
        guard.__exit__(type(exc), exc, exc.__traceback__)
    assert info.value.exception is exc and info.value.__context__ is exc
    assert "ValueError: direct" in capfd.readouterr().err


@pytest.mark.parametrize("make", [
    lambda: errors.EngineError("engine"),
    lambda: errors.CannotReloadError("cannot"),
    lambda: errors.UserCodeError(ValueError("inner"), "/p.py", None),
])
def test_user_code_guard_passes_engine_and_wrapped_errors(records, capfd, make):
    raised = make()
    with pytest.raises(type(raised)) as info:
        with errors.user_code_guard("/p.py"):
            raise raised
    assert info.value is raised
    assert records == [] and capfd.readouterr().err == ""


ENGINE_FILE = os.path.join(os.path.dirname(os.path.abspath(errors.__file__)), "runner_part.py")
RAISE_TYPE_ERROR = "def f():\n    raise TypeError('expected str, not module')\n"


# Whose error the guard sees: a fault in code (here a TypeError) that no frame of the program saw
# (raised natively, or in the engine's own files) is the engine's and passes on unchanged for the
# reloader guard around to report. The program's errors are wrapped as the user's, and so are
# the errors the engine raises natively on purpose, as python would, for the program's input.
@pytest.mark.parametrize("make, engine_s", [
    (lambda: TypeError("raised natively"), True),
    (lambda: KeyError("raised natively"), True),
    (lambda: raise_in(ENGINE_FILE, RAISE_TYPE_ERROR), True),
    (lambda: raise_in("/p.py", RAISE_TYPE_ERROR), False),
    (lambda: ValueError("source code string cannot contain null bytes"), False),
    (lambda: AttributeError("module 'tessaly_config' has no attribute 'Config'"), False),
    (lambda: SyntaxError("invalid syntax", ("/p.py", 1, 1, "x x")), False),
    (lambda: ModuleNotFoundError("No module named 'gone'"), False),
    (lambda: RecursionError("maximum recursion depth exceeded"), False),
    (lambda: KeyboardInterrupt(), False),
], ids=["native-fault", "native-lookup", "engine-file", "user-file", "bad-source", "bad-config", "syntax",
        "missing-module", "recursion", "interrupt"])
def test_user_code_guard_tells_engine_errors_from_the_user_s(records, capfd, make, engine_s):
    exc = make()
    guard = errors.user_code_guard("/p.py")
    guard.__enter__()
    if engine_s:
        assert guard.__exit__(type(exc), exc, exc.__traceback__) is False
        assert records == [] and capfd.readouterr().err == ""
    else:
        with pytest.raises(errors.UserCodeError) as info:
            guard.__exit__(type(exc), exc, exc.__traceback__)
        assert info.value.exception is exc
        assert messages(records) == [("INFO", "User Error")]


def test_user_code_guard_wraps_interrupts(records, capfd):
    with pytest.raises(errors.UserCodeError) as info:
        with errors.user_code_guard("/p.py"):
            raise KeyboardInterrupt
    assert isinstance(info.value.exception, KeyboardInterrupt)
    capfd.readouterr()


def test_nested_user_code_guards_print_once(records, capfd):
    with pytest.raises(errors.UserCodeError):
        with errors.user_code_guard("/outer.py"):
            with errors.user_code_guard("/inner.py"):
                raise ValueError("once")
    assert messages(records) == [("INFO", "User Error")]
    assert capfd.readouterr().err.count("ValueError: once") == 1


def test_user_code_guard_without_wrapping_marks(records, capfd):
    exc = ValueError("plain")
    with pytest.raises(ValueError) as info:
        with errors.user_code_guard("/p.py", wrap=False):
            raise exc
    assert info.value is exc and getattr(exc, errors.USER_ERROR_MARKER) is True
    assert records == [] and capfd.readouterr().err == ""


EXIT_RUN = """
import atexit, sys, threading
from tessaly.vexil import errors
atexit.register(lambda: print("exit handler ran"))
sys.stdout.write("pending output")
sys.stderr.write("pending error ")

def guarded():
    with errors.user_code_guard("app.py"):
        raise SystemExit({code})
    print("after the guard")

if {on_main}:
    guarded()
else:
    worker = threading.Thread(target=guarded)
    worker.start()
    worker.join()
    print("after the thread")
"""


@pytest.mark.parametrize("on_main", [True, False], ids=["main thread", "other thread"])
@pytest.mark.parametrize("code, status, err", [
    ("None", 0, ""),
    ("0", 0, ""),
    ("3", 3, ""),
    ("-1", 255, ""),
    ("True", 1, ""),
    ("'goodbye'", 1, "goodbye\n"),
    ("['a', 1]", 1, "['a', 1]\n"),
])
def test_user_system_exit_ends_the_process(code, status, err, on_main):
    # On the main thread the exit goes on as python's own: nothing after the guard runs, the exit
    # handlers do. On another thread it would end only that thread: the process ends at once, its
    # buffered streams flushed (only a flush shows the text of a pipe's buffered streams).
    r = run_python(EXIT_RUN.format(code=code, on_main=on_main), env={"PYTHONUNBUFFERED": ""})
    assert r.returncode == status, r.stderr
    assert r.stdout == ("pending outputexit handler ran\n" if on_main else "pending output")
    assert r.stderr == "pending error " + err


# ---------------------------------------------------------------------------------------------
# print_user_traceback


@contextlib.contextmanager
def program_stderr_unreplaced():
    """The uncaught report goes to the program's sys.stderr: pytest's own stream would take it
    plain, so the engine's print is seen where a program has not replaced its sys.stderr."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys, "stderr", sys.__stderr__)
        yield


def printed_traceback(exc, capfd):
    capfd.readouterr()
    with program_stderr_unreplaced():
        errors.print_user_traceback(exc)
    out = capfd.readouterr().err
    assert out.startswith(RED) and out.endswith("\x1b[0m\n")
    return out[len(RED):-len("\x1b[0m\n")]


def frames_of(text):
    return [line.strip() for line in text.splitlines() if line.strip().startswith("File ")]


def test_every_user_frame_in_the_order_of_the_calls(tmp_path, capfd):
    path = str(tmp_path / "app.py")
    exc = raise_in(path, """
        def f():
            g(1)

        def g(n):
            if n:
                f2()
            raise ValueError("back in g")

        def f2():
            g(0)
    """)
    text = printed_traceback(exc, capfd)
    # f -> g -> f2 -> g: the file is visited again, and each visit shows where it was called.
    assert frames_of(text) == [f'File "{path}", line 3, in f', f'File "{path}", line 7, in g',
                               f'File "{path}", line 11, in f2', f'File "{path}", line 8, in g']
    assert text.rstrip().endswith("ValueError: back in g")


def two_file_error(tmp_path, first_line_one):
    lib = str(tmp_path / "lib.py")
    app = str(tmp_path / "app.py")
    ns_lib = {}
    exec(compile("def boom():\n    raise KeyError('lib')\n", lib, "exec"), ns_lib)
    app_source = ("def f(): boom()\n" if first_line_one else "\ndef f():\n    boom()\n")
    ns_app = {"boom": ns_lib["boom"]}
    exec(compile(app_source, app, "exec"), ns_app)
    try:
        ns_app["f"]()
    except KeyError as e:
        return e.with_traceback(e.__traceback__.tb_next), app, lib


def test_frames_of_two_files_in_order(tmp_path, capfd):
    exc, app, lib = two_file_error(tmp_path, first_line_one=False)
    assert frames_of(printed_traceback(exc, capfd)) == [f'File "{app}", line 3, in f', f'File "{lib}", line 2, in boom']


def test_first_frame_at_line_one_is_kept(tmp_path, capfd):
    exc, app, lib = two_file_error(tmp_path, first_line_one=True)
    assert frames_of(printed_traceback(exc, capfd)) == [f'File "{app}", line 1, in f', f'File "{lib}", line 2, in boom']


def test_engine_frames_are_left_out(tmp_path, capfd):
    import tessaly.vexil as vexil

    engine_file = os.path.join(vexil.__path__[0], "some_module.py")
    injected = str(tmp_path / "user.py")
    exc = raise_in(engine_file, "def f():\n    raise OSError('engine only')\n")
    text = printed_traceback(exc, capfd)
    assert text.startswith(HEADER + "\n") and frames_of(text) == []
    assert "OSError: engine only" in text
    # a frame at the injected-code line is left out as well
    exc = raise_in(injected, "\n" * 9998 + "def f():\n    raise OSError('injected')\n")
    assert frames_of(printed_traceback(exc, capfd)) == []


def test_user_project_in_a_folder_named_like_the_product(tmp_path, capfd):
    path = str(tmp_path / "tessaly" / "app.py")
    exc = raise_in(path, "def f():\n    raise ValueError('mine')\n")
    assert frames_of(printed_traceback(exc, capfd)) == [f'File "{path}", line 2, in f']


def test_chained_exceptions_go_through_the_filter(tmp_path, capfd):
    path = str(tmp_path / "app.py")
    exc = raise_in(path, """
        def g():
            raise KeyError("first")

        def f():
            try:
                g()
            except KeyError:
                raise ValueError("second")
    """)
    text = printed_traceback(exc, capfd)
    # each traceback of the chain with all its user frames: f -> g for the first, f for the second
    assert frames_of(text) == [f'File "{path}", line 7, in f', f'File "{path}", line 3, in g',
                               f'File "{path}", line 9, in f']
    assert "During handling of the above exception" in text


RAW = "_extract_from_extended_frame_gen"


def test_stack_summary_routine_is_restored_exactly(tmp_path, capfd):
    raw = traceback.StackSummary.__dict__[RAW]
    errors.print_user_traceback(raise_in(str(tmp_path / "a.py"), "def f():\n    raise ValueError\n"))
    capfd.readouterr()
    assert traceback.StackSummary.__dict__[RAW] is raw
    assert isinstance(raw, classmethod)

    class Sub(traceback.StackSummary):
        pass

    # the restored classmethod still binds subclasses
    assert type(Sub.extract(traceback.walk_stack(None), limit=1)) is Sub


def test_stack_summary_routine_is_restored_when_printing_fails(tmp_path, monkeypatch):
    raw = traceback.StackSummary.__dict__[RAW]
    seen = []

    def failing(*args, **kwargs):
        seen.append(traceback.StackSummary.__dict__[RAW] is raw)
        raise RuntimeError("formatting failed")

    monkeypatch.setattr(traceback, "format_exception", failing)
    with pytest.raises(RuntimeError, match="formatting failed"):
        errors.print_user_traceback(ValueError("x"))
    assert seen == [False]  # replaced while formatting
    assert traceback.StackSummary.__dict__[RAW] is raw


def test_overlapping_printers_in_two_threads_restore_the_routine(capfd):
    import threading
    import time

    raw = traceback.StackSummary.__dict__[RAW]

    class Slow(Exception):
        def __init__(self, delay):
            super().__init__()
            self.delay = delay

        def __str__(self):
            time.sleep(self.delay)  # formatting lets the other thread run meanwhile
            return f"slow {self.delay}"

    first = threading.Thread(target=errors.print_user_traceback, args=(Slow(0.2),))
    second = threading.Thread(target=errors.print_user_traceback, args=(Slow(0.4),))
    first.start()
    time.sleep(0.1)  # the second printer starts while the first still formats ...
    second.start()  # ... and ends after it
    first.join()
    second.join()
    assert traceback.StackSummary.__dict__[RAW] is raw
    err = capfd.readouterr().err
    assert "Slow: slow 0.2" in err and "Slow: slow 0.4" in err


# ---------------------------------------------------------------------------------------------
# config_code_guard


def test_config_code_guard_not_critical_continues(records, capfd):
    import tessaly.vexil.constants as constants

    path = str(getattr(constants, "CONFIG_FILE_PATH", getattr(constants, "PROJECT_CONFIG_PATH", "")))
    with errors.config_code_guard(critical=False):
        raise raise_in(path, "def f():\n    raise ValueError('bad hook')\n")
    assert messages(records) == [("INFO", "User Error"), ("MSG", catalogue("config_code_error"))]
    err = capfd.readouterr().err
    assert err.index("ValueError: bad hook") < err.index(catalogue("config_code_error"))
    assert f'File "{path}", line 2' in err


def test_config_code_guard_lets_engine_errors_pass(records):
    with pytest.raises(errors.CannotReloadError):
        with errors.config_code_guard(False):
            raise errors.CannotReloadError("engine")
    assert records == []


def test_config_code_guard_critical_ends_the_process():
    r = run_python("""
from tessaly.vexil import errors
with errors.config_code_guard(critical=True):
    raise ValueError("broken config")
print("after")
""")
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    assert "ValueError: broken config" in r.stderr
    assert catalogue("config_code_error") in r.stderr


# ---------------------------------------------------------------------------------------------
# The user's program under `tessaly run`


def test_user_error_in_a_program_shows_only_user_frames(project):
    project.write("app.py", """
        import helper


        def main():
            helper.work()


        main()
    """)
    project.write("helper.py", """
        def work():
            step()


        def step():
            raise ValueError("user failure")
    """)
    r = project.run("run", "app.py")
    assert r.returncode == 1, r.stderr
    err = r.stderr
    assert RED + HEADER in err and "ValueError: user failure" in err
    assert frames_of(err) == [f'File "{project.folder / "app.py"}", line 9, in <module>',
                              f'File "{project.folder / "app.py"}", line 6, in main',
                              f'File "{project.folder / "helper.py"}", line 3, in work',
                              f'File "{project.folder / "helper.py"}", line 7, in step']
    import tessaly

    assert tessaly.__path__[0] not in err and "runpy" not in err


def test_an_engine_failure_around_the_program_is_reported_as_the_engine_s(project):
    # A test double: the runner's own step inside the user-code guard fails natively, before the
    # program's first line, as an engine fault there would.
    project.write("tessaly_config.py", """\
        import os
        from tessaly.vexil.core.config import BaseConfig
        class Config(BaseConfig):
            def on_start(self, argv):
                from tessaly.vexil import cli
                cli.FileMainRunner.install_main = staticmethod(os.fspath)
        """)
    project.write("app.py", "print('program ran')\n")
    r = project.run("run", "app.py", env={"HOME": str(project.home)})
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert catalogue("critical_reloader_error") in r.stderr
    assert HEADER not in r.stderr, r.stderr


@pytest.mark.parametrize("argument, status, err", [("", 3, ""), ("'bye'", 1, "bye\n"), ("None", 0, "")])
def test_user_system_exit_in_a_program(project, argument, status, err):
    project.write("app.py", f"""
        import atexit, sys
        atexit.register(lambda: print("exit handler ran"))
        print("output", end="")
        sys.exit({argument or 3})
    """)
    r = project.run("run", "app.py")
    assert (r.returncode, r.stdout) == (status, "outputexit handler ran\n"), r.stderr
    assert r.stderr.endswith(err)
    assert HEADER not in r.stderr
