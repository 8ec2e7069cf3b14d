"""What the engine prints of a reload and what the program prints share one stream: while the
program's threads print in a tight loop and saves land, every line that comes out is either a
whole line of the program or a whole line of the engine."""
from __future__ import annotations

import re
import subprocess

import pytest

from conftest import PYTHON, engine_env
from live import Launcher, requires_reload, save

pytestmark = requires_reload

# Two threads print lines of several parts (each part its own write when the output is
# unbuffered) under the program's own lock, so that they never cut each other's lines.
APP = """\
import threading, time
import work

lock = threading.Lock()

def loop(name):
    n = 0
    while True:
        n += 1
        with lock:
            print("tick", n, name, work.value())
        time.sleep(0.0005)

print("READY", flush=True)
threading.Thread(target=loop, args=("b",), daemon=True).start()
loop("a")
"""

PROGRAM_LINE = re.compile(r"tick \d+ [ab] \d+")
ENGINE_LINE = re.compile(r"|READY|(Update|Add|Delete) [A-Za-z]+: \S.*")


def test_reload_lines_and_program_lines_stay_whole(project):
    launch = Launcher(project)
    try:
        # Unbuffered, as python -u has it: a print of several parts is several writes.
        live = launch({"work.py": "def value():\n    return 0\n", "app.py": APP}, env={"PYTHONUNBUFFERED": "1"})
        for value in range(1, 6):
            mark = live.mark()
            # A new line count each time: each save changes the function's lines.
            save(project.folder / "work.py", f"def value():\n    return {value}\n" + "\n" * value)
            live.wait_line(lambda line: line.endswith(f" a {value}"), mark, timeout=30)
        lines = live.lines[:-1]  # the last may still be on its way
        assert sum(line.startswith("Update Function: value") for line in lines) == 5, live.output
        cut = [line for line in lines if not PROGRAM_LINE.fullmatch(line) and not ENGINE_LINE.fullmatch(line)]
        assert not cut, cut[:10]
    finally:
        launch.stop_all()


# A thread writes each line in three pieces (print with end=""), as progress output does; saves
# that reload and saves whose statement fails (the hint and the traceback, printed after the
# rollback) land meanwhile.
PIECES_APP = """\
import threading, time
import work

def loop():
    n = 0
    while True:
        n += 1
        print("<<", end="")
        print(n, end="")
        print(">>")
        time.sleep(0.0002)

print("READY", flush=True)
threading.Thread(target=loop, daemon=True).start()
while True:
    time.sleep(0.05)
"""

PIECES_LINE = re.compile(r"<<\d+>>")


@pytest.mark.parametrize("unbuffered", [True, False], ids=["unbuffered", "buffered"])
def test_lines_written_in_pieces_are_not_cut_by_the_engine(project, unbuffered):
    launch = Launcher(project)
    try:
        live = launch({"work.py": "def value():\n    return 0\n", "app.py": PIECES_APP},
                      env={"PYTHONUNBUFFERED": "1"} if unbuffered else {})
        for step in range(1, 5):
            mark = live.mark()
            if step % 2:
                save(project.folder / "work.py", f"def value():\n    return {step}\n" + "\n" * step)
                live.wait_line("Update Function: value", mark, timeout=30)
            else:
                save(project.folder / "work.py", f"def value():\n    return 0\nX = 1 / 0 + {step}\n")
                live.wait_line("Fix your changes and save to reload.", mark, timeout=30)
            live.wait_line(PIECES_LINE.fullmatch, live.mark(), timeout=30)
        lines = live.lines[:-1]  # the last may still be on its way
        cut = [line for line in lines if ("<<" in line or ">>" in line) and not PIECES_LINE.fullmatch(line)]
        assert not cut, cut[:10]
        assert sum(line == "Oops, it seems like you made a mistake." for line in lines) == 2, live.output
    finally:
        launch.stop_all()


# The program captures its own output in a buffer of its own while a save lands: the buffer
# holds the program's text only, as under python; the engine's lines go to the process's output.
CAPTURING_APP = """\
import io, sys, time
import work

real = sys.stdout
sys.stdout = captured = io.StringIO()
real.write("READY\\n")
real.flush()
print("before", work.value())
while work.value() == 0:
    time.sleep(0.01)
print("after", work.value())
sys.stdout = real
print("CAPTURED", repr(captured.getvalue()))
"""


def test_a_programs_own_stdout_object_gets_none_of_the_engines_lines(project):
    launch = Launcher(project)
    try:
        live = launch({"work.py": "def value():\n    return 0\n", "app.py": CAPTURING_APP})
        save(project.folder / "work.py", "def value():\n    return 1\n")
        line = live.lines[live.wait_line("CAPTURED", timeout=30)]
        assert line == "CAPTURED 'before 0\\nafter 1\\n'", live.output
        assert any(text.startswith("Update Function: value") for text in live.lines), live.output
    finally:
        launch.stop_all()


# The program captures its own output while a save lands and the engine reports the watched
# modules: what it captured is its own text alone, the engine's lines reach the terminal.
REDIRECTING_APP = """\
import contextlib, io, os, time
import work

captured = io.StringIO()
with contextlib.redirect_stdout(captured):
    print("captured", work.value())
    os.write(1, b"CAPTURING\\n")
    deadline = time.monotonic() + 60
    while not os.path.exists("leave") and time.monotonic() < deadline:
        time.sleep(0.02)
    print("captured", work.value())
print("inside:", repr(captured.getvalue()), flush=True)
"""


def test_the_programs_own_capture_of_its_output_gets_no_engine_line(project):
    project.write("app.py", REDIRECTING_APP)
    project.write("work.py", "def value():\n    return 0\n")
    (project.folder / "leave").write_text("")
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, env=engine_env(), capture_output=True, text=True,
                           timeout=60)
    assert plain.returncode == 0, plain.stderr
    (project.folder / "leave").unlink()

    program = project.start("run", "app.py", env={"QZ_PRINTLOGO": "1"})
    program.wait_for("CAPTURING", timeout=60)
    save(project.folder / "work.py", "def value():\n    return 0\n\n")
    # Both engine reports are out before the program leaves its capture.
    program.wait_for("Update Module: work", timeout=60)
    program.wait_for("watched modules so far", timeout=60)
    (project.folder / "leave").write_text("")
    assert program.wait(60) == 0, program.stderr
    inside = [line for line in program.stdout.splitlines() if line.startswith("inside:")]
    assert inside == [line for line in plain.stdout.splitlines() if line.startswith("inside:")], program.stdout
