"""Walking call stacks without the engine's, the debugger's and the import machinery's frames;
writing locals back into running frames; merged caller scopes; threads and module-body frames of
frames; and the traceback helpers."""
import gc
import importlib
import importlib.util
import os
import sys
import threading
import weakref
from pathlib import Path

import pytest

from conftest import TREE, run_python

frame_utils = importlib.import_module("tessaly.vexil.utils.frame_utils")
traceback_utils = importlib.import_module("tessaly.vexil.utils.traceback_utils")
iter_frames = frame_utils.iter_frames


def names(frames, limit=None):
    out = [f.f_code.co_name for f in frames]
    return out if limit is None else out[:limit]


def load_file(path: Path, text: str):
    """Loads a helper module from a file of the given path (the frames it makes carry that path)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    name = "helper_" + "_".join(path.parts[-3:]).replace(".", "_").replace("<", "").replace(">", "")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---------------------------------------------------------------------------------------------
# iter_frames


def test_walk_of_none_is_empty():
    assert list(iter_frames(None)) == []


def test_walk_without_skips_follows_every_back_link():
    def inner():
        frame = sys._getframe()
        chain = []
        f = frame
        while f is not None:
            chain.append(f)
            f = f.f_back
        walked = list(iter_frames(frame, skip_pydev=False, skip_import_machinery=False, skip_engine=False))
        return chain, walked

    chain, walked = inner()
    assert len(walked) == len(chain) and all(a is b for a, b in zip(walked, chain))
    assert walked[0].f_code.co_name == "inner"


def test_walk_is_lazy():
    def inner():
        it = iter_frames(sys._getframe())
        first = next(it)
        return first, it

    first, it = inner()
    # The starting frame has returned; its back link is read only now and is still this frame.
    assert first.f_code.co_name == "inner"
    assert next(it) is sys._getframe()


def test_a_walk_kept_in_its_own_frame_is_collectable():
    class Marker:
        pass

    def keep_walk():
        marker = Marker()
        walk = iter_frames(sys._getframe())
        next(walk)
        return weakref.ref(marker)

    ref = keep_walk()
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("relative, function, skipped", [
    ("pydev/helper.py", "call", True),
    ("pydevd/helper.py", "call", True),
    ("tools/pydevd.py", "call", False),
    ("_pydevd_bundle/helper.py", "call", False),
    ("lib/runpy.py", "_run_code", True),
    ("lib/runpy.py", "_run_module_as_main", True),
    ("lib/runner.py", "_run_code", False),
    ("lib/runpy.py", "call", False),
    ("lib/anything.py", "_call_with_frames_removed", True),
    ("proj/tessaly/app.py", "call", False),
])
def test_walk_skips_debugger_and_import_machinery_frames_of_real_callers(tmp_path, relative, function, skipped):
    helper = load_file(tmp_path / relative, f"def {function}(fn):\n    return fn()\n")

    def collect():
        here = sys._getframe()
        return (names(iter_frames(here), 3),
                names(iter_frames(here, skip_pydev=False, skip_import_machinery=False, skip_engine=False), 3))

    default, unskipped = getattr(helper, function)(collect)
    assert unskipped == ["collect", function, "test_walk_skips_debugger_and_import_machinery_frames_of_real_callers"]
    if skipped:
        assert default[:2] == ["collect", "test_walk_skips_debugger_and_import_machinery_frames_of_real_callers"]
    else:
        assert default == unskipped


def test_flags_are_independent(tmp_path):
    pydev = load_file(tmp_path / "pydev" / "bridge.py", "def via_pydev(fn):\n    return fn()\n")
    runpy = load_file(tmp_path / "lib" / "runpy.py", "def _run_code(fn):\n    return fn()\n")

    def collect():
        here = sys._getframe()
        return {
            "default": names(iter_frames(here), 3),
            "keep_pydev": names(iter_frames(here, skip_pydev=False), 3),
            "keep_import": names(iter_frames(here, skip_import_machinery=False), 3),
        }

    got = pydev.via_pydev(lambda: runpy._run_code(collect))
    assert got["default"][:2] == ["collect", "<lambda>"]
    assert got["keep_pydev"][:3] == ["collect", "<lambda>", "via_pydev"]
    assert got["keep_import"][:3] == ["collect", "_run_code", "<lambda>"]


def test_skipped_starting_frame_is_not_yielded(tmp_path):
    helper = load_file(tmp_path / "pydev" / "start.py",
                       "import sys\ndef here(walk):\n    return walk(sys._getframe())\n")

    def caller():
        return names(helper.here(lambda f: list(iter_frames(f))), 2)

    assert caller() == ["caller", "test_skipped_starting_frame_is_not_yielded"]


def test_walk_hides_import_machinery_while_a_module_loads(tmp_path, monkeypatch):
    (tmp_path / "loading_mod.py").write_text(
        "import sys\n"
        "from tessaly.vexil.utils.frame_utils import iter_frames\n"
        "DEFAULT = [f.f_code.co_name for f in iter_frames(sys._getframe())]\n"
        "FULL = [f.f_code.co_name for f in iter_frames(sys._getframe(), skip_import_machinery=False)]\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "loading_mod", raising=False)

    def importer():
        return importlib.import_module("loading_mod")

    module = importer()
    assert module.DEFAULT[0] == "<module>"
    assert "_call_with_frames_removed" in module.FULL
    assert module.DEFAULT[:module.DEFAULT.index("importer") + 1] == ["<module>", "import_module", "importer"]


def test_walk_hides_the_running_engine_package_but_not_a_user_folder_named_like_it(tmp_path):
    # A private copy of the product package (links to the built one) with one more file of
    # Python code in it, whose frames are the engine's.
    tree = tmp_path / "tree"
    package = tree / "tessaly"
    package.mkdir(parents=True)
    for entry in (TREE / "tessaly").iterdir():
        if entry.name != "__pycache__":
            (package / entry.name).symlink_to(entry, target_is_directory=entry.is_dir())
    (package / "engine_helper.py").write_text("def engine_call(fn):\n    return fn()\n")
    user = tmp_path / "work" / "tessaly"
    user.mkdir(parents=True)
    (user / "app.py").write_text(
        "import sys\n"
        f"sys.path.insert(0, {str(tree)!r})\n"
        "from tessaly import engine_helper\n"
        "from tessaly.vexil.utils.frame_utils import iter_frames, is_engine_frame\n"
        "def inner():\n"
        "    here = sys._getframe()\n"
        "    print([f.f_code.co_name for f in iter_frames(here)])\n"
        "    print([f.f_code.co_name for f in iter_frames(here, skip_engine=False)])\n"
        "    print(is_engine_frame(here), is_engine_frame(here.f_back))\n"
        "def user_call():\n"
        "    engine_helper.engine_call(inner)\n"
        "user_call()\n")
    import subprocess
    from conftest import PYTHON, engine_env
    proc = subprocess.run([PYTHON, str(user / "app.py")], cwd=user, env=engine_env(), capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "['inner', 'user_call', '<module>']",
        "['inner', 'engine_call', 'user_call', '<module>']",
        "False True",
    ]


@pytest.mark.parametrize("relative, function, expected", [
    ("ide/pydevd.py", "do_wait_suspend", True),
    ("ide/pydevd.py", "_do_wait_suspend_wrapper", True),
    ("ide/my_pydevd.py.bak/x.py", "do_wait_suspend", True),
    ("ide/other.py", "do_wait_suspend", False),
    ("ide/pydevd.py", "process_internal_commands", False),
])
def test_debugger_suspend_frame(tmp_path, relative, function, expected):
    helper = load_file(tmp_path / relative, f"import sys\ndef {function}():\n    return sys._getframe()\n")
    assert frame_utils.is_debugger_suspend_frame(getattr(helper, function)()) is expected


# ---------------------------------------------------------------------------------------------
# Locals and scopes


def test_write_back_locals_changes_and_unbinds_locals_of_a_running_frame():
    def body():
        kept = 1
        changed = 2
        dropped = 3
        frame = sys._getframe()
        mapping = frame.f_locals
        mapping["changed"] = 20
        del mapping["dropped"]
        frame_utils.write_back_locals(frame)
        try:
            dropped
            unbound = False
        except UnboundLocalError:
            unbound = True
        return kept, changed, unbound

    assert body() == (1, 20, True)


def test_write_back_locals_refuses_what_is_not_a_frame():
    with pytest.raises(TypeError):
        frame_utils.write_back_locals({"a": 1})


MODULE_LEVEL = "module"


def _scope_outer():
    shared = "outer"
    only_outer = 1
    return _scope_middle()


def _scope_middle():
    shared = "middle"
    return _scope_inner()


def _scope_inner():
    shared = "inner"
    frame = sys._getframe()
    return {
        "outer": frame_utils.collect_frame_scope(frame, "_scope_outer"),
        "own": frame_utils.collect_frame_scope(frame, "_scope_inner"),
        "none": frame_utils.collect_frame_scope(frame, "no_such_function"),
        "caller": frame_utils.get_frame_scope("_scope_middle"),
    }


def test_collect_frame_scope_merges_frames_up_to_the_named_one():
    scopes = _scope_outer()
    outer = scopes["outer"]
    assert outer["shared"] == "outer" and outer["only_outer"] == 1 and outer["MODULE_LEVEL"] == "module"
    assert scopes["own"]["shared"] == "inner" and "only_outer" not in scopes["own"]
    none = scopes["none"]
    assert none["shared"] == "inner" and "only_outer" not in none and none["MODULE_LEVEL"] == "module"
    assert scopes["caller"]["shared"] == "middle" and "only_outer" not in scopes["caller"]
    # The module's own namespace is copied, never changed.
    assert "shared" not in globals() and "only_outer" not in globals()


# ---------------------------------------------------------------------------------------------
# Threads and module frames


def test_thread_of_frame_finds_the_thread_running_it():
    ready, release = threading.Event(), threading.Event()
    seen = {}

    def worker():
        seen["frame"] = sys._getframe()
        ready.set()
        release.wait(10)

    thread = threading.Thread(target=worker, name="frame-owner")
    thread.start()
    try:
        assert ready.wait(10)
        assert frame_utils.thread_of_frame(seen["frame"]) is thread
        assert frame_utils.thread_of_frame(sys._getframe()) is threading.main_thread()
    finally:
        release.set()
        thread.join()


def test_thread_of_a_returned_frame_is_an_error():
    def gone():
        return sys._getframe()

    frame = gone()
    with pytest.raises(RuntimeError) as info:
        frame_utils.thread_of_frame(frame)
    sanitizer = importlib.import_module("tessaly.vexil.report_sanitizer").sanitizer
    assert str(info.value) == f'Could not retrieve thread from frame "{sanitizer.sanitize_name("gone")}"'


def test_main_thread_frame_is_the_innermost_frame_of_the_main_thread():
    assert frame_utils.main_thread_frame() is sys._getframe()
    box = {}
    thread = threading.Thread(target=lambda: box.update(frame=frame_utils.main_thread_frame()))
    me = sys._getframe()
    thread.start()
    thread.join()
    # Seen from another thread, the main thread's innermost frame is inside join(), below this one.
    chain, f = [], box["frame"]
    while f is not None:
        chain.append(f)
        f = f.f_back
    assert chain[0] is not me and any(f is me for f in chain)


def test_find_module_frame_while_the_module_body_runs(tmp_path, monkeypatch):
    path = tmp_path / "body_mod.py"
    path.write_text(
        "import sys\nfrom pathlib import Path\n"
        "from tessaly.vexil.utils.frame_utils import find_module_frame\n"
        "FOUND = find_module_frame(Path(__file__)) is sys._getframe()\n"
        "OTHER = find_module_frame(Path(__file__).with_name('other.py'))\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "body_mod", raising=False)
    module = importlib.import_module("body_mod")
    assert module.FOUND is True and module.OTHER is None
    assert frame_utils.find_module_frame(path) is None


def test_public_names():
    assert frame_utils.__all__ == ["iter_frames", "main_thread_frame", "is_debugger_suspend_frame",
                                   "is_pydev_frame", "write_back_locals"]
    assert traceback_utils.__all__ == ["last_tb_for_file"]


# ---------------------------------------------------------------------------------------------
# Tracebacks


def _traceback_of(fn):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - any error of the fixture
        return exc.__traceback__
    raise AssertionError("no error raised")


def test_last_tb_for_file_picks_the_innermost_entry(tmp_path):
    helper = load_file(tmp_path / "recursive.py",
                       "def down(n):\n"
                       "    if n == 0:\n"
                       "        raise ValueError('bottom')\n"
                       "    return down(n - 1)\n")
    tb = _traceback_of(lambda: helper.down(3))
    found = traceback_utils.last_tb_for_file(tb, tmp_path / "recursive.py")
    assert found.tb_frame.f_code.co_name == "down" and found.tb_next is None
    assert traceback_utils.tb_line(found) == 3
    assert found.tb_frame.f_locals["n"] == 0
    assert traceback_utils.last_tb_for_file(tb, tmp_path / "elsewhere.py") is None


def test_last_tb_for_file_with_a_relative_path(tmp_path, monkeypatch):
    helper = load_file(tmp_path / "sub" / "fails.py", "def fail():\n    raise KeyError('x')\n")
    tb = _traceback_of(helper.fail)
    monkeypatch.chdir(tmp_path)
    found = traceback_utils.last_tb_for_file(tb, Path("sub") / "fails.py")
    assert found is not None and traceback_utils.tb_line(found) == 2
    monkeypatch.chdir(tmp_path / "sub")
    assert traceback_utils.last_tb_for_file(tb, Path("sub") / "fails.py") is None


def test_tb_line_of_nothing():
    assert traceback_utils.tb_line(None) == -1
    assert traceback_utils.last_tb_for_file(None, Path("x.py")) is None
