"""Programs edited on disk while they run under the engine: every kind of edit picked up live,
saves as editors make them, bad saves survived and reported, filters and hooks honoured."""
from __future__ import annotations

import os
import re
import textwrap

import pytest

from live import Launcher, requires_reload, save, wait_state

pytestmark = requires_reload

# The program: reports the state of `mod` whenever it changes, every 10 ms, and notes each save
# of mod.py it sees on disk (so the output's order tells how soon the engine reacted).
APP = """
import os, sys, time
import mod

last = None
stamp = os.stat("mod.py").st_mtime_ns
tick = 0
print("READY", flush=True)
while True:
    tick += 1
    try:
        line = mod.report()
    except Exception as e:
        line = f"error {type(e).__name__}: {e}"
    if line != last:
        print(f"STATE {line}", flush=True)
        last = line
    try:
        now = os.stat("mod.py").st_mtime_ns
    except FileNotFoundError:
        now = stamp
    if now != stamp:
        stamp = now
        print("SAVED", flush=True)
    if os.environ.get("TICKS"):
        print(f"TICK {tick}", flush=True)
    time.sleep(0.01)
"""


@pytest.fixture
def start(project):
    launch = Launcher(project)

    def go(mod: str, app: str = APP, env: dict | None = None, files: dict | None = None):
        return launch({"app.py": app, "mod.py": mod, **(files or {})}, env)

    yield go
    launch.stop_all()


def state_after(live, text, start=0, timeout=20):
    return wait_state(live, text, start, timeout)


EDITS = {
    "function": (
        "def value():\n    return 1\n\ndef report():\n    return str(value())\n",
        "def value():\n    return 2\n\ndef report():\n    return str(value())\n",
        "1", "2"),
    "method": (
        "class C:\n    def m(self):\n        return 'old'\n\nKEPT = C()\n\ndef report():\n    return KEPT.m()\n",
        "class C:\n    def m(self):\n        return 'new'\n\nKEPT = C()\n\ndef report():\n    return KEPT.m()\n",
        "old", "new"),
    "class": (
        "class A:\n    pass\n\ndef report():\n    return str(getattr(A, 'x', None))\n",
        "class A:\n    x = 5\n\ndef report():\n    return str(getattr(A, 'x', None))\n",
        "None", "5"),
    "variable": (
        "LIMIT = 3\n\ndef report():\n    return str(LIMIT)\n",
        "LIMIT = 4\n\ndef report():\n    return str(LIMIT)\n",
        "3", "4"),
    "dictionary": (
        "TABLE = {'a': 1}\n\ndef report():\n    return str(sorted(TABLE.items()))\n",
        "TABLE = {'a': 1, 'b': 2}\n\ndef report():\n    return str(sorted(TABLE.items()))\n",
        "[('a', 1)]", "[('a', 1), ('b', 2)]"),
    "enum": (
        "from enum import Enum\n\nclass Color(Enum):\n    RED = 1\n\n"
        "def report():\n    return ','.join(c.name for c in Color)\n",
        "from enum import Enum\n\nclass Color(Enum):\n    RED = 1\n    GREEN = 2\n\n"
        "def report():\n    return ','.join(c.name for c in Color)\n",
        "RED", "RED,GREEN"),
    "dataclass": (
        "from dataclasses import dataclass\n\n@dataclass\nclass P:\n    x: int = 1\n\n"
        "def report():\n    return repr(P())\n",
        "from dataclasses import dataclass\n\n@dataclass\nclass P:\n    x: int = 1\n    y: int = 2\n\n"
        "def report():\n    return repr(P())\n",
        "P(x=1)", "P(x=1, y=2)"),
}


@pytest.mark.parametrize("kind", sorted(EDITS))
def test_edit_is_picked_up_live(start, project, kind):
    before, after, old, new = EDITS[kind]
    live = start(before)
    seen = state_after(live, old)
    save(project.folder / "mod.py", after)
    state_after(live, new, seen)


# The program saves its module as its first act, before the engine's watches are likely to be in
# place: the save is still picked up.
SAVES_AT_ONCE = """
import time
import mod
with open("mod.py", "w") as f:
    f.write("def report():\\n    return 'saved at once'\\n")
print("READY", flush=True)
last = None
while True:
    line = mod.report()
    if line != last:
        print(f"STATE {line}", flush=True)
        last = line
    time.sleep(0.01)
"""


def test_save_made_as_the_program_starts_is_picked_up(start, project):
    live = start("def report():\n    return 'as loaded'\n", app=SAVES_AT_ONCE)
    state_after(live, "saved at once")


@pytest.mark.parametrize("how", ["in_place", "rename", "recreate"])
def test_saves_as_editors_make_them(start, project, how):
    before, after, old, new = EDITS["function"]
    live = start(before)
    seen = state_after(live, old)
    save(project.folder / "mod.py", after, how)
    seen = state_after(live, new, seen)
    save(project.folder / "mod.py", before, how)
    state_after(live, old, seen)


def test_several_files_saved_at_once_are_all_reloaded(start, project):
    parts = {f"part{i}.py": f"def value():\n    return {i}\n" for i in range(4)}
    mod = "import part0, part1, part2, part3\n\ndef report():\n" \
          "    return ','.join(str(p.value()) for p in (part0, part1, part2, part3))\n"
    live = start(mod, files=parts)
    seen = state_after(live, "0,1,2,3")
    for i in range(4):
        save(project.folder / f"part{i}.py", f"def value():\n    return {i * 10}\n")
    state_after(live, "0,10,20,30", seen)


BAD_SAVES = {
    # text of the bad save, the line the report must name
    "syntax error": ("def value():\n    return 1\n\ndef report(:\n    return 'bad'\n", 4),
    "failing top-level code": ("def value():\n    return 99\n\nLIMIT = 1 // 0\n\n"
                               "def report():\n    return str(value())\n", 4),
}


def after_ticks(live, start, count):
    """Index of the count-th tick line after `start`."""
    index = start
    for _ in range(count):
        index = live.wait_line(lambda text: text.startswith("TICK"), index + 1)
    return index


@pytest.mark.parametrize("case", sorted(BAD_SAVES))
def test_bad_save_is_reported_soon_and_the_old_program_runs_on(start, project, case):
    before, after, old, new = EDITS["function"]
    bad, line = BAD_SAVES[case]
    live = start(before, env={"TICKS": "1"})
    seen = state_after(live, old)
    save(project.folder / "mod.py", bad)
    saved = live.wait_line("SAVED", seen)
    reported = live.wait_line(lambda text: "mod.py" in text and f"line {line}" in text, saved)
    # The program ticks every 10 ms or slower: fewer than 20 ticks between the save and its
    # report means the report came within 200 ms.
    ticks = sum(1 for text in live.lines[saved:reported] if text.startswith("TICK"))
    assert ticks < 20, live.output
    # Still the last good code (a reload that fails puts back what it had applied), and it stays.
    settled = after_ticks(live, reported, 10)
    states = [text for text in live.lines[seen:settled] if "STATE" in text]
    assert states[-1].endswith(f"STATE {old}"), live.output
    more = after_ticks(live, settled, 10)
    assert not any("STATE" in text for text in live.lines[settled:more]), live.output
    # ...and the next good save applies.
    save(project.folder / "mod.py", after)
    state_after(live, new, more)


@pytest.mark.parametrize("case", sorted(BAD_SAVES))
def test_file_that_failed_twice_is_reloaded_once_by_its_fix(start, project, case):
    before, after, old, new = EDITS["function"]
    bad, line = BAD_SAVES[case]
    live = start(before)
    mark = state_after(live, old)
    # The user's second try is still wrong; only then comes the fix.
    for attempt in range(2):
        save(project.folder / "mod.py", bad + f"# try {attempt}\n")
        mark = live.wait_line(lambda text: "mod.py" in text and f"line {line}" in text, mark) + 1
    save(project.folder / "mod.py", after)
    applied = live.wait_line("Update Function: value", mark)
    # The blank line closes the reload's report: every module the reload ran was named before it.
    closed = live.wait_line(lambda text: text == "", applied)
    runs = [text for text in live.lines[mark:closed] if "Update Module:" in text]
    assert runs == ["Update Module: mod"], live.output
    state_after(live, new, mark)


HOOKS = """
from pathlib import Path
from tessaly.vexil.core.config import BaseConfig


class Config(BaseConfig):
    def on_start(self, argv):
        print(f"HOOK start {argv}", flush=True)

    def before_reload(self, path):
        print(f"HOOK before {Path(path).name}", flush=True)

    def after_reload(self, path, actions):
        kinds = sorted({f"{type(a).__name__}:{type(a.obj).__name__}:{a.obj.name}" for a in actions})
        print(f"HOOK after {Path(path).name} {' '.join(kinds)}", flush=True)
"""


def test_configuration_hooks_are_called_with_public_actions(start, project):
    before, after, old, new = EDITS["function"]
    live = start(before, files={"tessaly_config.py": HOOKS})
    assert live.wait_line("HOOK start") < live.wait_line("READY")
    seen = state_after(live, old)
    save(project.folder / "mod.py", after)
    hook_before = live.wait_line("HOOK before mod.py", seen)
    hook_after = live.wait_line("HOOK after mod.py", hook_before)
    assert re.search(r"Update:Function:value\b", live.lines[hook_after]), live.lines[hook_after]


def test_unchanged_saves_are_ignored(start, project):
    before, after, old, new = EDITS["function"]
    live = start(before, files={"tessaly_config.py": HOOKS})
    seen = state_after(live, old)
    path = project.folder / "mod.py"
    os.utime(path)                       # touch
    save(path, before, "in_place")       # same text again
    save(path, before, "rename")
    live.wait_line("SAVED", seen)
    save(path, after)
    applied = state_after(live, new, seen)
    hooks = [text for text in live.lines[:applied + 1] if "HOOK before" in text]
    # Only the real change reached the reload (the hook may print just after the new state).
    assert len(hooks) <= 1
    live.wait_line("HOOK before mod.py", seen)
    assert sum("HOOK before" in text for text in live.lines) == 1, live.output


FILTERED = {
    "venv/lib/vendored.py": "def value():\n    return 'v1'\n",
    ".hidden/secret.py": "def value():\n    return 's1'\n",
    "skipped/other.py": "def value():\n    return 'o1'\n",
    "notes.txt": "first\n",
}
FILTER_MOD = """
import sys
sys.path[:0] = ["venv/lib", ".hidden", "skipped"]
import vendored, secret, other
import marker

def report():
    return ",".join([vendored.value(), secret.value(), other.value(), marker.value()])
"""
FILTER_CONFIG = """
from tessaly.vexil.core.config import BaseConfig


class Config(BaseConfig):
    ignored_paths = ["skipped"]

    def before_reload(self, path):
        print(f"HOOK before {path}", flush=True)
"""


def test_ignored_folders_globs_and_extensions_are_honoured(start, project):
    files = dict(FILTERED, **{"marker.py": "def value():\n    return 'm1'\n", "tessaly_config.py": FILTER_CONFIG})
    live = start(FILTER_MOD, files=files)
    seen = state_after(live, "v1,s1,o1,m1")
    for name, text in FILTERED.items():
        save(project.folder / name, text.replace("1", "2"))
    # A watched file saved last: once its change shows, the others were handled before it.
    save(project.folder / "marker.py", "def value():\n    return 'm2'\n")
    applied = state_after(live, "v1,s1,o1,m2", seen)
    live.wait_line("HOOK before", seen)
    hooks = [text for text in live.lines if "HOOK before" in text]
    assert len(hooks) == 1 and "marker.py" in hooks[0], live.output
    assert not any(text.startswith("STATE") for text in live.lines[applied + 1:])


def test_saves_go_on_after_a_from_imported_value_changed(start, project):
    # The importer of a changed value runs its import again; its model, read back from the
    # cache that the idle time filled, must still serve the saves after that one.
    live = start("from lib import LIMIT\nimport lib\n\ndef report():\n    return f'{LIMIT},{lib.step()}'\n",
                 files={"lib.py": "LIMIT = 1\n\ndef step():\n    return 1\n"})
    seen = state_after(live, "1,1")
    save(project.folder / "lib.py", "LIMIT = 2\n\ndef step():\n    return 1\n")
    seen = state_after(live, "2,1", seen)
    save(project.folder / "lib.py", "LIMIT = 2\n\ndef step():\n    return 5\n")
    state_after(live, "2,5", seen)
    assert "internal error" not in live.output


def fresh_report(text: str) -> str:
    """What mod.report() gives in a plain interpreter for the module's text."""
    import subprocess

    from conftest import PYTHON

    code = f"import types\nmod = types.ModuleType('mod')\nexec(compile({text!r}, 'mod.py', 'exec'), mod.__dict__)\n" \
           "print(mod.report())\n"
    done = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# Each case: a definition ({v} its value) and the expression that reads it. The first save only
# moves it down (and adds a name, so that the save shows); the second changes it. The program
# must then run the new body, and its code must start where the text now has it.
MOVED = {
    "module lambda": ("f = lambda: {v}\n", "f", "f"),
    "class lambda": ("class C:\n    f = lambda self: {v}\n", "C().f", "C.f"),
    "function": ("def f():\n    return {v}\n", "f", "f"),
    "method": ("class C:\n    def f(self):\n        return {v}\n", "C().f", "C.f"),
}


@pytest.mark.parametrize("case", list(MOVED))
def test_a_definition_moved_by_one_save_takes_the_next_save_s_change(start, project, case):
    definition, call, code = MOVED[case]
    report = f"\ndef report():\n    return f'{{{call}()}} {{{code}.__code__.co_firstlineno}} {{globals().get(\"X\")}}'\n"
    texts = ["A = 0\n" + definition.format(v=1) + report,
             "A = 0\n\n\n\n" + definition.format(v=1) + report + "X = 5\n",
             "A = 0\n\n\n\n" + definition.format(v=42) + report + "X = 5\n"]
    live = start(texts[0])
    seen = state_after(live, fresh_report(texts[0]))
    for text in texts[1:]:
        save(project.folder / "mod.py", text, "in_place")
        seen = state_after(live, fresh_report(text), seen)
