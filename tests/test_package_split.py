"""A module split into a package while the program runs, under `tessaly run`: `m.py` becomes
`m/__init__.py` with `m/part.py` beside it. The running module becomes the package (its
`__init__` reloads into it, so what the program took from it before runs the new code) and its
submodules import, as a fresh python run of the new layout shows."""
from __future__ import annotations

import os
import shutil

import pytest

from live import launch, plain_value, report_loop, requires_reload, save, wait_state  # noqa: F401  (launch)

pytestmark = requires_reload

OLD = '''
__all__ = ["a"]


def a():
    return "a1"
'''

PART = '''
__all__ = ["b"]


def b():
    return "b1"
'''

INIT = '''
from .part import b as _b
from .part import *
from .part import __all__ as _part_all

__all__ = ["a"] + _part_all


def a():
    return "a2+" + _b()
'''

PROBE = '''
import importlib
import sys

import first
import pkg.second
from first import a as first_a
from pkg.second import a as second_a
from first import *


def one(name):
    module = sys.modules[name]
    try:
        part = importlib.import_module(name + ".part").b()
    except ImportError as e:
        part = type(e).__name__
    return f"{module.a()} {part} {hasattr(module, '__path__')} {module.__name__} {module.__package__}"


def digest():
    return " | ".join([one("first"), one("pkg.second"), first_a(), second_a(), str(sorted(n for n in ("a", "b") if n in globals()))])
'''

# The modules split, in turn: the top-level one with its old file removed after the package is
# written, the one inside a package with its old file removed first (both orders reach the
# engine as editors and version control make them).
SPLITS = [("first", "after"), ("pkg/second", "before")]


def layout(split: int) -> dict:
    files = {"probe.py": PROBE, "pkg/__init__.py": ""}
    for n, (stem, _) in enumerate(SPLITS):
        if n < split:
            files.update({f"{stem}/__init__.py": INIT, f"{stem}/part.py": PART})
        else:
            files[f"{stem}.py"] = OLD
    return files


def test_a_module_split_into_a_package_becomes_the_package(launch, tmp_path):
    states = [plain_value(tmp_path / f"plain{n}", layout(n), "probe", "probe.digest()") for n in range(len(SPLITS) + 1)]
    assert states[-1] == "a2+b1 b1 True first first | a2+b1 b1 True pkg.second pkg.second | a2+b1 | a2+b1 | ['a', 'b']"
    live = launch({**layout(0), "app.py": "import time\nimport probe\n" + report_loop("probe.digest()", 0.05)})
    mark = wait_state(live, states[0])
    for (stem, removed), state in zip(SPLITS, states[1:]):
        old = live.folder / f"{stem}.py"
        if removed == "before":
            os.unlink(old)
        (live.folder / stem).mkdir()
        (live.folder / stem / "part.py").write_text(PART)
        save(live.folder / stem / "__init__.py", INIT)
        if removed == "after":
            os.unlink(old)
        mark = wait_state(live, state, mark, timeout=30)
    # The package's files reload as any loaded module's from then on.
    edited = {**layout(len(SPLITS)), "first/part.py": PART.replace("b1", "b2"), "first/__init__.py": INIT.replace("a2", "a3")}
    state = plain_value(tmp_path / "plain_edited", edited, "probe", "probe.digest()")
    assert state.startswith("a3+b2 b2 True first")
    for name in ("first/part.py", "first/__init__.py"):
        save(live.folder / name, edited[name])
    wait_state(live, state, mark, timeout=30)
    told = [line for line in live.lines if "makes its module a package" in line]
    assert len(told) == 2 and "internal error" not in live.output, live.output
    # And back: each package's folder gives way to a module file (its folder removed before the
    # file is written, and after), which reloads into the running package.
    back = {"probe.py": PROBE, "pkg/__init__.py": "", "first.py": OLD.replace("a1", "a4"), "pkg/second.py": OLD.replace("a1", "a5")}
    state = plain_value(tmp_path / "plain_back", back, "probe", "probe.digest()")
    assert state.startswith("a4 ModuleNotFoundError False first  | a5 ModuleNotFoundError False pkg.second pkg |")
    shutil.rmtree(live.folder / "first")
    save(live.folder / "first.py", back["first.py"])
    save(live.folder / "pkg/second.py", back["pkg/second.py"])
    shutil.rmtree(live.folder / "pkg/second")
    wait_state(live, state, mark, timeout=30)
