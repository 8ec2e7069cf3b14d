"""What the user hears of the file observer: one clear line when reloading is off (and why), and
none of the observer's own log records in the program's logging unless the engine debugs itself."""
import time

import pytest

from conftest import engine_env

# A program that runs long enough for the observer to start, then prints one line.
LONG_ENOUGH = """\
import time
time.sleep(2.5)
print("done")
"""


@pytest.mark.parametrize("fake_watchdog", [
    {"watchdog/__init__.py": "raise ModuleNotFoundError(\"No module named 'watchdog'\", name='watchdog')\n"},
    {"watchdog/__init__.py": ""},  # a watchdog without its observers
], ids=["not-importable", "no-observers"])
def test_missing_watchdog_says_reloading_is_off_and_how_to_install_it(project, tmp_path, fake_watchdog):
    shadow = tmp_path / "shadow"
    for name, text in fake_watchdog.items():
        (shadow / name).parent.mkdir(parents=True, exist_ok=True)
        (shadow / name).write_text(text)
    project.write("app.py", LONG_ENOUGH)
    env = {"PYTHONPATH": f"{shadow}:{engine_env()['PYTHONPATH']}", "NO_COLOR": "1"}
    res = project.run("run", "app.py", env=env)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "done\n"
    lines = [line for line in res.stderr.splitlines() if line.strip()]
    assert len(lines) == 1, res.stderr
    assert lines[0].startswith("Reloading is off: ") and "pip install watchdog" in lines[0], lines
    assert "internal error" not in res.stderr and "goes on" not in res.stderr


def test_reloading_on_says_nothing_of_the_observer(project):
    project.write("app.py", LONG_ENOUGH)
    res = project.run("run", "app.py", env={"NO_COLOR": "1"})
    assert (res.returncode, res.stdout, res.stderr) == (0, "done\n", "")


LOGS_INSIDE_THE_WATCHED_FOLDER = """\
import logging, os, time
logging.basicConfig(filename="app.log", level=logging.DEBUG, format="%(name)s %(message)s")
log = logging.getLogger("app")
end = time.time() + 3
while time.time() < end:
    log.debug("tick")
    time.sleep(0.01)
logging.shutdown()
names = {line.split()[0] for line in open("app.log")}
print(sorted(names), os.path.getsize("app.log") < 200_000)
"""


@pytest.mark.parametrize("debug, observer_records", [("", False), ("1", True)], ids=["quiet", "engine-debug"])
def test_observer_records_stay_out_of_the_programs_logging(project, debug, observer_records):
    project.write("app.py", LOGS_INSIDE_THE_WATCHED_FOLDER)
    res = project.run("run", "app.py", env={"NO_COLOR": "1", "QZ_DEBUG": debug})
    assert res.returncode == 0, res.stderr
    names, small = res.stdout.splitlines()[-1].rsplit(" ", 1)
    if observer_records:
        assert "watchdog" in names, names
    else:
        assert names == "['app']" and small == "True", res.stdout
