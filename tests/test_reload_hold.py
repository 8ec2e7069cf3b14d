"""The program's threads while a reload applies: held from its first action to its last (to the
end of its rollback when it fails), so that they run either the old version or the new one; and
what the engine prints never decides a reload."""
from __future__ import annotations

import subprocess
import textwrap
import threading
import time

import pytest

from conftest import PYTHON, engine_env
from live import ANSI, Launcher, requires_reload, save
from live_reload import program  # noqa: F401  (fixture)
from tessaly.vexil.errors import UserCodeError

pytestmark = requires_reload


@pytest.fixture
def launch(project):
    launch = Launcher(project)
    yield launch
    launch.stop_all()


def module_text(version: int) -> str:
    # Each save renames the helper and changes the caller and `other` in place: a thread that
    # saw one of them before the others would get a NameError or a mixed triple.
    return f"""
        def helper_{version}():
            return {version}


        def other():
            return {version}


        def caller():
            return (helper_{version}(), other(), {version})
        """


BUSY_APP = """
import threading
import time
import mod

lock = threading.Lock()
errors = {}
mixed = []


def work():
    while True:
        try:
            triple = mod.caller()
        except Exception as e:
            with lock:
                errors[type(e).__name__] = errors.get(type(e).__name__, 0) + 1
            continue
        if len(set(triple)) != 1:
            with lock:
                mixed.append(triple)


for _ in range(8):
    threading.Thread(target=work, daemon=True).start()
print("READY", flush=True)
last = None
while True:
    version = mod.caller()[2]
    if version != last:
        with lock:
            print(f"VERSION {version} errors={sorted(errors.items())} mixed={len(mixed)} {mixed[:3]}", flush=True)
        last = version
    time.sleep(0.002)
"""

SAVES = 40


def test_busy_threads_never_see_a_reload_half_applied(project, launch):
    live = launch({"mod.py": module_text(0), "app.py": BUSY_APP})
    for version in range(1, SAVES + 1):
        start = live.mark()
        save(project.folder / "mod.py", module_text(version), "rename" if version % 2 else "in_place")
        # The first save also pays the module's model, built while eight threads compete for the
        # interpreter lock.
        live.wait_line(f"VERSION {version} ", start, timeout=90 if version == 1 else 30)
    last = live.lines[live.wait_line(f"VERSION {SAVES} ")]
    assert f"VERSION {SAVES} errors=[] mixed=0 " in last, live.output


# ---------------------------------------------------------------------------------------------
# The engine's prints never decide a reload

QUIET_APP = """
import sys
import time
import mod

print("READY", flush=True)
if "{how}" == "closed":
    sys.stdout.close()
last = None
while True:
    value = mod.value()
    if value != last:
        sys.stderr.write(f"VALUE {{value}}\\n")
        sys.stderr.flush()
        last = value
    time.sleep(0.01)
"""


def value_module(value: int) -> str:
    return f"def value():\n    return {value}\n"


class ErrorLines:
    """A program's error stream read line by line, its standard output read up to its first line
    and then closed, as `prog | head -1` does."""

    def __init__(self, project):
        self.proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=project.folder,
                                     env=engine_env({"HOME": str(project.home)}), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines: list[str] = []
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()
        assert self.proc.stdout.readline().strip() == "READY"
        self.proc.stdout.close()

    def _pump(self):
        for line in self.proc.stderr:
            self.lines.append(ANSI.sub("", line.rstrip("\n")))

    @property
    def output(self) -> str:
        return "\n".join(self.lines)

    def wait_line(self, text: str, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.lines):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"no line {text!r}; error stream:\n{self.output}")
            time.sleep(0.02)

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self._reader.join(5)


@pytest.mark.parametrize("how", ["closed", "reader gone"])
def test_reloads_apply_when_standard_output_is_gone(project, launch, how):
    mod = project.write("mod.py", value_module(0))
    project.write("app.py", QUIET_APP.format(how=how))
    if how == "closed":
        program = launch({})
    else:
        program = ErrorLines(project)
    try:
        program.wait_line("VALUE 0")
        for value, style in [(1, "rename"), (2, "in_place"), (3, "rename")]:
            save(mod, value_module(value), style)
            program.wait_line(f"VALUE {value}", timeout=30)
        assert "internal error" not in program.output.lower()
        assert "rolled back" not in program.output.lower()
    finally:
        if how != "closed":
            program.stop()


# ---------------------------------------------------------------------------------------------
# A failed reload: held until its rollback has ended

def test_threads_never_see_a_failed_reload_before_its_rollback(program):
    # The save renames the helper and changes the caller, then fails on its last statement: the
    # rollback puts version 0 back. A thread calling all the while sees version 0 only.
    mod = program.load("held_mod", textwrap.dedent(module_text(0)) + "X = 1\n")
    seen, errors, running = set(), [], [True]

    def work():
        while running[0]:
            try:
                seen.add(mod.caller())
            except Exception as e:  # noqa: BLE001  (what the thread would see is the point)
                errors.append(repr(e))

    threads = [threading.Thread(target=work, daemon=True) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        for attempt in range(20):
            with pytest.raises(UserCodeError):
                program.save("held_mod", textwrap.dedent(module_text(attempt + 1)) + "X = int('not a number')\n")
            program.core.patcher.pending_paths.clear()
    finally:
        running[0] = False
        for thread in threads:
            thread.join(10)
    assert errors == [] and seen == {(0, 0, 0)}
    assert mod.caller() == (0, 0, 0) and not hasattr(mod, "helper_1")


def test_a_failing_print_of_an_action_is_dropped_and_logged_once(python):
    r = python("""
        import io, sys, types
        from tessaly.vexil import logs
        from tessaly.vexil._stdlib import logging as plog
        from tessaly.vexil.core import Core

        records = []
        class Keep(plog.Handler):
            def emit(self, record):
                records.append(record)
        logs.log_manager.logger.addHandler(Keep())
        core = types.SimpleNamespace(options=types.SimpleNamespace(print_actions=True))
        closed = io.StringIO()
        closed.close()
        real, sys.__stdout__ = sys.__stdout__, closed
        for text in ["Update Function: f(1)", "Delete Function: g(3)"]:
            Core.print_action(core, text)
        sys.__stdout__ = real
        print([r.getMessage() for r in records if "print" in r.getMessage()])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['Could not print what a reload did; its prints are dropped']", r.stdout
