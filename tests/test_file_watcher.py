"""The file watcher's filters and its handling of a change, with a recording stand-in for the Core."""
from __future__ import annotations

import os
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from tessaly.lib.environ import env
from tessaly.vexil.core import watcher as watcher_module
from tessaly.vexil.core.watcher import FileWatcher, WatcherCallbacks, glob_match
from tessaly.vexil.path_map import path_map
from tessaly.vexil.report_sanitizer import sanitizer


class Recorder:
    """The Core's four reactions, each recording the path it got."""

    def __init__(self):
        self.calls = []
        self.changed = threading.Condition()
        self.before = None  # called first, with the reaction's name (to block or fail)

    def reaction(self, name):
        def react(path):
            if self.before:
                self.before(name)
            with self.changed:
                self.calls.append((name, Path(path)))
                self.changed.notify_all()
        return react

    def callbacks(self):
        return WatcherCallbacks(*(self.reaction(n) for n in ("python_modified", "other_modified",
                                                            "not_loaded_modified", "deleted")))

    def wait_calls(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.calls) < count:
                left = deadline - time.monotonic()
                assert left > 0, f"only {self.calls}"
                self.changed.wait(left)
        return list(self.calls)


def stand_in_core(root, config=None, debugger=None, fast_debug=None):
    registry = SimpleNamespace(modules={})
    return SimpleNamespace(root=Path(root), module_registry=registry, config=config, debugger=debugger,
                           fast_debug=fast_debug)


@pytest.fixture
def settings(monkeypatch):
    """The environment settings the watcher reads, reset to a known state."""
    for name, value in {"watch_cwd": True, "tessalypath": "", "tessalyignore": "", "extra_watched_files": "",
                        "watch_files_with_breakpoints": True, "print_logo": True}.items():
        monkeypatch.setattr(env, name, value)
    return env


@pytest.fixture
def tree(tmp_path, monkeypatch, settings):
    """A project folder as the working directory."""
    root = tmp_path / "proj"
    for name in ["a.py", "sub/b.py", "notes.txt", ".hidden/x.py", "venv/lib/y.py", "__pycache__/a.py",
                 "sub/tessaly_config.py", "backup.py~", "ignored/c.py", "extra/forced.py"]:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("x = 1\n")
    monkeypatch.chdir(root)
    return root


def make(root, **kw):
    rec = Recorder()
    w = FileWatcher(core=stand_in_core(root, **kw), callbacks=rec.callbacks())
    return w, rec


# --- glob matching ---------------------------------------------------------------------------

@pytest.mark.parametrize("path,pattern,expected", [
    ("/p/a.py", "/p/**/*.py", True),            # "**" spans no level
    ("/p/x/y/z/a.py", "/p/**/*.py", True),      # ... or many
    ("/p/a.pyc", "/p/**/*.py", False),
    ("/q/a.py", "/p/**/*.py", False),
    ("/p/a.py", "/p/*.py", True),
    ("/p/x/a.py", "/p/*.py", False),             # "*" stays within one name
    ("/p/.git", "/p/**/.*", True),
    ("/p/.git/objects/a", "/p/**/.*/**/*", True),
    ("/p/src/.cache/x.py", "/p/**/.*/**/*", True),
    ("/p/venv/lib/site.py", "/p/**/venv/**/*", True),
    ("/p/myvenv/lib/site.py", "/p/**/venv/**/*", False),
    ("/p/a.py~", "/p/**/*~", True),
    ("/p/x/__pycache__", "/p/**/__pycache__", True),
    ("/p/x/__pycache__/a.pyc", "/p/**/__pycache__/**/*", True),
    ("/p/ignored", "/p/ignored/**/*", False),   # the folder itself is no file below it
    ("/p/ignored/deep/c.py", "/p/ignored/**/*", True),
    ("/p/a1.py", "/p/a?.py", True),
    ("/p/ab.py", "/p/a[a-c].py", True),
    ("/p/ad.py", "/p/a[!a-c].py", True),
    ("/p/ab.py", "/p/a[!a-c].py", False),
    ("/p/A.py", "/p/a.py", False),               # case counts
    # Names that are not UTF-8, as os.fsdecode gives them: matched by their bytes.
    (os.fsdecode(b"/p/a\xff.py"), "/p/*.py", True),
    (os.fsdecode(b"/p/a\xff.py"), "/p/a?.py", True),
    (os.fsdecode(b"/p/\xe6/a.py"), os.fsdecode(b"/p/\xe6/*.py"), True),
    (os.fsdecode(b"/p/\xe6/a.py"), os.fsdecode(b"/p/\xe7/*.py"), False),
])
def test_glob_match(path, pattern, expected):
    assert glob_match(path, [pattern]) is expected


@pytest.mark.parametrize("path,pattern", [
    ("/p", "/p/**"),                       # "**" after the literal names spans no level
    ("/p", "/p/**/*"),
    ("/p", "/p/*"),
    ("/p", "/p/ab*"),                      # a literal start inside a name needs that name
    ("/pq/a.py", "/p/**/*.py"),            # the literal names end at a "/", not inside a name
    ("/p/ab/c.py", "/p/a*/*.py"),
    ("/p/b/a.py", "/p/a*/*.py"),
    ("/p/x/a.py", "/p/x/a.py"),            # a pattern without a wildcard is one path
    ("/p/x/a.pyc", "/p/x/a.py"),
    ("/p/x/a.py", "**/a.py"),              # no literal names at all
    ("/p/x/a.py", "*/x/a.py"),
    ("/p/x/a.py", "/**/x/*.py"),
    ("/p/x/a.py", "/p/x/[a]?py"),
    ("/p/x/a.py", "/q/**"),
    ("/p/x", "/p/x/y/**"),
])
def test_watch_test_matches_globs_as_the_full_matcher(tree, path, pattern):
    # The watch test matches only the names after a pattern's literal ones; the answer must be
    # the full matcher's, as a watched and as an ignored pattern.
    w, _ = make(tree)
    expected = glob_match(path, [pattern])
    w.ignore_globs, w.watch_globs = [], [pattern]
    assert w.is_watched(path) is expected
    w.ignore_globs, w.watch_globs = [pattern], ["/**"]
    assert w.is_watched(path) is not expected


def test_glob_match_any_of_several():
    assert glob_match("/p/a.txt", ["/p/**/*.py", "/p/**/*.txt"])
    assert not glob_match("/p/a.txt", [])


# --- filters ---------------------------------------------------------------------------------

def test_working_directory_alone_gives_one_watch_glob_and_the_default_ignores(tree):
    w, _ = make(tree)
    assert w.watch_globs == [f"{tree}/**/*.py"]
    assert w.ignore_globs == [f"{tree}/{g}" for g in watcher_module.DEFAULT_IGNORE_GLOBS]
    assert w.watched_paths == [tree] and w.watched_extensions == ["py"]


@pytest.mark.parametrize("name,watched", [
    ("a.py", True), ("sub/b.py", True), ("notes.txt", False), (".hidden/x.py", False), ("venv/lib/y.py", False),
    ("__pycache__/a.py", False), ("sub/tessaly_config.py", False), ("backup.py~", False), ("new/unborn.py", True),
])
def test_default_watch_rules(tree, name, watched):
    w, _ = make(tree)
    assert w.is_watched(tree / name) is watched
    assert w.is_watched(str(tree / name)) is watched


def test_configuration_paths_extensions_and_ignores(tree, settings):
    config = SimpleNamespace(watched_paths=[], ignored_paths=["ignored", "ignored", ""], watched_extensions=["txt"])
    w, _ = make(tree, config=config)
    # One glob for the doubled entry; the empty entry ignores nothing.
    assert w.ignore_globs[:1] == [f"{tree}/ignored/**/*"]
    assert not w.is_watched(tree / "ignored/c.py")
    assert w.is_watched(tree / "notes.txt") and w.is_watched(tree / "a.py")


def test_environment_paths_and_forced_files(tree, settings, tmp_path):
    outside = tmp_path / "lib"
    outside.mkdir()
    (outside / "m.py").write_text("")
    settings.watch_cwd = False
    settings.tessalypath = f"{outside}{os.pathsep}{tree}"
    settings.tessalyignore = "ignored"
    settings.extra_watched_files = "ignored/c.py"
    w, _ = make(tree)
    assert w.watched_paths == sorted([outside, tree])
    assert w.is_watched(outside / "m.py") and w.is_watched(tree / "a.py")
    # The extra file wins over the ignore glob that matches it; the others of its folder do not.
    (tree / "ignored/d.py").write_text("")
    assert w.is_watched(tree / "ignored/c.py") and not w.is_watched(tree / "ignored/d.py")
    assert w.is_forced_file(tree / "ignored/c.py") and w.is_forced_only(tree / "ignored/c.py")
    assert not w.is_forced_only(tree / "a.py")


def test_watched_file_is_its_own_glob_whatever_the_extensions(tree, settings):
    settings.watch_cwd = False
    settings.tessalypath = str(tree / "notes.txt")
    w, _ = make(tree)
    assert w.watch_globs == [str(tree / "notes.txt")]
    assert w.is_watched(tree / "notes.txt") and not w.is_watched(tree / "a.py")


@pytest.mark.parametrize("text,expected", [
    ("", []),
    (":", []),
    ("a", ["a"]),
    ("a::b", ["a", "b"]),
    # An empty entry never stands for the working directory, however many there are.
    ("a:::b", ["a", "b"]),
    (":a:", ["a"]),
    ("  :a", ["a"]),
])
def test_parse_path_list_drops_empty_entries(tree, text, expected):
    w, _ = make(tree)
    assert w.parse_path_list(text.replace(":", os.pathsep)) == [(tree / e).resolve() for e in expected]


def test_empty_ignore_entry_does_not_ignore_the_working_directory(tree, settings):
    settings.tessalyignore = os.pathsep * 3
    w, _ = make(tree)
    assert w.is_watched(tree / "a.py")


def test_ignore_setting_entries_are_paths_not_globs(tree, settings):
    # Each entry is a path from the working directory: a folder ignores what lies below it, a
    # file only itself, and glob characters match only themselves.
    (tree / "*.txt").write_text("")
    settings.tessalyignore = os.pathsep.join(["sub", "a.py", "*.txt", "**/*.py"])
    w, _ = make(tree)
    assert not w.is_watched(tree / "sub/b.py") and not w.is_watched(tree / "a.py")
    w.add_watched_extension("txt")
    assert not w.is_watched(tree / "*.txt")
    assert w.is_watched(tree / "notes.txt") and w.is_watched(tree / "extra/forced.py")


def test_growing_the_lists_rebuilds_the_globs(tree, settings):
    w, _ = make(tree)
    before = w.watch_globs
    w.add_watched_extension("txt")
    assert w.is_watched(tree / "notes.txt") and before == [f"{tree}/**/*.py"]
    w.add_ignored_path("sub")
    assert not w.is_watched(tree / "sub/b.py")
    other = tree.parent / "other"
    other.mkdir()
    w.add_watched_path(other)
    assert w.is_watched(other / "z.py")


def test_breakpoint_files_are_forced_only_under_a_debugger(tree, settings):
    target = str((tree / "venv/lib/y.py").resolve())
    debugger = SimpleNamespace(enabled=True, debugger=SimpleNamespace(breakpoints={target: {}}))
    w, _ = make(tree, debugger=debugger)
    assert w.is_watched(target)
    settings.watch_files_with_breakpoints = False
    assert not w.is_watched(target)
    settings.watch_files_with_breakpoints = True
    debugger.enabled = False
    assert not w.is_watched(target)


def test_a_stub_debugger_forces_breakpoint_files_only_when_given_enabled(tree, settings):
    # A run without a debugger holds a Stub, whose attributes are false Stubs; the stub-debugger
    # switch sets "enabled" on one itself.
    from tessaly.vexil.stub import Stub
    target = str((tree / "venv/lib/y.py").resolve())
    debugger = Stub()
    w, _ = make(tree, debugger=debugger)
    assert not w.is_watched(target)
    object.__setattr__(debugger, "enabled", True)
    object.__setattr__(debugger, "debugger", SimpleNamespace(breakpoints={target: {}}))
    assert w.is_watched(target)


def test_fast_debug_decides_alone(tree):
    fast = SimpleNamespace(enabled=True, is_fast_file=lambda p: p.name == "b.py")
    w, _ = make(tree, fast_debug=fast)
    assert not w.is_watched(tree / "a.py") and w.is_watched(tree / "sub/b.py")


def test_symlinked_project_is_watched_through_either_path(tmp_path, monkeypatch, settings):
    real = tmp_path / "real"
    real.mkdir()
    (real / "a.py").write_text("")
    link = tmp_path / "link"
    link.symlink_to(real)
    monkeypatch.chdir(link)
    monkeypatch.setenv("PWD", str(link))
    w, _ = make(link)
    assert w.is_watched(link / "a.py") and w.is_watched(real / "a.py")


@pytest.mark.parametrize("spelling,expected", [
    ("a.py", True),                     # relative to the working directory
    ("./sub/../a.py", True),            # "." and ".." parts
    ("{root}//sub///b.py", True),       # doubled slashes
    ("{root}/sub/./b.py", True),
    ("{root}/.hidden/../a.py", True),   # ".." out of an ignored folder
    ("{root}/sub/../.hidden/x.py", False),
    ("{root}/missing/../a.py", True),   # a missing part before ".."
    ("{root}/missing/x.py", True),      # a file that does not exist (yet)
    ("{root}/inlink/b.py", True),       # through a link inside the project
    ("{root}/outlink/z.py", True),      # the absolute path is inside the project
    ("{tmp}/intoproj/b.py", True),      # the resolved path is
    ("{tmp}/outside/z.py", False),
    ("{root}/hiddenlink/x.py", False),  # resolved into an ignored folder: ignoring wins
    ("{root}/loop/x.py", True),         # a link loop is resolved as far as it goes
])
def test_every_spelling_of_a_path_is_tested_as_the_file_it_names(tree, tmp_path, spelling, expected):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "z.py").write_text("")
    (tree / "inlink").symlink_to(tree / "sub")
    (tree / "outlink").symlink_to(outside)
    (tree / "loop").symlink_to(tree / "loop")
    (tree / "hiddenlink").symlink_to(tree / ".hidden")
    (tmp_path / "intoproj").symlink_to(tree / "sub")
    w, _ = make(tree)
    path = spelling.format(root=tree, tmp=tmp_path)
    assert w.is_watched(Path(path)) is expected and w.is_watched(path) is expected


def test_a_folder_link_changed_between_two_tests_is_followed_anew(tmp_path, monkeypatch, settings):
    # The watch test keeps the folders it resolved; one whose text leads elsewhere since is
    # resolved again. A path resolved into an ignored folder is not watched (ignoring wins).
    proj = tmp_path / "proj"
    for folder in (proj / "pkg", proj / ".hidden"):
        folder.mkdir(parents=True)
        (folder / "m.py").write_text("")
    (proj / ".x.py").write_text("")
    link = proj / "via"
    link.symlink_to(proj / "pkg")
    monkeypatch.chdir(proj)
    w, _ = make(proj)

    def relink(at, target):
        at.unlink()
        at.symlink_to(target)

    def move_hidden():
        (proj / ".hidden").rename(proj / "shown")
        relink(link, proj / "shown")

    steps = [
        (lambda: None, True),
        (lambda: relink(link, proj / ".hidden"), False),              # the link retargeted
        (move_hidden, True),                                          # its folder moved, same folder
        (lambda: relink(proj / "shown" / "m.py", proj / ".x.py"), False),  # the file became a link
    ]
    for n, (change, expected) in enumerate(steps):
        change()
        assert w.is_watched(link / "m.py") is expected, n


def test_pattern_characters_in_folder_names_match_only_themselves(tmp_path, monkeypatch, settings):
    root = tmp_path / "proj[1] *?"
    root.mkdir()
    (root / "a.py").write_text("")
    monkeypatch.chdir(root)
    w, _ = make(root)
    assert w.is_watched(root / "a.py")
    assert not w.is_watched(tmp_path / "proj1 x!" / "a.py")


@pytest.mark.parametrize("logo", [True, False])
def test_print_watched_files(tree, settings, capfd, logo):
    settings.print_logo = logo
    w, _ = make(tree)
    w.print_watched_files(3)
    out = capfd.readouterr().out
    if logo:
        assert "Loaded 3 watched modules so far from paths:" in out and f" - {tree}/**/*.py" in out
    else:
        assert out == ""


def test_shape_of_the_record(tree):
    import dataclasses
    names = [f.name for f in dataclasses.fields(FileWatcher)]
    assert names == ["core", "callbacks", "module_registry", "watched_paths", "watched_extensions", "ignored_paths",
                     "watch_globs", "ignore_globs", "extra_files", "lock", "unloaded_sources"]
    assert [m.value for m in FileWatcher.ChangeState] == ["Changed", "EMPTY", "NotChanged"]
    w, _ = make(tree)
    assert w.unloaded_sources["never"] == ""


# --- change handling -------------------------------------------------------------------------

def loaded(w, path, stale=True):
    w.module_registry.modules[Path(path)] = SimpleNamespace(is_stale=stale)


def test_modify_and_delete_reach_the_right_reaction(tree, captured):
    w, rec = make(tree)
    loaded(w, tree / "a.py", stale=True)
    loaded(w, tree / "sub/b.py", stale=False)
    (tree / "data.cfg").write_text("k = v\n")
    w.on_modified(tree / "a.py")
    w.on_modified(tree / "sub/b.py")        # unchanged source: nothing
    w.on_modified(tree / "notes.txt")
    w.on_modified(tree / "ignored/c.py")    # no module loaded from it
    w.on_deleted(tree / "extra/forced.py")  # not loaded: nothing, no log line
    w.on_deleted(tree / "a.py")
    calls = rec.wait_calls(4)
    time.sleep(0.1)
    assert sorted(calls) == sorted([("python_modified", tree / "a.py"), ("other_modified", tree / "notes.txt"),
                                    ("not_loaded_modified", tree / "ignored/c.py"), ("deleted", tree / "a.py")])
    assert w.unloaded_sources[tree / "notes.txt"] == "x = 1\n"
    assert w.unloaded_sources[tree / "ignored/c.py"] == "x = 1\n"
    messages = [r.getMessage() for r in captured]
    assert any(m.startswith("Symbol for ") and m.endswith(" not stale, ignoring.") for m in messages)
    assert sum(m.startswith("Handling delete event for ") for m in messages) == 1


def test_handlers_run_one_at_a_time_and_a_failing_one_frees_the_lock(tree):
    w, rec = make(tree)
    for name in ("a.py", "sub/b.py"):
        loaded(w, tree / name)
    release = threading.Event()
    running = []

    def before(name):
        running.append(threading.current_thread().name)
        assert w.lock.locked()
        if len(running) == 1:
            release.wait(10)
            raise RuntimeError("reaction failed")

    rec.before = before
    w.on_modified(tree / "a.py")
    w.on_modified(tree / "sub/b.py")
    time.sleep(0.2)
    assert len(running) == 1  # the second waits for the lock
    release.set()
    calls = rec.wait_calls(1)
    assert len(calls) == 1 and running == ["tessaly-event-handler"] * 2
    deadline = time.monotonic() + 5
    while w.lock.locked() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not w.lock.locked()


# --- files sent by the IDE ----------------------------------------------------------------------

@pytest.mark.parametrize("sent,refusal", [
    ("{tree}/a.py", None),
    ("{tree}/alias.py", None),              # a link that stays inside the watched folders
    ("{tree}/sub/../a.py", "the path is not normalised"),
    ("{tree}/../proj/a.py", "the path is not normalised"),
    ("{tree}/notes.txt", "the file is not watched"),           # not a watched extension
    ("{tree}/venv/lib/y.py", "the file is not watched"),       # ignored
    ("{tree}/sub/b.py", "the file is not loaded"),
    ("{out}/outside.py", "the file is outside the watched paths"),
    ("{out}/forced.py", "the file is outside the watched paths"),  # forced, but elsewhere
    ("/etc/passwd", "the file is outside the watched paths"),
    ("{tree}/link.py", "the path leads out of the watched folders"),
    ("{tree}/linked/z.py", "the path leads out of the watched folders"),
])
def test_ide_reload_only_for_loaded_watched_files_inside_the_watched_paths(tree, settings, tmp_path, captured,
                                                                             sent, refusal):
    out = tmp_path / "out"
    out.mkdir()
    for name in ("outside.py", "forced.py", "z.py"):
        (out / name).write_text("")
    (tree / "link.py").symlink_to(out / "outside.py")
    (tree / "linked").symlink_to(out)
    (tree / "alias.py").symlink_to(tree / "a.py")
    settings.extra_watched_files = str(out / "forced.py")
    w, rec = make(tree)
    for name in ["a.py", "alias.py", "notes.txt", "venv/lib/y.py", "link.py", "linked/z.py"]:
        loaded(w, tree / name)
    for path in [out / "outside.py", out / "forced.py", Path("/etc/passwd")]:
        loaded(w, path)
    given = sent.format(tree=tree, out=out)
    assert w.is_watched(out / "forced.py")
    assert w.reload_sent_file(given, "secret = 2\n") is (refusal is None)
    if refusal is None:
        assert rec.wait_calls(1) == [("python_modified", Path(given))]
        assert path_map.get(Path(given)) == "secret = 2\n"
        assert "Refused to reload a file for the IDE" not in [r.getMessage() for r in captured]
        return
    assert Path(os.path.abspath(given)) not in path_map.texts
    refused = [r for r in captured if r.getMessage() == "Refused to reload a file for the IDE"]
    assert [r.data for r in refused] == [{"file": sanitizer.sanitize_path(given), "reason": refusal}]
    assert refused[0].levelname == "ERROR"
    assert not any("secret" in str(getattr(r, "data", "")) for r in captured)
    assert rec.calls == []



def test_a_program_run_from_its_home_folder_is_watched_there_but_not_its_user_site(project):
    # The home folder holds the user's site folder, one of the interpreter's own: the folder is
    # still watched for the program's files (the saves reach it as events, not only by the import
    # watcher's checks), and the site folder's modules are not.
    home = project.folder
    site = home / ".local" / "lib" / "python3.11" / "site-packages"
    site.mkdir(parents=True)
    (site / "usermod.py").write_text("def value():\n    return 'site 1'\n")
    project.write("lib.py", "def value():\n    return 1\n")
    project.write("app.py", """\
        import builtins, time, lib, usermod
        observer = None
        for _ in range(100):
            observer = builtins.__qz__.__qz_core__.file_watcher.observer
            if observer is not None and observer.emitters:
                break
            time.sleep(0.05)
        print("watching", sorted(e.watch.path for e in observer.emitters if e.watch.is_recursive) if observer else None, flush=True)
        while True:
            print("value", lib.value(), usermod.value(), flush=True)
            time.sleep(0.1)
        """)
    prog = project.start("run", "app.py", env={"HOME": str(home)})
    prog.wait_for("value 1 site 1")
    assert f"watching {[str(home)]!r}" in prog.stdout, prog.stdout
    (site / "usermod.py").write_text("def value():\n    return 'site 2'\n")
    prog.edit("lib.py", "def value():\n    return 2\n")
    out = prog.wait_for("value 2")
    assert "site 2" not in out.split("value 2", 1)[1].split("\n", 1)[0], out
