"""Saves made the way real editors and tools make them, with their probe, backup, lock, swap and
temporary files beside the module: each save is applied once, from the module's own new text,
and none of the side files is reloaded, reported or taken for the module."""
from __future__ import annotations

import os
import shutil
import subprocess
import time

import pytest

from live import Launcher, report_loop, requires_reload
from live import wait_state as state_line

pytestmark = requires_reload


def text(name: str, version: str) -> str:
    return f"def report():\n    return '{name}:{version}'\n"


def probe(folder):
    # The editor's test that it may create files in the folder: made exclusively, then removed.
    fd = os.open(folder / "4913", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    os.close(fd)
    os.unlink(folder / "4913")


def vim_by_rename(path, new):
    # The default: the original renamed to the backup, a new file written, synced and given the
    # original's mode (the mode comes after the close), the backup removed.
    folder = path.parent
    (folder / f".{path.name}.swp").write_bytes(b"b0VIM 9.0" + bytes(4000))
    probe(folder)
    os.rename(path, folder / (path.name + "~"))
    with open(path, "w") as f:
        f.write(new)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(path, 0o644)
    os.unlink(folder / (path.name + "~"))
    os.unlink(folder / f".{path.name}.swp")


def vim_by_copy(path, new):
    # With backups copied: the backup is a copy, the original written in place.
    probe(path.parent)
    shutil.copyfile(path, path.with_name(path.name + "~"))
    with open(path, "w") as f:
        f.write(new)
    os.unlink(path.with_name(path.name + "~"))


def emacs(path, new):
    # A lock link (dangling, its target the owner), an auto-save file, then the save: the
    # original renamed to the backup (kept), the new text written, the auto-save removed.
    folder = path.parent
    os.symlink("user@host.1234:1700000000", folder / f".#{path.name}")
    (folder / f"#{path.name}#").write_text(new.replace("v2", "autosave"))
    os.rename(path, folder / (path.name + "~"))
    path.write_text(new)
    os.unlink(folder / f"#{path.name}#")
    os.unlink(folder / f".#{path.name}")


def ide_safe_write(path, new):
    tmp, old = path.with_name(path.name + "___jb_tmp___"), path.with_name(path.name + "___jb_old___")
    tmp.write_text(new)
    os.rename(path, old)
    os.rename(tmp, path)
    os.unlink(old)


def in_place_in_two_writes(path, new):
    # Truncated by the open, the text in two writes a moment apart.
    with open(path, "w") as f:
        f.write(new[:10])
        f.flush()
        time.sleep(0.05)
        f.write(new[10:])


def sed_in_place(path, new):
    subprocess.run(["sed", "-i", "s/v1/v2/", str(path)], check=True)


def crlf(path, new):
    path.write_bytes(new.replace("\n", "\r\n").encode())


SAVES = {"vim": vim_by_rename, "vimcopy": vim_by_copy, "emacs": emacs, "ide": ide_safe_write,
         "twowrites": in_place_in_two_writes, "sed": sed_in_place, "crlf": crlf}
# Changes that leave the text as it was: nothing to reload, nothing to say.
UNCHANGED = {"touched": lambda path: os.utime(path), "chmodded": lambda path: os.chmod(path, 0o600)}
NAMES = [*SAVES, *UNCHANGED]

APP = "import time\n" + "".join(f"import m_{name}\n" for name in NAMES) + report_loop(
    "' '.join(m.report() for m in (" + ", ".join(f"m_{name}" for name in NAMES) + "))", 0.01)


@pytest.fixture
def live(project):
    launch = Launcher(project)
    yield launch({"app.py": APP, **{f"m_{name}.py": text(name, "v1") for name in NAMES}})
    launch.stop_all()


def test_each_editors_save_is_applied_once_from_the_modules_own_text(live, project):
    state = " ".join(f"{name}:v1" for name in NAMES)
    seen = state_line(live, state, timeout=60)
    for name, save in SAVES.items():
        save(project.folder / f"m_{name}.py", text(name, "v2"))
        state = state.replace(f"{name}:v1", f"{name}:v2")
        seen = state_line(live, state, seen, timeout=30)
    for name, change in UNCHANGED.items():
        change(project.folder / f"m_{name}.py")
    # Past the longest wait for a writer that never closes: a change with no close is decided.
    time.sleep(3.0)
    lines = live.lines[:]
    for name in SAVES:
        assert lines.count(f"Update Module: m_{name}") == 1, live.output
    tail = "\n".join(lines)
    for name in UNCHANGED:
        assert f"m_{name}" not in tail, live.output
    for mark in ("~", "___jb_", "4913", ".swp", "#", "autosave", "Traceback", "error", "rolled back"):
        assert mark not in tail, live.output
    assert [line for line in lines if "STATE " in line][-1] == f"STATE {state}", live.output
