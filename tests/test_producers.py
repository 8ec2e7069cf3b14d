"""Event producers: the watchdog observer feeding the queue, the IDE-fed producer, the factory."""
from __future__ import annotations

import errno
import os
import time
from pathlib import Path

import pytest
from watchdog.events import FileClosedEvent, FileModifiedEvent, FileMovedEvent

from conftest import run_python
from test_file_watcher import Recorder, stand_in_core
from tessaly.lib.environ import env
from tessaly.vexil.core import file_watch
from tessaly.vexil.core.file_watch import EventProducer, FileWatcher, WatchdogProducer
from tessaly.vexil.core.watcher import FileWatcher as BaseWatcher


@pytest.fixture
def project(tmp_path, monkeypatch):
    for name, value in {"watch_cwd": True, "tessalypath": "", "tessalyignore": "", "extra_watched_files": "",
                        "print_logo": True, "merge_events_period": 0.05}.items():
        monkeypatch.setattr(env, name, value)
    monkeypatch.setattr(env.ide, "type", "")
    root = tmp_path / "proj"
    root.mkdir()
    (root / "a.py").write_text("x = 1\n")
    monkeypatch.chdir(root)
    return root


def producer(root, **kw):
    rec = Recorder()
    core = stand_in_core(root, **kw)
    made = EventProducer.create(core=core, callbacks=rec.callbacks())
    return made, rec


def test_module_exports():
    assert file_watch.__all__ == ["EventQueue", "WatchdogProducer", "EventProducer", "FileWatcher"]
    assert file_watch.__TESSALY__ is True and FileWatcher is BaseWatcher


def test_factory_picks_the_producer_by_ide_setting(project, monkeypatch):
    made, _ = producer(project)
    assert type(made) is WatchdogProducer and isinstance(made, FileWatcher)
    monkeypatch.setattr(env.ide, "type", "PyCharm")
    ide, _ = producer(project)
    assert type(ide).__name__ == "IdeProducer" and not hasattr(ide, "observer")
    ide.start()  # nothing to start


def test_watcher_reactions_are_not_shadowed_by_the_handler_base(project):
    made, rec = producer(project)
    assert WatchdogProducer.on_modified is BaseWatcher.on_modified
    assert WatchdogProducer.on_deleted is BaseWatcher.on_deleted
    made.module_registry.modules[project / "a.py"] = type("R", (), {"is_stale": True})()
    made.on_modified(project / "a.py")
    assert rec.wait_calls(1) == [("python_modified", project / "a.py")]


def test_producers_of_one_core_hash_alike_and_compare_as_watchers(project):
    core = stand_in_core(project)
    rec = Recorder()
    one = WatchdogProducer(core=core, callbacks=rec.callbacks())
    two = WatchdogProducer(core=core, callbacks=rec.callbacks())
    assert hash(one) == hash(two) == hash(core.root)
    assert one != two  # each has its own lock, queue and observer


def test_dispatch_filters_events(project):
    made, _ = producer(project)
    seen = []
    made.on_any_event = seen.append
    a = str(project / "a.py")
    made.dispatch(FileClosedEvent(a))                                  # the writer is done
    made.dispatch(FileModifiedEvent(str(project / "notes.txt")))       # not watched
    made.dispatch(FileModifiedEvent(a))
    made.dispatch(FileMovedEvent(str(project / "a.py.tmp~"), a))       # lands on a watched file
    made.dispatch(FileMovedEvent(str(project / "x.tmp"), str(project / "y.tmp")))
    assert [type(e).__name__ for e in seen] == ["FileClosedEvent", "FileModifiedEvent", "FileMovedEvent"]


def test_missing_watched_path_is_reported_and_the_others_still_watched(project, monkeypatch, capfd):
    monkeypatch.setattr(env, "tessalypath", str(project.parent / "nowhere"))
    made, _ = producer(project)
    err = capfd.readouterr().err
    assert 'Path "' in err and "nowhere" in err and "does not exist and will be ignored." in err
    assert recursive_watches(made) == [str(project)]


def recursive_watches(made) -> list[str]:
    """The folders the producer watches whole (the folders that hold them are watched alone)."""
    return [w.path for w in made.make_observer()._watches if w.is_recursive]


def test_single_watched_file_watches_its_folder(project, monkeypatch, tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "one.py").write_text("")
    monkeypatch.setattr(env, "watch_cwd", False)
    monkeypatch.setattr(env, "tessalypath", str(lib / "one.py"))
    made, _ = producer(project)
    # The folder's own folder is watched alone: a rename of the watched folder is an event there.
    assert sorted((w.path, w.is_recursive) for w in made.make_observer()._watches) == [(str(tmp_path), False), (str(lib), True)]
    assert not made.is_watched(lib / "two.py")


def test_nested_watched_paths_share_one_watch(project, monkeypatch):
    (project / "sub").mkdir()
    monkeypatch.setattr(env, "tessalypath", str(project / "sub"))
    made, _ = producer(project)
    assert recursive_watches(made) == [str(project)]


class Loaded:
    """A loaded module's record as the watcher asks it: stale once its file's text changed."""

    def __init__(self, path):
        self.path, self.text = path, path.read_text()

    @property
    def is_stale(self):
        return not self.path.exists() or self.path.read_text() != self.text


def saved_by_rename(path, text):
    tmp = path.with_name(path.name + ".tmp~")
    tmp.write_text(text)
    os.replace(tmp, path)


def saved_in_place(path, text):
    with open(path, "w") as f:
        f.write(text)


def recreated(path, text):
    path.unlink()
    path.write_text(text)


@pytest.mark.parametrize("save", [saved_in_place, saved_by_rename, recreated])
def test_saves_reach_the_core_through_the_observer(project, save):
    made, rec = producer(project)
    made.module_registry.modules[project / "a.py"] = Loaded(project / "a.py")
    made.start()
    try:
        save(project / "a.py", "x = 2\n")
        calls = rec.wait_calls(1)
        time.sleep(0.3)
        assert set(rec.calls) == {("python_modified", project / "a.py")} and calls
    finally:
        made.stop()


@pytest.mark.parametrize("error,exits", [
    (OSError(errno.ENOSPC, "inotify watch limit reached"), False),
    (OSError(errno.EMFILE, "inotify instance limit reached"), True),
    (OSError(errno.EPERM, "other"), False),
])
def test_start_errors(tmp_path, error, exits):
    code = f"""
        import errno, os
        from pathlib import Path
        from types import SimpleNamespace
        os.chdir({str(tmp_path)!r})
        from tessaly.vexil.core.file_watch import EventProducer
        from tessaly.vexil.core.watcher import WatcherCallbacks
        core = SimpleNamespace(root=Path('.'), module_registry=SimpleNamespace(modules={{}}), config=None,
                               debugger=None, fast_debug=None)
        made = EventProducer.create(core=core, callbacks=WatcherCallbacks(*[print] * 4))
        def fail():
            raise OSError({error.errno}, {error.strerror!r})
        made.make_observer().start = fail
        made.start()
        print("running on")
    """
    done = run_python(code)
    if exits:
        assert done.returncode == 1 and "inotify instance limit reached" in done.stderr
        assert "running on" not in done.stdout
    else:
        assert done.returncode == 0 and "running on" in done.stdout
    if error.errno == errno.ENOSPC:
        assert "fs.inotify.max_user_watches" in done.stderr and "sudo sysctl" in done.stderr


def test_start_catches_up_on_what_changed_before_the_watches(project):
    # The program runs while the watches are set up: what was saved or deleted meanwhile is
    # handled once they are in place; a module whose file is as it was loaded is left alone.
    for name in ("b.py", "gone.py"):
        (project / name).write_text("y = 1\n")
    made, rec = producer(project)
    made.module_registry.modules.update({project / name: Loaded(project / name) for name in ("a.py", "b.py", "gone.py")})
    saved_in_place(project / "a.py", "x = 2\n")
    (project / "gone.py").unlink()
    made.start()
    try:
        rec.wait_calls(2)
        time.sleep(0.3)
        assert sorted(rec.calls) == [("deleted", project / "gone.py"), ("python_modified", project / "a.py")]
    finally:
        made.stop()


def test_background_start_watches_while_the_caller_goes_on(project):
    made, rec = producer(project)
    made.module_registry.modules[project / "a.py"] = Loaded(project / "a.py")
    made.start_in_background()
    made.starter.join(10)
    try:
        assert made.observer.is_alive()
        saved_in_place(project / "a.py", "x = 3\n")
        rec.wait_calls(1)
        assert set(rec.calls) == {("python_modified", project / "a.py")}
    finally:
        made.stop()


@pytest.mark.parametrize("last_import", ["always now", "long ago", "no time"])
def test_background_start_waits_for_the_imports_but_not_for_ever(project, last_import):
    # A program that never stops importing still gets its watches; one whose imports are over, or
    # whose clock says nothing, gets them after the delay alone.
    made, rec = producer(project)
    asked = []

    def clock():
        asked.append(True)
        return {"always now": time.time(), "long ago": time.time() - 60.0, "no time": None}[last_import]

    made.import_clock = clock
    made.module_registry.modules[project / "a.py"] = Loaded(project / "a.py")
    made.start_in_background()
    made.starter.join(10)
    try:
        assert not made.starter.is_alive() and made.observer.is_alive()
        assert asked if last_import != "always now" else len(asked) > 1
        saved_in_place(project / "a.py", "x = 4\n")
        rec.wait_calls(1)
        assert set(rec.calls) == {("python_modified", project / "a.py")}
    finally:
        made.stop()


def test_background_start_catches_up_on_files_written_since_it_began(project):
    # A module the program has not imported, saved before the watches were in place, is told to
    # the Core as its event would have been; a file written before the watching began is not.
    (project / "old.py").write_text("z = 0\n")
    time.sleep(0.05)  # past the tick of the clock that stamps files
    made, rec = producer(project)
    made.start_in_background()
    (project / "new.py").write_text("z = 1\n")  # the start waits a little before it watches
    made.starter.join(10)
    try:
        rec.wait_calls(1)
        time.sleep(0.3)
        assert rec.calls == [("not_loaded_modified", project / "new.py")]
    finally:
        made.stop()


def test_stop_before_the_start_leaves_the_observer_unstarted(project):
    # At exit the engine stops the producer whether or not its start is done.
    made, rec = producer(project)
    made.stop()
    made.start()
    assert made.observer is not None and not made.observer.is_alive()
    assert rec.calls == []
