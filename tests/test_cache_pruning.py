"""The cache keeps itself within bounds: at a start (at most once a day) the folders of project
roots that no longer exist, and past the size cap the least recently used, are removed, each in
one step and never while another engine holds it."""
from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

CAP = 256 << 20
DAY = 24 * 60 * 60


def cache_of(project) -> Path:
    return project.home / ".tessaly" / "cache"


def make_folder(cache: Path, name: str, root: str | None, size: int = 1000, used: float | None = None) -> Path:
    """A project's folder as an engine leaves it: its root recorded, an entry file of `size` bytes
    (sparse), last used at `used`."""
    folder = cache / name
    (folder / "sources").mkdir(parents=True, mode=0o700)
    entry = folder / "sources" / "0123.pkl"
    with open(entry, "wb") as f:
        f.truncate(size)
    os.chmod(entry, 0o600)
    if root is not None:
        record = folder / "root"
        record.write_text(root)
        os.chmod(record, 0o600)
        if used is not None:
            os.utime(record, (used, used))
    return folder


def due(project) -> None:
    stamp = cache_of(project) / "pruned"
    if stamp.exists():
        old = time.time() - 2 * DAY
        os.utime(stamp, (old, old))


def test_a_start_prunes_gone_roots_and_the_least_recently_used_past_the_cap(project, tmp_path):
    project.write("app.py", "print('ran', flush=True)\n")
    assert project.run("run", "app.py").returncode == 0  # the program's own folder
    cache = cache_of(project)
    now = time.time()
    alive = tmp_path / "alive"
    alive.mkdir()
    # What each folder is, and whether it stays.
    folders = {
        "a" * 32: (str(tmp_path / "gone"), 1000, now, False),           # its root is gone
        "b" * 32: (str(alive), CAP - 10_000_000, now - 10, True),        # recent, fits under the cap
        "c" * 32: (str(alive), 50_000_000, now - 30 * DAY, False),       # least recently used, past the cap
        "d" * 32: (str(alive), 1000, now - 20, True),                    # recent and small
        "e" * 32: (None, 1000, None, True),                              # an older engine's, no root recorded
    }
    for name, (root, size, used, _) in folders.items():
        make_folder(cache, name, root, size, used)
    leftover = cache / (("f" * 32) + ".old-1-2")
    (leftover / "sources").mkdir(parents=True)
    (cache / "notes.txt").write_text("not the cache's")
    due(project)
    res = project.run("run", "app.py")
    assert res.returncode == 0 and res.stdout == "ran\n", res.stderr
    for name, (_, _, _, stays) in folders.items():
        assert (cache / name).exists() == stays, name
    assert not leftover.exists() and (cache / "notes.txt").exists()
    own = [p for p in cache.iterdir() if len(p.name) == 32 and p.name not in folders]
    assert len(own) == 1 and (own[0] / "root").read_text() == str(project.folder)
    assert not [p for p in cache.iterdir() if ".old-" in p.name]


def test_a_prune_is_done_once_a_day(project, tmp_path):
    project.write("app.py", "print('ran', flush=True)\n")
    assert project.run("run", "app.py").returncode == 0
    gone = make_folder(cache_of(project), "a" * 32, str(tmp_path / "gone"))
    assert project.run("run", "app.py").returncode == 0
    assert gone.exists()  # pruned less than a day ago
    due(project)
    assert project.run("run", "app.py").returncode == 0
    assert not gone.exists()


def test_a_folder_another_engine_uses_is_not_pruned(project, tmp_path):
    # Another engine runs a program whose project folder is then removed: its root is gone, but
    # it still holds its folder in the cache.
    other = tmp_path / "other"
    other.mkdir()
    (other / "lib.py").write_text("def value():\n    return 1\n")
    (other / "app.py").write_text("import time, lib\nprint('running', flush=True)\ntime.sleep(600)\n")
    from conftest import Program
    running = Program(other, ["run", "app.py"], {"HOME": str(project.home)})
    project.programs.append(running)
    running.wait_for("running")
    cache = cache_of(project)
    held = [p for p in cache.iterdir() if (p / "root").exists() and (p / "root").read_text() == str(other)]
    assert len(held) == 1
    for p in other.iterdir():
        p.unlink()
    other.rmdir()
    project.write("app.py", "print('ran', flush=True)\n")
    due(project)
    assert project.run("run", "app.py").returncode == 0
    assert held[0].exists() and (held[0] / "sources").exists()
    # Once that engine has ended, its folder goes at the next prune.
    running.kill()
    due(project)
    assert project.run("run", "app.py").returncode == 0
    assert not held[0].exists()
