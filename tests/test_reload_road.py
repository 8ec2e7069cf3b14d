"""The road of a changed file through the Core: what a reload prints, what a failed one prints,
what the outside listener hears, and which failures roll back (those before the actions are
applied) and which never do (a report after them, a deleted file)."""
from __future__ import annotations

import pytest

from live import Launcher, requires_reload, save

pytestmark = requires_reload

# Reports the state of `mod` and what the Core's listener heard, whenever either changes.
APP = """
import builtins, os, time
import mod

core = builtins.__qz__.__qz_core__
if os.environ.get("BROKEN_RUN_SESSION"):
    class Broken:
        @property
        def run(self):
            raise RuntimeError("the run session is broken")
    core.run_session = Broken()
last = None
print("READY", flush=True)
while True:
    try:
        line = mod.report()
    except Exception as e:
        line = f"error {type(e).__name__}: {e}"
    heard = core.listener
    line = f"{line} | heard {heard.reloads_begun} {heard.reloads_ended} {heard.errors}"
    if line != last:
        # One write, so that the line never splits around what the engine prints meanwhile.
        os.write(1, f"STATE {line}\\n".encode())
        last = line
    time.sleep(0.01)
"""

V1 = "def value():\n    return 1\n\ndef report():\n    return str(value())\n"
V2 = "def value():\n    return 2\n\ndef report():\n    return str(value())\n"
V3 = "def value():\n    return 3\n\ndef report():\n    return str(value())\n"
SYNTAX_ERROR = "def value():\n    return 1 +\n\ndef report():\n    return str(value())\n"
RUNTIME_ERROR = "def value():\n    return 5\n\ndef lookup():\n    return {}['missing']\n\nVALUE = lookup()\n\n" \
                "def report():\n    return str(value())\n"


@pytest.fixture
def start(project):
    launch = Launcher(project)

    def go(env: dict | None = None, files: dict | None = None):
        return launch({"app.py": APP, "mod.py": V1, **(files or {})}, env)

    yield go
    launch.stop_all()


def state(live, text, start=0):
    return live.wait_line(lambda line: line.startswith(f"STATE {text} |"), start)


def traceback_after(live, start):
    """The lines of the first traceback printed after `start`, up to its exception line."""
    first = live.wait_line("Traceback (most recent call last):", start)
    last = live.wait_line(lambda line: line and not line.startswith(" ") and "Error" in line, first + 1)
    return live.lines[first:last + 1]


def test_reload_prints_its_actions_and_the_listener_hears_of_it(start, project):
    live = start()
    seen = state(live, "1")
    save(project.folder / "mod.py", V2)
    heard = live.wait_line(lambda line: line.endswith("2 | heard 1 1 0"), seen)
    assert any("Update Function: value" in line for line in live.lines[seen + 1:heard]), live.output


@pytest.mark.parametrize("bad, exception, line", [
    (SYNTAX_ERROR, "SyntaxError", 2),
    (RUNTIME_ERROR, "KeyError", 5),
])
def test_failed_reload_reports_the_users_error_and_the_old_program_runs_on(start, project, bad, exception, line):
    live = start()
    seen = state(live, "1")
    save(project.folder / "mod.py", V2)
    seen = state(live, "2", seen)
    save(project.folder / "mod.py", bad)
    shown = traceback_after(live, seen)
    assert exception in shown[-1], live.output
    # Only the user's own frames: nothing of the engine or of the import machinery.
    assert not any("tessaly" in text or "<frozen" in text for text in shown), shown
    assert any("mod.py" in text and f"line {line}" in text for text in shown), shown
    live.wait_line("Oops, it seems like you made a mistake.", seen)
    # Rolled back: the last good code runs on, and the next good save applies.
    save(project.folder / "mod.py", V3)
    after = state(live, "3", seen)
    states = [text for text in live.lines[seen:after] if text.startswith("STATE")]
    assert states[-1].startswith("STATE 2 |"), live.output
    # A user error is no error of the reload machinery: the listener's error call is for those.
    live.wait_line(lambda text: text == "STATE 3 | heard 3 2 0", after)


def test_deleting_a_file_keeps_its_last_good_reload(start, project):
    live = start()
    seen = state(live, "1")
    save(project.folder / "mod.py", V2)
    seen = state(live, "2", seen)
    (project.folder / "mod.py").unlink()
    deleted = live.wait_line(lambda text: "mod.py" in text and "deleted" in text, seen)
    # Saved again: reloaded from the state the program had, the deletion rolled nothing back.
    project.write("mod.py", V3)
    after = state(live, "3", deleted)
    assert not any(text.startswith("STATE 1") for text in live.lines[seen:after]), live.output


def test_failure_after_the_actions_are_applied_does_not_roll_them_back(start, project):
    live = start(env={"BROKEN_RUN_SESSION": "1"})
    seen = state(live, "1")
    save(project.folder / "mod.py", V2)
    applied = state(live, "2", seen)
    save(project.folder / "mod.py", V3)
    after = state(live, "3", applied)
    assert not any(text.startswith("STATE 1") for text in live.lines[applied:after]), live.output


QUIET = """
from tessaly.vexil.core.config import BaseConfig

class Config(BaseConfig):
    verbose = False
"""


def test_quiet_configuration_hides_action_lines_but_not_failures(start, project):
    live = start(files={"tessaly_config.py": QUIET})
    seen = state(live, "1")
    save(project.folder / "mod.py", V2)
    done = state(live, "2", seen)
    assert not any("Update" in text for text in live.lines[seen:done]), live.output
    save(project.folder / "mod.py", SYNTAX_ERROR)
    live.wait_line("Oops, it seems like you made a mistake.", done)


def test_file_of_a_module_not_imported_is_not_reloaded(start, project):
    live = start(files={"unused.py": "X = 1\n"})
    seen = state(live, "1")
    save(project.folder / "unused.py", "X = 2\n")
    live.wait_line(lambda text: "unused.py" in text and "is not loaded yet" in text, seen)


def test_saving_the_first_text_again_reloads_it(start, project):
    live = start()
    seen = state(live, "1")
    save(project.folder / "mod.py", V2)
    seen = state(live, "2", seen)
    # The text the module was first loaded with: the file changed against the running code.
    save(project.folder / "mod.py", V1)
    state(live, "1", seen)
