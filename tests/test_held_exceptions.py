"""An exception that no `try` of the program will catch holds its frame under the debugger.

Programs run as the IDE starts them (`tessaly pydev_proxy <pydevd's script> ... --file app.py`)
against the fake IDE debug server and the fake IDE plug-in. A held frame shows the user the
traceback and the frame-error message, the plug-in hears "ThreadError", the debugger reports the
thread suspended in the failing function; resuming lets the exception go on as python would
(same traceback, same status) and the plug-in hears "ClearThreadError"."""
from __future__ import annotations

import re
import subprocess
import time

import pytest

from conftest import PYTHON
from fake_ide import FakeIde
from fake_plugin import FakePlugin
from test_debugger_bridge import PYDEVD_SCRIPT, Debugged

pytestmark = pytest.mark.skipif(not __import__("pathlib").Path(PYDEVD_SCRIPT).exists(),
                                reason="Debian's pydevd is not installed")

FRAME_ERROR = "An exception occurred during reloading current frame."
ANSI = re.compile(r"\x1b\[[0-9;]*m")

# The program waits for the file "go", so that a test can configure the engine first.
APP = """\
import os
import time


def compute(a, b):
    if b == 42:
        print("never")
    return a / b


def main():
    while not os.path.exists("go"):
        time.sleep(0.05)
    print("START", flush=True)
{call}
    print("AFTER", flush=True)


main()
"""
NEVER_LINE = 7  # `print("never")`: a breakpoint inside compute that is never reached
RAISE_LINE = 8  # `return a / b`

CALLS = {
    "uncaught": "    compute(1, 0)",
    "caught further out": "    try:\n        compute(1, 0)\n    except ArithmeticError:\n        print('CAUGHT', flush=True)",
    "engine thread": ("    from tessaly.vexil.utils.threads import ManagedThread\n"
                      "    job = ManagedThread(target=lambda: compute(1, 0), name='job')\n"
                      "    job.start()\n    job.join()"),
}


def traceback_of(err: str) -> str:
    """The last traceback of a stream, without colours."""
    text = ANSI.sub("", err)
    start = text.rindex("Traceback (most recent call last):")
    end = text.index("ZeroDivisionError: division by zero", start)
    return text[start:end + len("ZeroDivisionError: division by zero")]


class Run:
    """One program under pydevd and the engine, with the fake IDE and the fake plug-in."""

    def __init__(self, project, call: str, mode: str | None = None, breakpoint: bool = False):
        project.write("app.py", APP.format(call=CALLS[call]))
        self.project = project
        self.plugin = FakePlugin()
        self.ide = FakeIde(timeout=90)
        self.debugged = Debugged(project.folder, project.home, self.ide, engine=True, env=self.plugin.env)
        self.plugin.wait_connected(60)
        self.plugin.wait_for_id("Handshake", timeout=60)
        if breakpoint:  # a line breakpoint in compute, as the IDE sets it (with its function's name)
            self.ide.set_break(project.folder / "app.py", NEVER_LINE, func_name="compute")
            time.sleep(1)
        if mode is not None:
            self.plugin.send({"ID": "QuickConfig", "content": {"error_handling_mode": mode}})
            self.plugin.wait_for_id("QuickConfig", timeout=60)
        (project.folder / "go").write_text("")
        self.debugged.wait_output("START")

    def err(self) -> str:
        return "".join(self.debugged.err)

    def close(self):
        self.debugged.kill()
        self.ide.close()
        self.plugin.close()


@pytest.fixture
def run(project):
    started = []

    def start(*args, **kw):
        started.append(Run(project, *args, **kw))
        return started[-1]

    yield start
    for r in started:
        r.close()


def plain_python(project) -> subprocess.CompletedProcess:
    (project.folder / "go").write_text("")
    return subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("mode, breakpoint", [
    (None, False),                    # the default mode, Always
    ("Always", False),
    ("BreakpointPresent", True),      # a breakpoint in compute
], ids=["default", "Always", "BreakpointPresent with a breakpoint"])
def test_an_uncaught_exception_holds_its_frame_until_the_debugger_resumes(run, project, mode, breakpoint):
    r = run("uncaught", mode=mode, breakpoint=breakpoint)
    suspension = r.ide.next_suspension(0, timeout=60)
    assert suspension.top.name == "compute" and [f.name for f in suspension.frames] == ["compute", "main", "<module>"]
    # The held frame shows the line its error came from, as its traceback does.
    assert [f.line for f in suspension.frames] == [RAISE_LINE, 15, 19]
    (thread_error,) = r.plugin.wait_for_id("ThreadError", timeout=60)
    assert thread_error["thread_id"] == suspension.thread_id and thread_error["frame_id"]
    r.debugged.wait_output("START")
    deadline = time.monotonic() + 30
    while FRAME_ERROR not in r.err() and time.monotonic() < deadline:
        time.sleep(0.05)
    held = ANSI.sub("", r.err())
    assert held.count("Traceback (most recent call last):") == 1 and held.count(FRAME_ERROR) == 1
    assert "accept exception by resuming the debugger" in held
    assert "AFTER" not in "".join(r.debugged.out) and r.debugged.proc.poll() is None
    assert "ClearThreadError" not in r.plugin.ids()

    r.ide.resume(suspension.thread_id)
    code, out = r.debugged.finish(60)
    r.plugin.wait_for_id("ClearThreadError", timeout=30)
    python = plain_python(project)
    assert code == python.returncode == 1
    assert traceback_of(r.err()) == traceback_of(python.stderr)
    assert "AFTER" not in out and ANSI.sub("", r.err()).count(FRAME_ERROR) == 1


@pytest.mark.parametrize("call, mode, code, printed", [
    ("caught further out", None, 0, "CAUGHT"),
    ("uncaught", "BreakpointPresent", 1, None),    # no breakpoint in compute
    ("engine thread", None, 0, None),              # the engine's own threads are never held
])
def test_exceptions_that_are_not_held(run, project, call, mode, code, printed):
    r = run(call, mode=mode)
    status, out = r.debugged.finish(60)
    assert status == code
    assert r.ide.suspensions == [] and "ThreadError" not in r.plugin.ids()
    assert FRAME_ERROR not in r.err()
    if printed:
        assert printed in out and "AFTER" in out
    if call == "uncaught":
        python = plain_python(project)
        assert status == python.returncode and traceback_of(r.err()) == traceback_of(python.stderr)
    if call == "engine thread":  # the error is the engine's to report, and the program goes on
        assert "AFTER" in out and "internal error" in r.err()


def test_the_quick_configuration_switches_the_mode_back(project):
    """BreakpointPresent, then Always again: the second setting holds a frame without breakpoint."""
    project.write("app.py", APP.format(call=CALLS["uncaught"]))
    plugin = FakePlugin()
    ide = FakeIde(timeout=90)
    debugged = Debugged(project.folder, project.home, ide, engine=True, env=plugin.env)
    try:
        plugin.wait_connected(60)
        plugin.wait_for_id("Handshake", timeout=60)
        # Sent back to back: the quick configurations take effect in the order they were sent.
        for mode in ("BreakpointPresent", "Always"):
            plugin.send({"ID": "QuickConfig", "content": {"error_handling_mode": mode}})
        plugin.wait_for_id("QuickConfig", timeout=60, count=2)
        (project.folder / "go").write_text("")
        suspension = ide.next_suspension(0, timeout=60)
        assert suspension.top.name == "compute"
        plugin.wait_for_id("ThreadError", timeout=60)
        ide.resume(suspension.thread_id)
        assert debugged.finish(60)[0] == 1
    finally:
        debugged.kill()
        ide.close()
        plugin.close()
