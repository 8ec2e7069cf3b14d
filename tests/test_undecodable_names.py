"""Files and folders whose names are bytes that are not UTF-8 (the standard `test_import` makes
one) appear, are renamed and go away in a watched folder while the program runs: the watcher
takes their names as Python does (os.fsdecode), never fails on them, and goes on reloading the
program's modules."""
from __future__ import annotations

import os

import pytest

from live import Launcher, report_loop, requires_reload, save

pytestmark = requires_reload

APP = """
import time
import mod
""" + report_loop("mod.report()", 0.01)


def report(value) -> str:
    return f"def report():\n    return {value!r}\n"


def undecodable(folder, name: bytes) -> str:
    """The path os.listdir would give for the file `name` (bytes) in `folder`."""
    return os.path.join(os.fsdecode(os.fsencode(folder)), os.fsdecode(name))


def make(path):
    with open(path, "w") as f:
        f.write("x = 1\n")


# Each step is done in the project folder, then the module is saved and must go live.
STEPS = {
    "created": lambda d: make(undecodable(d, b"@test_1234_tmp\xe6")),
    "module created": lambda d: make(undecodable(d, b"bad\xfe.py")),
    "folder with a module created": lambda d: (os.mkdir(undecodable(d, b"sub\xff")),
                                               make(undecodable(d, b"sub\xff/mod\xe9.py"))),
    "renamed": lambda d: os.rename(undecodable(d, b"@test_1234_tmp\xe6"), undecodable(d, b"@test_1234_tmp\xe7")),
    "module renamed over a good name": lambda d: os.replace(undecodable(d, b"bad\xfe.py"), undecodable(d, b"good.py")),
    "deleted": lambda d: os.remove(undecodable(d, b"@test_1234_tmp\xe7")),
    "module in a folder deleted": lambda d: os.remove(undecodable(d, b"sub\xff/mod\xe9.py")),
}


@pytest.mark.parametrize("how", ["in_place", "rename"])
def test_files_named_by_undecodable_bytes_are_passed_over_and_reloading_goes_on(project, how):
    launch = Launcher(project)
    try:
        live = launch({"app.py": APP, "mod.py": report("start")})
        seen = live.wait_line("STATE start")
        for name, act in STEPS.items():
            act(project.folder)
            save(project.folder / "mod.py", report(f"after {name}"), how)
            seen = live.wait_line(f"STATE after {name}", seen, timeout=30)
        assert "internal error" not in live.output
        assert "Error" not in live.output
        # The renamed module is an ordinary file now: its own name reaches the watcher.
        assert "good.py\" has been modified but is not loaded yet" in live.output
    finally:
        launch.stop_all()
