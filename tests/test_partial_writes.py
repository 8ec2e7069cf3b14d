"""Saves written in several writes: a module is reloaded only from the complete text its writer
left, never from a text read while the writer was still at work, whatever the save style, the
pauses of the writer and how busy the program is."""
from __future__ import annotations

import os
import re
import time

import pytest

from live import Launcher, report_loop, requires_reload
from live import wait_state as state_line

pytestmark = requires_reload

# The program calls `report` of `mod`, the module's last definition, every 5 ms and prints each
# new result; a reload that deleted what the writer had not reached yet shows as an error state.
# BUSY threads keep the interpreter lock busy meanwhile.
APP = """
import os, threading, time
import mod

def spin():
    while True:
        sum(range(2000))

for _ in range(int(os.environ.get("BUSY", "0"))):
    threading.Thread(target=spin, daemon=True).start()

# The first state comes once the engine's start of the watching is over (its thread gone): a save
# made before is caught up by its text alone, and a writer that paused longer than the merge
# period cannot then be told from one that is done. Busy threads make that start late. The
# engine's threads are out of threading.enumerate's sight; its registry still holds them.
while any(t.name.endswith("watch-start") for t in list(threading._active.values())):
    time.sleep(0.01)
""" + report_loop("mod.report()", 0.005)


def module_text(version: int, lines: int) -> str:
    """A module of about `lines` lines whose last definition reports the version through the
    helpers above it."""
    body = []
    n = 0
    while len(body) < lines - 4:
        body += [f"def helper_{n}(x):", f"    return x + {n}", ""]
        n += 1
    body += ["def report():", f"    return f'v{version} {{helper_{n - 1}(0)}}'", ""]
    return "\n".join(body), f"v{version} {n - 1}"


def write_in_parts(path, text: str, how: str, parts: int, pause: float) -> None:
    """Writes `text` in `parts` writes with `pause` seconds before each: in place (the file
    truncated by the open), into a temporary file renamed over the source when done, or into a
    new file after the old one was deleted."""
    target = path.with_name(path.name + ".tmp~") if how == "rename" else path
    if how == "recreate":
        path.unlink()
    size = -(-len(text) // parts)
    with open(target, "w") as f:
        for start in range(0, len(text), size):
            time.sleep(pause)
            f.write(text[start:start + size])
            f.flush()
    if how == "rename":
        os.replace(target, path)


@pytest.fixture
def start(project):
    launch = Launcher(project)

    def go(mod: str, env: dict | None = None):
        return launch({"app.py": APP, "mod.py": mod}, env)

    yield go
    launch.stop_all()


def states(live, start=0):
    # A state is lower case and digits: an engine line from another thread that shares its line
    # begins with a capital or a colour code.
    return [re.search(r"STATE ([^A-Z\x1b]*)", line).group(1).rstrip() for line in live.lines[start:] if "STATE " in line]


def wait_state(live, text, start=0, timeout=60):
    return state_line(live, text, start, timeout)


def assert_clean(live, start):
    """Only good states since `start`, and no reload the engine failed or rolled back."""
    assert not any(s.startswith("error") for s in states(live, start)), live.output
    tail = "\n".join(live.lines[start:])
    assert "Traceback" not in tail and "rolled back" not in tail and "internal error" not in tail, live.output


# A large module (10,000 lines, about 400 KB written in 8 writes) and a small one, each written in
# place, by rename and by delete and create, with pauses shorter and longer than the merge period.
@pytest.mark.parametrize("how", ["in_place", "rename", "recreate"])
@pytest.mark.parametrize("lines,parts,pause", [(10_000, 8, 0.03), (10_000, 4, 0.25), (40, 2, 0.3)],
                         ids=["large-short-pauses", "large-long-pauses", "small-long-pause"])
def test_a_save_written_in_parts_is_applied_whole(start, project, how, lines, parts, pause):
    old, old_state = module_text(1, lines)
    new, new_state = module_text(2, lines)
    live = start(old)
    seen = wait_state(live, old_state)
    # Past the start of the watching: what was saved before it is judged by its text alone, and
    # a writer pausing longer than the merge period then cannot be told from one that is done.
    time.sleep(1.5)
    write_in_parts(project.folder / "mod.py", new, how, parts, pause)
    wait_state(live, new_state, seen)
    time.sleep(0.5)
    assert states(live, seen + 1) == [new_state], live.output
    assert_clean(live, seen)


# Two saves 150 ms apart while the program's threads keep the interpreter busy: the second save's
# truncation may come while the first is being reloaded. Either a save written at once or one
# whose text comes 150 ms after the truncation (a slow writer).
@pytest.mark.parametrize("pause", [0.0, 0.15], ids=["whole", "slow-writer"])
def test_two_saves_in_place_while_the_program_is_busy(start, project, pause):
    old, old_state = module_text(1, 40)
    live = start(old, env={"BUSY": "3"})
    seen = wait_state(live, old_state)
    for version in (2, 3):
        text, last_state = module_text(version, 40)
        write_in_parts(project.folder / "mod.py", text, "in_place", 1, pause)
        time.sleep(0.15)
    wait_state(live, last_state, seen)
    time.sleep(0.5)
    assert states(live, seen + 1)[-1] == last_state, live.output
    assert set(states(live, seen + 1)) <= {module_text(2, 40)[1], last_state}, live.output
    assert_clean(live, seen)
