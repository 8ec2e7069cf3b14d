"""A save the engine cannot read (its permissions) is told as such, naming the file and why,
not as a fault of the engine; the file stays watched, and once it can be read it is reloaded."""
from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path

import pytest

from conftest import Project

NOBODY = 65534

PROGRAM = """\
import time, lib
while True:
    print("value", lib.value(), flush=True)
    time.sleep(0.1)
"""


@pytest.fixture
def shared_project():
    """A project whose program runs as a user who is not root: root reads any file."""
    base = Path(tempfile.mkdtemp(prefix="tessaly-unreadable-", dir="/tmp"))
    work, home = base / "work", base / "home"
    work.mkdir()
    home.mkdir()
    as_root = os.geteuid() == 0
    if as_root:
        os.chmod(base, 0o755)
        for folder in (work, home):
            os.chown(folder, NOBODY, NOBODY)
    project = Project(work, home)
    project.as_user = (lambda: (os.setgid(NOBODY), os.setuid(NOBODY))) if as_root else None
    project.owner = NOBODY if as_root else os.geteuid()
    yield project
    for prog in project.programs:
        prog.kill()
    shutil.rmtree(base, ignore_errors=True)


def write_as_owner(project, name: str, text: str, mode: int) -> Path:
    path = project.folder / name
    path.write_text(text)
    os.chmod(path, mode)
    os.chown(path, project.owner, project.owner)
    return path


@pytest.mark.parametrize("how", ["saved by rename", "changed in place"])
def test_an_unreadable_save_is_told_and_watching_goes_on(shared_project, how):
    project = shared_project
    lib = write_as_owner(project, "lib.py", "def value():\n    return 1\n", 0o644)
    write_as_owner(project, "app.py", PROGRAM, 0o644)
    prog = project.start("run", "app.py", preexec_fn=project.as_user)
    prog.wait_for("value 1")
    if how == "saved by rename":
        temporary = write_as_owner(project, "lib.py.tmp~", "def value():\n    return 2\n", 0o000)
        os.replace(temporary, lib)
    else:
        lib.write_text("def value():\n    return 2\n")
        os.chmod(lib, 0o000)
    prog.wait_for(f'Could not read the saved file "{lib}": Permission denied', stream="stderr")
    assert "value 2" not in prog.stdout
    os.chmod(lib, 0o644)
    prog.wait_for("value 2")
    prog.edit("lib.py", "def value():\n    return 3\n")
    prog.wait_for("value 3")
    assert "internal error" not in prog.stderr
