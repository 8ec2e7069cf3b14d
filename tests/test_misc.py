"""General helpers: ending the process, sleeping, scoped replacements of the error stream,
warnings.warn and attributes, module names and loading, and the small tests and parsers."""
import importlib
import inspect
import os
import sys
import threading
import time
import types
import uuid
import warnings
from pathlib import Path

import pytest

from conftest import run_python

misc = importlib.import_module("tessaly.vexil.utils.misc")

# A fresh interpreter whose logging facility and test probe are replaced by recorders that
# print to the (block-buffered, piped) standard output, so that what exit_with_code logs, and in
# which order, is visible, and text it leaves in the buffers is lost unless it flushes.
RECORDERS = """
import sys, types, atexit
import tessaly.vexil.utils.misc as misc
import tessaly.vexil.testing as testing

class Recorder:
    def __init__(self, name):
        self.name = name
    def info(self, text):
        print("INFO", self.name, text)
    def error(self, text):
        print("ERROR", self.name, text)

fake_logs = types.ModuleType("tessaly.vexil.logs")
fake_logs.log_manager = types.SimpleNamespace(get_logger=Recorder)
sys.modules["tessaly.vexil.logs"] = fake_logs
testing.test_probe = types.SimpleNamespace(on_run_end=lambda: print("PROBE END"))
atexit.register(lambda: print("ATEXIT RAN"))
"""
# The streams buffer as they do for a user's program (the environment of the tests may ask for
# unbuffered ones; an empty value does not).
BUFFERED = {"PYTHONUNBUFFERED": ""}


# ---------------------------------------------------------------------------------------------
# Ending the process


@pytest.mark.parametrize("code", [0, 3, 130])
def test_exit_with_code_ends_process_with_code_after_probe_hook_and_log(code):
    proc = run_python(RECORDERS + f"""
print("pending stdout")
sys.stderr.write("pending stderr")
misc.exit_with_code({code})
print("after exit")
""", env=BUFFERED)
    assert proc.returncode == code, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines == ["pending stdout", "PROBE END", f"INFO tessaly.vexil.utils.misc Exiting with code {code}"]
    assert "ATEXIT RAN" not in proc.stdout
    assert proc.stderr == "pending stderr"


def test_exit_with_code_flushes_what_the_stderr_proxy_holds():
    proc = run_python(RECORDERS + """
with misc.stderr_proxy():
    sys.stderr.write("partial line through the proxy")
    misc.exit_with_code(0)
""", env=BUFFERED)
    assert proc.returncode == 0
    assert proc.stderr == "partial line through the proxy"


def test_exit_with_error_logs_prints_and_exits_with_one():
    proc = run_python(RECORDERS + """
from tessaly.vexil.constants import messages
print("TEXT", messages.critical_reloader_error)
misc.exit_with_error()
""", env=BUFFERED)
    assert proc.returncode == 1, proc.stderr
    lines = proc.stdout.splitlines()
    text = lines[0][len("TEXT "):]
    assert text
    assert lines[1:] == [f"ERROR tessaly.vexil.utils.misc {text}", "PROBE END",
                         "INFO tessaly.vexil.utils.misc Exiting with code 1"]
    assert proc.stderr == f"\x1b[38;2;255;0;0m{text}\x1b[0m\n"


class _Recorder:
    def __init__(self):
        self.lines = []

    def get_logger(self, name):
        return types.SimpleNamespace(info=lambda text: self.lines.append(("info", name, text)),
                                     error=lambda text: self.lines.append(("error", name, text)))


@pytest.fixture
def fake_logs(monkeypatch):
    recorder = _Recorder()
    module = types.ModuleType("tessaly.vexil.logs")
    module.log_manager = recorder
    monkeypatch.setitem(sys.modules, "tessaly.vexil.logs", module)
    testing = importlib.import_module("tessaly.vexil.testing")
    monkeypatch.setattr(testing, "test_probe", types.SimpleNamespace(on_run_end=lambda: None))
    return recorder


@pytest.mark.parametrize("has_quit", [True, False])
def test_exit_with_code_falls_back_when_os_exit_returns(monkeypatch, fake_logs, has_quit):
    calls = []
    monkeypatch.setattr(os, "_exit", lambda code: calls.append(("_exit", code)))
    import builtins
    if has_quit:
        monkeypatch.setattr(builtins, "quit", lambda code: calls.append(("quit", code)), raising=False)
    else:
        monkeypatch.delattr(builtins, "quit", raising=False)
    with pytest.raises(SystemExit) as info:
        misc.exit_with_code(7)
    assert info.value.code == 7
    assert calls == [("_exit", 7)] + ([("quit", 7)] if has_quit else [])
    assert fake_logs.lines == [("info", "tessaly.vexil.utils.misc", "Exiting with code 7")]


def test_exit_with_code_does_not_end_when_the_probe_hook_fails(monkeypatch, fake_logs):
    testing = importlib.import_module("tessaly.vexil.testing")

    def failing():
        raise RuntimeError("probe failed")

    monkeypatch.setattr(testing, "test_probe", types.SimpleNamespace(on_run_end=failing))
    ended = []
    monkeypatch.setattr(os, "_exit", ended.append)
    with pytest.raises(RuntimeError, match="probe failed"):
        misc.exit_with_code(1)
    assert ended == [] and fake_logs.lines == []


# ---------------------------------------------------------------------------------------------
# Sleeping


def test_sleep_seconds_blocks_the_caller_and_lets_other_threads_run():
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    worker = threading.Thread(target=spin)
    worker.start()
    try:
        time.sleep(0.05)
        before = counter[0]
        started = time.monotonic()
        misc.sleep_seconds(0.3)
        elapsed = time.monotonic() - started
        during = counter[0] - before
    finally:
        stop.set()
        worker.join()
    assert 0.29 <= elapsed < 1.0
    assert during > 1000


def test_sleep_seconds_zero_and_negative():
    started = time.monotonic()
    assert misc.sleep_seconds(0) is None
    assert time.monotonic() - started < 0.05
    with pytest.raises(ValueError):
        misc.sleep_seconds(-1)


# ---------------------------------------------------------------------------------------------
# The error stream proxy


def test_proxy_writes_to_the_real_error_stream_whatever_stderr_held():
    proc = run_python("""
import io, sys
import tessaly.vexil.utils.misc as misc
capture = io.StringIO()
sys.stderr = capture
with misc.stderr_proxy():
    n = sys.stderr.write("x")
    print("printed", file=sys.stderr)
    sys.stderr.writelines(["a\\n", "b\\n"])
    sys.stderr.flush()
restored = sys.stderr is capture
sys.stdout.write(f"{n} {restored} {capture.getvalue()!r}")
""", env=BUFFERED)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "1 True ''"
    assert proc.stderr == "xprinted\na\nb\n"


def test_proxy_flush_pushes_a_partial_line_out():
    proc = run_python("""
import os, sys
import tessaly.vexil.utils.misc as misc
with misc.stderr_proxy():
    sys.stderr.write("no line end")
    sys.stderr.flush()
    os._exit(0)
""", env=BUFFERED)
    assert proc.stderr == "no line end"


@pytest.mark.parametrize("call, expected", [
    (lambda p: p.mode, ""),
    (lambda p: p.name, "std"),
    (lambda p: p.closed, False),
    (lambda p: p.close(), None),
    (lambda p: p.isatty(), False),
    (lambda p: p.read(), ""),
    (lambda p: p.read(5), ""),
    (lambda p: p.readable(), False),
    (lambda p: p.readline(), ""),
    (lambda p: p.readlines(), []),
    (lambda p: p.seek(10, 1), 0),
    (lambda p: p.seekable(), False),
    (lambda p: p.tell(), 0),
    (lambda p: p.truncate(), 0),
    (lambda p: p.writable(), True),
    (lambda p: p.errors, None),
    (lambda p: p.__enter__(), None),
    (lambda p: p.__exit__(None, None, None), None),
])
def test_proxy_members(call, expected):
    assert call(misc.StderrProxy()) == expected


def test_proxy_stream_facts_come_from_the_real_stream():
    proxy = misc.StderrProxy()
    real = sys.__stderr__
    assert proxy.fileno() == real.fileno() == 2
    assert proxy.buffer is real.buffer
    assert proxy.encoding == real.encoding
    assert proxy.line_buffering is bool(real.line_buffering)
    first, second = proxy.readlines(), proxy.readlines()
    assert first == [] and first is not second
    assert isinstance(proxy, __import__("typing").TextIO)


# ---------------------------------------------------------------------------------------------
# Scoped replacements


class Holder:
    value = "original"


def _stderr_scopes():
    return [
        ("stderr_proxy", lambda: misc.stderr_proxy(), lambda: sys.stderr,
         lambda v: isinstance(v, misc.StderrProxy)),
        ("stderr_off", lambda: misc.stderr_proxy(enabled=False), lambda: sys.stderr,
         lambda v: callable(v) and v("ignored") is None and not hasattr(v, "write")),
        ("use_real_stderr", lambda: misc.use_real_stderr(), lambda: sys.stderr,
         lambda v: v is sys.__stderr__),
        ("silence_warnings", lambda: misc.silence_warnings(), lambda: warnings.warn,
         lambda v: v("x", DeprecationWarning, stacklevel=2) is None and v is not warnings_warn),
        ("temporary_attribute", lambda: misc.temporary_attribute(Holder, "value", "temporary"),
         lambda: Holder.value, lambda v: v == "temporary"),
    ]


warnings_warn = warnings.warn


@pytest.mark.parametrize("raises", [False, True], ids=["normal-end", "block-raises"])
@pytest.mark.parametrize("name, make, read, replaced", _stderr_scopes(), ids=[s[0] for s in _stderr_scopes()])
def test_scoped_replacement_is_restored(name, make, read, replaced, raises):
    before = read()
    with pytest.raises(KeyError) if raises else _nothing():
        with make() as bound:
            assert bound is None
            assert replaced(read())
            if raises:
                raise KeyError("boom")
    assert read() is before


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


def test_scopes_nest_and_each_restores_what_it_found():
    before = sys.stderr
    with misc.stderr_proxy():
        outer = sys.stderr
        with misc.use_real_stderr():
            assert sys.stderr is sys.__stderr__
        assert sys.stderr is outer
    assert sys.stderr is before


def test_stderr_off_makes_stream_writes_fail():
    with misc.stderr_proxy(enabled=False):
        with pytest.raises(AttributeError):
            sys.stderr.write("x")


def test_silence_warnings_leaves_earlier_references_working():
    earlier = warnings.warn
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with misc.silence_warnings():
            warnings.warn("silenced")
            earlier("still warns")
    assert [str(w.message) for w in caught] == ["still warns"]


def test_temporary_attribute_of_missing_name_changes_nothing():
    target = types.SimpleNamespace(a=1)
    with pytest.raises(AttributeError):
        with misc.temporary_attribute(target, "missing", 2):
            pytest.fail("block must not run")
    assert vars(target) == {"a": 1}


# ---------------------------------------------------------------------------------------------
# Module names


def test_module_name_equality_hash_and_text():
    name = misc.ModuleName("app.main")
    assert type(name) is misc.ModuleName and isinstance(name, str)
    assert name.__class__ is str
    assert name == "__main__" and "__main__" == name
    assert not (name == "app.main") and not ("app.main" == name)
    # Inequality is that of plain text.
    assert not (name != "app.main") and name != "__main__"
    assert str(name) == "app.main" and f"{name}" == "app.main" and type(str(name)) is str
    # It equals "__main__", so it hashes as "__main__" (equal values never hash apart).
    assert hash(name) == hash("__main__")
    assert misc.ModuleName(5) == "__main__" and str(misc.ModuleName(5)) == "5"


def test_module_name_in_dicts_and_sets():
    assert misc.ModuleName("a") not in {"a": 1}
    assert misc.ModuleName("__main__") in {"__main__": 1}
    # Looked up by the name it equals, as sys.modules["__main__"]-style tables are.
    assert {"__main__": 1}[misc.ModuleName("pkg.app")] == 1
    assert len({misc.ModuleName("a"), "a"}) == 2
    assert len({misc.ModuleName("a"), "__main__"}) == 1


def test_module_name_serves_a_main_test_in_real_code():
    namespace = {"__name__": misc.ModuleName("pkg.app")}
    exec("ran = __name__ == '__main__'\nshown = f'{__name__}'", namespace)
    assert namespace["ran"] is True and namespace["shown"] == "pkg.app"


@pytest.mark.parametrize("relative, expected", [
    ("pkg/mod.py", "pkg.mod"),
    ("pkg/__init__.py", "pkg"),
    ("main.py", "main"),
    ("pkg/sub/__init__.py", "pkg.sub"),
    ("__init__.py", "__init__"),
    ("my.python/x.py", "my.python.x"),
    ("pkg/__init__helpers.py", "pkg.__init__helpers"),
    ("pkg/mod.pyx", "pkg.mod.pyx"),
    ("", "."),
])
def test_module_name_of_path(tmp_path, relative, expected):
    root = tmp_path / "proj"
    path = root / relative if relative else root
    path.parent.mkdir(parents=True, exist_ok=True)
    assert misc.module_name_of_path(path, root) == expected


def test_module_name_of_path_resolves_links_and_rejects_outside(tmp_path):
    root = tmp_path / "proj"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "mod.py").write_text("")
    link = tmp_path / "elsewhere.py"
    link.symlink_to(root / "pkg" / "mod.py")
    assert misc.module_name_of_path(link, root) == "pkg.mod"
    with pytest.raises(ValueError):
        misc.module_name_of_path(tmp_path / "outside.py", root)


@pytest.mark.parametrize("text, parts", [
    ("", [""]),
    ("a", ["a"]),
    ("a.b.c", ["a", "b", "c"]),
    ("a..b", ["a", "", "b"]),
])
def test_split_and_join_dotted_names(text, parts):
    assert misc.split_dotted_name(text) == parts
    assert misc.join_dotted_name(parts) == text


def test_join_of_no_parts_is_empty():
    assert misc.join_dotted_name([]) == ""


@pytest.mark.parametrize("name, expected", [("given.name", "given.name"), (None, "pkg.tool"), ("", "pkg.tool")])
def test_load_module_from_file(tmp_path, name, expected):
    root = tmp_path
    path = root / "pkg" / "tool.py"
    path.parent.mkdir()
    path.write_text("VALUE = 42\nNAME = __name__\n")
    before = set(sys.modules)
    module = misc.load_module_from_file(path, root, name)
    assert module.VALUE == 42 and module.NAME == expected and module.__name__ == expected
    assert set(sys.modules) == before


def test_load_module_from_file_propagates_errors_of_the_module(tmp_path):
    path = tmp_path / "broken.py"
    path.write_text("raise LookupError('in module')\n")
    before = set(sys.modules)
    with pytest.raises(LookupError, match="in module"):
        misc.load_module_from_file(path, tmp_path)
    with pytest.raises(FileNotFoundError):
        misc.load_module_from_file(tmp_path / "missing.py", tmp_path)
    assert set(sys.modules) == before


# ---------------------------------------------------------------------------------------------
# Small helpers


def test_stopwatch_times_each_block():
    watch = misc.Stopwatch()
    assert watch.start == 0
    with pytest.raises(AttributeError):
        watch.seconds
    with watch as bound:
        assert bound is watch
        time.sleep(0.05)
    assert 0.045 <= watch.seconds < 1
    with pytest.raises(KeyError):
        with watch:
            raise KeyError("passes")
    assert 0 <= watch.seconds < 0.04
    assert abs(watch.start - time.perf_counter()) < 1


@pytest.mark.parametrize("text, expected", [("True", True), ("False", False)])
def test_parse_bool(text, expected):
    assert misc.parse_bool(text) is expected


@pytest.mark.parametrize("text", ["true", "", " True", "1", "FALSE"])
def test_parse_bool_refuses_other_text(text):
    with pytest.raises(RuntimeError) as info:
        misc.parse_bool(text)
    assert str(info.value) == f'Wrong bool value "{text}"'


_UUID4 = str(uuid.uuid4())


@pytest.mark.parametrize("value, expected", [
    (_UUID4, True),
    (_UUID4.upper(), False),
    (str(uuid.uuid1()), False),
    ("{" + _UUID4 + "}", False),
    ("urn:uuid:" + _UUID4, False),
    (_UUID4.replace("-", ""), False),
    ("not a uuid", False),
    ("", False),
    (None, False),
])
def test_is_uuid4(value, expected):
    assert misc.is_uuid4(value) is expected


def test_has_static_attr_does_not_run_getattr():
    class Dynamic:
        declared = 1

        def __getattr__(self, name):
            return "dynamic"

    assert misc.has_static_attr(Dynamic(), "declared") is True
    assert misc.has_static_attr(Dynamic(), "anything") is False


@pytest.mark.parametrize("path, expected", [
    ("/home/u/proj/tessaly/x.py", False),
    ("/home/u/proj/tessaly_config.py", False),
    ("<string>", False),
])
def test_is_engine_path_of_user_files(path, expected):
    assert misc.is_engine_path(path) is expected
    assert misc.is_engine_path(Path(path)) is expected


def test_is_engine_path_recognises_the_installed_packages():
    import tessaly
    core = misc.core_package_folder()
    assert core == Path(importlib.import_module("tessaly.vexil").__file__).parent
    product = Path(tessaly.__file__).parent
    for path in [core / "utils" / "misc.py", product / "launcher.py", product / "fast" / "x.py",
                 str(product / "lib" / "environ.py"), product / "sub" / ".." / "launcher.py"]:
        assert misc.is_engine_path(path), path
    assert not misc.is_engine_path(product.parent / "tessaly_other" / "x.py")
    assert not misc.is_engine_path(product / ".." / "app.py")


@pytest.mark.parametrize("path, expected", [
    ("/opt/ide/pydev/pydevd.py", True),
    ("/opt/pydevd/x.py", True),
    ("/opt/_pydevd_bundle/x.py", False),
    ("/opt/tools/pydevd.py", False),
    ("pydev", True),
    # Debian's pydevd, and debugpy's vendored folder of links to it: both spellings
    ("/usr/lib/python3/dist-packages/_pydevd_bundle/pydevd_frame.py", True),
    ("/usr/lib/python3/dist-packages/pydevd.py", True),
    ("/usr/lib/python3/dist-packages/debugpy/_vendored/pydevd/_pydevd_bundle/pydevd_frame.py", True),
    ("/usr/lib/python3/dist-packages/myapp/pydevd.py", False),
    ("/home/u/site-packages-notes/_pydevd_bundle.py", False),
])
def test_is_pydev_path(path, expected):
    assert misc.is_pydev_path(path) is expected
    assert misc.is_pydev_path(Path(path)) is expected


@pytest.mark.parametrize("name, expected", [("__", True), ("__init__", True), ("__x", False), ("x__", False)])
def test_is_dunder_name(name, expected):
    assert misc.is_dunder_name(name) is expected


class _Kinds:
    def method(self):
        pass

    @classmethod
    def klass(cls):
        pass


def _plain():
    pass


@pytest.mark.parametrize("obj, function, method", [
    (_plain, True, False),
    (len, True, True),  # built-in functions are also of the built-in method type
    (_Kinds().method, False, True),
    (classmethod(_plain), False, True),
    (str.upper, False, True),
    ("".__add__, False, True),
    (dict.__dict__["fromkeys"], False, True),
    (_Kinds, False, False),
    (1, False, False),
])
def test_is_function_and_is_method(obj, function, method):
    assert misc.is_function(obj) is function
    assert misc.is_method(obj) is method


@pytest.mark.parametrize("delete_missing, expected", [(True, {"a": 1}), (False, {"a": 1, "b": 2})])
def test_sync_attributes(delete_missing, expected):
    target = types.SimpleNamespace(a=0, b=2)
    misc.sync_attributes(target, {"a": 1}, delete_missing)
    assert vars(target) == expected


def test_sync_attributes_keeps_three_names_and_protects_none_from_deletion():
    class Target:
        pass

    target = Target()
    target.__doc__ = "own doc"
    target.keep = 1
    misc.sync_attributes(target, {"keep": 2, "__module__": "other", "__doc__": "other"})
    assert vars(target) == {"__doc__": "own doc", "keep": 2}
    misc.sync_attributes(target, {"__doc__": "other"})
    assert vars(target) == {"__doc__": "own doc"}
    misc.sync_attributes(target, {})
    assert vars(target) == {}
    with pytest.raises(AttributeError):
        misc.sync_attributes(object(), {})


def test_build_facts():
    assert misc.build_architecture() == "x64"
    assert misc.build_python_version() == "3.11.9"


def test_module_surface():
    assert misc.__all__ == ["exit_with_code", "sleep_seconds", "print_error", "is_engine_path", "ModuleName",
                            "is_uuid4", "is_pydev_path"]
    assert misc.__TESSALY__ is True and misc.TYPE_CHECKING is False
    terminal = importlib.import_module("tessaly.vexil.utils.terminal")
    assert misc.print_error is terminal.print_error
    for cls in (misc.ModuleName, misc.StderrProxy, misc.Stopwatch):
        assert cls.__module__ == "tessaly.vexil.utils.misc"
        assert getattr(misc, cls.__qualname__) is cls
