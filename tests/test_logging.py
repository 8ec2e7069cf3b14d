"""The log manager: loggers and their names, levels, console and file lines, record enrichment."""
import json
import logging as user_logging
import re
import sys
import threading
import time

import pytest

from conftest import run_python

logs = pytest.importorskip("tessaly.vexil.logs")
settings_mod = pytest.importorskip("tessaly.vexil.settings")
plog = pytest.importorskip("tessaly.vexil._stdlib.logging")


from conftest import RecordCapture as Capture


@pytest.fixture
def use_settings(monkeypatch):
    """use_settings(**changes): get_settings returns records with these changes ("log.x" for
    the logging sub-record) until the test ends."""
    original = settings_mod.get_settings

    def apply(**changes):
        def patched():
            s = original()
            for key, value in changes.items():
                target = s
                *path, last = key.split(".")
                for part in path:
                    target = getattr(target, part)
                setattr(target, last, value)
            return s

        monkeypatch.setattr(settings_mod, "get_settings", patched)

    return apply


@pytest.fixture
def manager(use_settings):
    """make(**settings): a new LogManager built under those settings, with a capturing handler."""

    def make(**changes):
        use_settings(**changes)
        mgr = logs.LogManager()
        cap = Capture()
        mgr.logger.addHandler(cap)
        mgr.captured = cap.records
        return mgr

    return make


@pytest.mark.parametrize("name, expected", [
    ("tessaly.vexil.core.watcher", "core.watcher"),
    ("tessaly.vexil.logs", "logs"),
    ("tessaly.fast.utils.ast_utils", "tessaly.fast.utils.ast_utils"),
    ("CP", "CP"),
    ("tessaly.vexil", "tessaly.vexil"),
    ("tessaly.vexilx.mod", "tessaly.vexilx.mod"),
])
def test_logger_names(name, expected):
    logger = logs.log_manager.get_logger(name)
    assert logger.name == expected
    assert logger.manager is logs.log_manager
    assert isinstance(logger, logs.Logger)


def test_levels_are_registered_under_their_names():
    assert logs.USER_DEBUG_LEVEL == 45
    assert plog.getLevelName(25) == "MSG"
    assert plog.getLevelName(45) == "USER_DEBUG"


def test_default_manager_levels():
    mgr = logs.log_manager
    assert mgr.level == 20
    assert mgr.logger.level == 20
    assert mgr.console_handler.level == 60  # console output is off by default
    assert mgr.file_handler is None
    assert mgr.logger.name == "tessaly"
    assert mgr.logger.propagate is False


@pytest.mark.parametrize("debug, verbose, level, console_level", [
    (False, False, 20, 60),
    (False, True, 20, 20),
    (True, False, 10, 60),
    (True, True, 10, 10),
])
def test_construction_levels(manager, debug, verbose, level, console_level):
    mgr = manager(**{"log.debug": debug, "log.verbose": verbose})
    assert (mgr.level, mgr.logger.level, mgr.console_handler.level) == (level, level, console_level)


def test_each_operation_emits_at_its_level(manager):
    mgr = manager(**{"log.debug": True})
    log = mgr.get_logger("tessaly.vexil.core")
    log.debug("d")
    log.user_debug("u")
    log.info("i")
    log.message("m")
    log.warning("w")
    log.error("e")
    log.critical("c")
    assert [(r.levelname, r.levelno, r.getMessage(), r.name) for r in mgr.captured] == [
        ("DEBUG", 10, "d", "core"), ("USER_DEBUG", 45, "u", "core"), ("INFO", 20, "i", "core"),
        ("MSG", 25, "m", "core"), ("WARNING", 30, "w", "core"), ("ERROR", 40, "e", "core"),
        ("CRITICAL", 50, "c", "core"),
    ]


def test_debug_records_need_debug_logging(manager, use_settings):
    mgr = manager()
    log = mgr.get_logger("x")
    log.debug("hidden")
    log.user_debug("shown")
    assert [r.getMessage() for r in mgr.captured] == ["shown"]
    # The switch is read at each call: a manager made with debug logging stops debug records
    # once the switch is off again.
    mgr = manager(**{"log.debug": True})
    use_settings(**{"log.debug": False})
    mgr.get_logger("x").debug("hidden")
    assert mgr.captured == []


def test_records_below_the_level_change_nothing(manager):
    mgr = manager()
    data, markdown, tags = {"a": "é"}, ["x"], ["t"]
    mgr.log("x", 10, "below", data=data, markdown=markdown, tags=tags, exc_info=True, frame=sys._getframe())
    assert (data, markdown, tags) == ({"a": "é"}, ["x"], ["t"])
    assert mgr.captured == [] and mgr.flush_thread is None


def test_record_extras_default_to_empty(manager):
    mgr = manager()
    mgr.get_logger("x").info("plain")
    (record,) = mgr.captured
    assert (record.data, record.tags, record.markdown) == ({}, [], [])


@pytest.mark.parametrize("test_kind, data_kept", [(None, False), ("cluster", False), ("e2e", False),
                                                  ("unit", True), ("integr", True)])
def test_ascii_reduction(manager, test_kind, data_kept):
    mgr = manager(test_kind=test_kind)
    mgr.get_logger("x").info("caf\u00e9 costs 5\u20ac!", data={"k\u00e9y": "v\u00e4l", "n": [1, (2, 3)]},
                             tags=["t\u00e4g"], markdown=["**\u00fc**"])
    (record,) = mgr.captured
    assert record.getMessage() == "caf costs 5!"
    if data_kept:
        assert record.data == {"k\u00e9y": "v\u00e4l", "n": [1, (2, 3)]}
        assert (record.tags, record.markdown) == (["t\u00e4g"], ["**\u00fc**"])
    else:
        assert record.data == {"ky": "vl", "n": [1, [2, 3]]}
        assert (record.tags, record.markdown) == (["tg"], ["****"])


@pytest.mark.parametrize("data", [
    {"s": "caf\u00e9", "i": 7, "f": 2.5, "neg": -0.0, "b": True, "n": None, "big": 10 ** 30},
    {"nested": {"l\u00e9": [1, (2, ("x\u20ac",))], "ctl": "a\tb\"c\\d\u0001"}},
    {"dup\u00e9": 1, "dup": 2},
    {"inf": float("inf"), "key": {1: "int key"}},
], ids=["scalars", "nested", "keys-that-meet", "beyond-plain"])
def test_record_data_is_what_the_json_round_trip_gives(manager, data):
    mgr = manager()
    mgr.get_logger("x").info("m", data=data)
    (record,) = mgr.captured
    expected = json.loads(json.dumps(data, ensure_ascii=False).encode("ascii", "ignore").decode("ascii"))
    assert repr(record.data) == repr(expected)


def test_unserialisable_data_is_logged_as_text(manager):
    class Odd:
        def __str__(self):
            return "odd-object"

    mgr = manager()
    log = mgr.get_logger("x")
    circular = []
    circular.append(circular)
    log.info("values", data={"obj": Odd(), "set": {1}, "path": __import__("pathlib").Path("/a/b")})
    log.info("keys", data={(1, 2): "tuple key", Odd(): 1})
    log.info("circular", data={"loop": circular})
    values, keys, loop = mgr.captured
    assert values.data == {"obj": "odd-object", "set": "{1}", "path": "/a/b"}
    assert keys.data == {"(1, 2)": "tuple key", "odd-object": 1}
    assert loop.getMessage() == "circular" and isinstance(loop.data["loop"], list)


def test_exc_info_puts_the_traceback_into_data(manager):
    mgr = manager()
    try:
        raise ValueError('a "quoted" text')
    except ValueError:
        mgr.get_logger("x").error("failed", exc_info=True)
    (record,) = mgr.captured
    assert list(record.data) == ["traceback"]
    text = record.data["traceback"]
    assert '"' not in text
    assert "ValueError: a 'quoted' text" in text and text.startswith("Traceback (most recent call last):")


def test_exc_info_keeps_the_callers_data(manager):
    mgr = manager()
    data = {"path": "p"}
    try:
        raise KeyError("k")
    except KeyError:
        mgr.get_logger("x").warning("w", data=data, exc_info=True)
    assert set(data) == {"path", "traceback"}  # the caller's mapping is filled in place


def _frame_of_user_function():
    def inner_func():
        return sys._getframe()

    return inner_func()


def test_frame_adds_one_markdown_call_stack(manager):
    mgr = manager(sanitize=False)
    frame = _frame_of_user_function()
    mgr.get_logger("x").error("with stack", markdown=["first"], frame=frame)
    (record,) = mgr.captured
    assert len(record.markdown) == 2 and record.markdown[0] == "first"
    lines = record.markdown[1].split("\n")
    assert lines[:3] == ["##### Call stack", "|Name|File|Line|", "|---|---|---|"]
    escaped_file = __file__.replace("_", "\\_")
    assert lines[3] == f"|inner\\_func|{escaped_file}|{frame.f_lineno}|"
    assert lines[4].startswith("|\\_frame\\_of\\_user\\_function|")
    assert all(line.count("|") == 4 for line in lines[3:])
    assert "_" not in record.markdown[1].replace("\\_", "")


def test_call_stack_shows_a_user_project_in_a_folder_named_like_the_product(manager, tmp_path):
    mgr = manager(sanitize=False)
    path = str(tmp_path / "tessaly" / "app.py")
    ns = {}
    exec(compile("import sys\ndef here():\n    return sys._getframe()\n", path, "exec"), ns)
    mgr.get_logger("x").error("stack", frame=ns["here"]())
    rows = mgr.captured[0].markdown[0].split("\n")[3:]
    assert rows[0] == "|here|" + path.replace("_", "\\_") + "|3|"


def test_find_caller_names_the_calling_line(manager):
    mgr = manager()
    log = mgr.get_logger("x")
    line = sys._getframe().f_lineno + 1
    log.info("here")
    (record,) = mgr.captured
    assert (record.pathname, record.lineno, record.funcName) == (__file__, line, "test_find_caller_names_the_calling_line")


def test_find_caller_with_stack_info(manager):
    mgr = manager()
    mgr.logger.log(20, "with stack", stack_info=True)  # the engine logger's own road
    (record,) = mgr.captured
    assert (record.pathname, record.funcName) == (__file__, "test_find_caller_with_stack_info")
    assert record.stack_info.startswith("Stack (most recent call last):\n")
    assert not record.stack_info.endswith("\n") and "test_find_caller_with_stack_info" in record.stack_info


def test_threads_keep_their_logger_names(manager):
    mgr = manager()
    barrier = threading.Barrier(4)

    def work(name):
        log = mgr.get_logger(name)
        barrier.wait()
        for i in range(300):
            log.info(f"{name} {i}")

    threads = [threading.Thread(target=work, args=(f"t{n}",)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(mgr.captured) == 1200
    assert all(r.getMessage().split()[0] == r.name for r in mgr.captured)


def test_users_logging_configuration_does_not_reach_the_engine(manager):
    mgr = manager()
    user_logging.disable(user_logging.CRITICAL)
    try:
        mgr.get_logger("x").error("still logged")
    finally:
        user_logging.disable(user_logging.NOTSET)
    assert [r.getMessage() for r in mgr.captured] == ["still logged"]
    assert plog is not user_logging and plog.Logger is not user_logging.Logger
    assert "tessaly" not in user_logging.root.manager.loggerDict


def test_private_copy_imports_stay_private():
    import tessaly.vexil._stdlib.logging.handlers as handlers
    import tessaly.vexil as vexil

    assert handlers.logging is plog
    misc = pytest.importorskip("tessaly.vexil.utils.misc")
    assert misc.is_engine_path(plog.__file__) and not misc.is_engine_path(user_logging.__file__)
    assert handlers.socket.__name__ == "tessaly.vexil._stdlib.socket"
    # The copy's code lies (by name) inside the engine's package folder, its source is served.
    assert plog.__file__.startswith(vexil.__path__[0] + "/_stdlib/logging/")
    assert plog.Logger.log.__code__.co_filename == plog.__file__
    # the same code as the standard module's, renamed
    ours, theirs = plog.Logger.makeRecord.__code__, user_logging.Logger.makeRecord.__code__
    assert (ours.co_code, ours.co_firstlineno, ours.co_qualname) == (theirs.co_code, theirs.co_firstlineno,
                                                                      theirs.co_qualname)
    import linecache
    line = linecache.getline(plog.__file__, plog.Logger.log.__code__.co_firstlineno, plog.__dict__)
    assert line.lstrip().startswith("def log(")


def test_a_failing_emit_is_reported_and_contained(manager):
    mgr = manager()

    class Broken(plog.Handler):
        def emit(self, record):
            raise RuntimeError("handler broke")

    mgr.logger.addHandler(Broken())
    errors_logger_records = []
    cap = Capture()
    logs.log_manager.logger.addHandler(cap)
    try:
        mgr.get_logger("x").info("first")  # must not raise
    finally:
        logs.log_manager.logger.removeHandler(cap)
    errors_logger_records = [r.getMessage() for r in cap.records]
    assert [r.getMessage() for r in mgr.captured] == ["first"]
    assert errors_logger_records == ["Error in defensive code"]
    assert "RuntimeError: handler broke" in cap.records[0].data["traceback"]


def test_a_failing_emit_propagates_in_test_runs(manager):
    mgr = manager(test_kind="unit")

    class Broken(plog.Handler):
        def emit(self, record):
            raise RuntimeError("handler broke")

    mgr.logger.addHandler(Broken())
    with pytest.raises(RuntimeError, match="handler broke"):
        mgr.get_logger("x").info("first")


def test_shared_manager_emit_failure_does_not_recurse(captured):
    class Broken(plog.Handler):
        def emit(self, record):
            raise RuntimeError("always")

    broken = Broken()
    logs.log_manager.logger.addHandler(broken)
    try:
        logs.log_manager.get_logger("x").info("first")
    finally:
        logs.log_manager.logger.removeHandler(broken)
    assert [r.getMessage() for r in captured] == ["first", "Error in defensive code"]


# ---------------------------------------------------------------------------------------------
# Formatting


def make_record(msg="hello", name="core", level=20, **extra):
    record = plog.LogRecord(name, level, __file__, 1, msg, (), None)
    for key, value in extra.items():
        setattr(record, key, value)
    return record


@pytest.fixture
def clock(monkeypatch):
    """Both formatters see 1.5 seconds since load."""
    monkeypatch.setattr(logs.ConsoleFormatter, "start_time", 100.0)
    monkeypatch.setattr(logs.FileFormatter, "start_time", 100.0)
    monkeypatch.setattr(time, "time", lambda: 101.5)


@pytest.mark.parametrize("extra, console, file", [
    (dict(tags=[], data={}), "[INFO][core][]:(1.5000)hello", "(1.5000) hello"),
    (dict(tags=["watch", "reload"], data={}), "[INFO][core][watch|reload]:(1.5000)hello", "(1.5000) hello"),
    (dict(tags=[], data={"k": 1}), "[INFO][core][]:(1.5000)hello\n{'k': 1}", "(1.5000) hello\n{'k': 1}"),
    (dict(), "[INFO][core]:(1.5000)hello", "(1.5000) hello"),
    (dict(tags=[], data={}, msg="two\nlines"), "[INFO][core][]:(1.5000)two\nlines", "(1.5000) two\nlines"),
    (dict(tags=[], data={}, level=25), "[MSG][core][]:(1.5000)hello", "(1.5000) hello"),
])
def test_formatters(clock, extra, console, file):
    fields = {k: extra.pop(k) for k in ("msg", "level") if k in extra}
    record = make_record(**fields, **extra)
    assert logs.ConsoleFormatter().format(record) == console
    assert logs.FileFormatter().format(record) == file


def test_data_dump_is_pretty_printed(clock):
    data = {f"key{i}": "v" * 30 for i in range(4)}
    import pprint
    assert logs.FileFormatter().format(make_record(data=data)) == "(1.5000) hello\n" + pprint.pformat(data)


def test_start_times_are_taken_at_load():
    assert logs.ConsoleFormatter.start_time <= time.time()
    assert abs(logs.ConsoleFormatter.start_time - logs.FileFormatter.start_time) < 5


# ---------------------------------------------------------------------------------------------
# What the user sees: console, messages, log file (fresh interpreters, real streams)

PATCHED = """
import tessaly.vexil.settings as S
_orig = S.get_settings
def _patched():
    s = _orig()
    {changes}
    return s
S.get_settings = _patched
from tessaly.vexil import logs
mgr = logs.LogManager()
log = mgr.get_logger("tessaly.vexil.core.watcher")
"""


def run_logged(changes, body):
    return run_python(PATCHED.format(changes=changes) + body)


def test_console_lines_when_console_output_is_on():
    r = run_logged("s.log.verbose = True", """
log.info("hello", tags=["watch"])
log.user_debug("user debug")
log.error("broken", data={"why": "because"})
""")
    lines = r.stderr.splitlines()
    assert re.fullmatch(r"\[INFO\]\[core\.watcher\]\[watch\]:\(\d+\.\d{4}\)hello", lines[0]), r.stderr
    assert re.fullmatch(r"\[USER_DEBUG\]\[core\.watcher\]\[\]:\(\d+\.\d{4}\)user debug", lines[1])
    assert re.fullmatch(r"\[ERROR\]\[core\.watcher\]\[\]:\(\d+\.\d{4}\)broken", lines[2])
    assert lines[3] == "{'why': 'because'}"


def test_console_is_silent_by_default_but_messages_show():
    r = run_logged("", """
log.info("hello")
log.error("broken")
log.critical("very broken")
log.message("for you")
log.message("an error for you", error=True)
""")
    assert r.stdout == "for you\n"
    assert r.stderr == "\x1b[38;2;255;0;0man error for you\x1b[0m\n"


def test_quiet_manager_makes_its_logger_when_first_asked():
    # Every record of a quiet manager goes nowhere: the logging package is loaded by the first
    # reader of its logger or handlers, which finds them as they would have been made at once.
    r = run_logged("", """
import io, sys
PRIVATE = "tessaly.vexil._stdlib.logging"
log.info("before")
log.critical("before")
mgr.flush()
print(PRIVATE in sys.modules)
stream, sys.stderr = sys.stderr, io.StringIO()
other = logs.LogManager()
other.console_handler = "kept"
fake, sys.stderr = sys.stderr, stream
print(other.logger.name, other.logger.level, other.logger.propagate, other.console_handler)
print(other.logger.handlers[0].stream is fake)
print(PRIVATE in sys.modules, sys.modules[PRIVATE].getLevelName(25), sys.modules[PRIVATE].getLevelName(45))
print(mgr.console_handler.stream is stream, mgr.console_handler.level, mgr.logger.handlers == [mgr.console_handler])
print(type(mgr.console_handler.formatter) is logs.ConsoleFormatter, mgr.file_handler, mgr.buffered_handler)
""")
    assert r.stdout.splitlines() == [
        "False",
        "tessaly 20 False kept",
        "True",
        "True MSG USER_DEBUG",
        "True 60 True",
        "True None None",
    ], r.stderr
    assert r.stderr == ""


@pytest.mark.parametrize("changes, enabled", [
    ("", "False False"),                                    # quiet: every record goes nowhere
    ("s.log.verbose = True", "True False"),                 # a console that shows info, not debug
    ("s.log.verbose = True; s.log.debug = True", "True True"),
])
def test_a_logger_says_whether_a_record_would_reach_a_handler(changes, enabled):
    r = run_logged(changes, """
import sys
print(log.is_enabled_for(20), log.is_enabled_for(10))
print("tessaly.vexil._stdlib.logging" in sys.modules)
""")
    quiet = not changes
    assert r.stdout.splitlines() == [enabled, str(not quiet)], r.stderr


def test_log_file_only_when_given(tmp_path):
    path = tmp_path / "engine.log"
    r = run_logged(f"s.log_file = {str(path)!r}", """
import os
print(os.path.exists(mgr.file_handler.baseFilename))
log.info("first")
log.warning("second", data={"n": 2})
print(open(mgr.file_handler.baseFilename).read(), end="")
""")
    out = r.stdout.splitlines()
    assert out[0] == "True", r.stderr  # opened at once, before the first record
    assert re.fullmatch(r"\(\d+\.\d{4}\) first", out[1])
    assert re.fullmatch(r"\(\d+\.\d{4}\) second", out[2])
    assert out[3] == "{'n': 2}"


@pytest.mark.parametrize("value", ["None", "''", "__import__('pathlib').Path('')"])
def test_no_log_file_without_a_path(value, tmp_path):
    r = run_logged(f"s.log_file = {value}", "print(mgr.file_handler)")
    assert r.stdout == "None\n", r.stderr


def test_user_debug_stream_with_environment_debug():
    r = run_python("""
from tessaly.lib.environ import env
env.debug = True
from tessaly.vexil import logs
log = logs.LogManager().get_logger("x")
log.info("not shown")
log.user_debug("shown")
log.critical("also shown")
""")
    lines = r.stderr.splitlines()
    assert len(lines) == 2, r.stderr
    assert re.fullmatch(r"\(\d+\.\d{4}\) shown", lines[0])
    assert re.fullmatch(r"\(\d+\.\d{4}\) also shown", lines[1])
