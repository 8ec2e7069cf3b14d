"""The examples beside examples/app.py, each run under the engine from a copy in a temporary
folder and edited on disk while it runs, as the guide tells a user to."""
import re
import shutil
import socket
import time
import urllib.request

import pytest

from conftest import REPO
from live import requires_reload

EXAMPLES = REPO / "examples"
ENV = {"NO_COLOR": "1", "PYTHONUNBUFFERED": "1", "EXAMPLE_TICKS": "200"}


def copy_example(project, *names):
    for name in names:
        target = project.folder / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(EXAMPLES / name, target)


def edited(project, prog, name, old, new):
    text = (project.folder / name).read_text()
    assert old in text, old
    prog.edit(name, text.replace(old, new))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
        return answer.read().decode()


def eventually(check, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


@requires_reload
def test_web_server_handler_edit_keeps_the_visit_count(project):
    copy_example(project, "web_server.py")
    port = free_port()
    prog = project.start("run", "web_server.py", env={**ENV, "EXAMPLE_PORT": str(port)})
    prog.wait_for("serving on", timeout=60)
    assert get(port) == "Hello from the example server (visit 1)\n"
    assert get(port) == "Hello from the example server (visit 2)\n"
    edited(project, prog, "web_server.py", 'f"Hello from the example server', 'f"Edited page')
    page = eventually(lambda: (lambda text: text if text.startswith("Edited") else None)(get(port)))
    assert page and re.fullmatch(r"Edited page \(visit (\d+)\)\n", page), page
    # the count lives on in the module: the requests before the edit are still counted
    assert int(re.search(r"\d+", page).group()) >= 3


@requires_reload
def test_class_and_data_class_instances_answer_with_the_edited_methods(project):
    copy_example(project, "live_objects.py")
    prog = project.start("run", "live_objects.py", env=ENV)
    prog.wait_for("counter at 2 | point (3, 4)", timeout=60)
    text = (project.folder / "live_objects.py").read_text()
    text = text.replace('return f"counter at {self.count}"', 'return f"count is {self.count}"')
    text = text.replace("    def scale(self):\n        return 1\n", "    def scale(self):\n        return 10\n")
    prog.edit("live_objects.py", text)
    out = prog.wait_for("| point (30, 40)", timeout=30)
    line = next(line for line in out.splitlines() if "point (30, 40)" in line)
    # the same counter object, its count kept, described by the new code
    count = int(re.fullmatch(r"count is (\d+) \| point \(30, 40\)", line).group(1))
    assert count > 2


@requires_reload
def test_bad_save_is_reported_while_the_old_code_runs_on(project):
    copy_example(project, "bad_save.py")
    prog = project.start("run", "bad_save.py", env=ENV)
    prog.wait_for("2 items cost 5.0", timeout=60)
    edited(project, prog, "bad_save.py", "return round(quantity * 2.5, 2)", "return round(quantity * 2.5, 2")
    prog.wait_for("SyntaxError", timeout=30, stream="stderr")
    assert "bad_save.py" in prog.stderr
    seen = len(prog.stdout.splitlines())
    time.sleep(1.5)
    later = prog.stdout.splitlines()[seen:]
    assert later and all(re.fullmatch(r"(\d+) items cost (.+)", line) and
                         float(line.split()[-1]) == round(int(line.split()[0]) * 2.5, 2) for line in later), later
    edited(project, prog, "bad_save.py", "return round(quantity * 2.5, 2\n", "return round(quantity * 3.0, 2)\n")
    out = eventually(lambda: any(line.endswith(f"cost {int(line.split()[0]) * 3.0}") for line in
                                 prog.stdout.splitlines()[seen:] if re.fullmatch(r"\d+ items cost .+", line)))
    assert out, prog.stdout[-2000:] + prog.stderr


@requires_reload
def test_sample_configuration_runs_its_hooks(project):
    copy_example(project, "with_config/tessaly_config.py", "with_config/app.py")
    folder = project.folder / "with_config"
    from conftest import Program
    prog = Program(folder, ["run", "app.py", "x"], {**project._env(None), **ENV})
    project.programs.append(prog)
    prog.wait_for("[config] starting ['app.py', 'x']", timeout=60)
    prog.wait_for("configured program, first version", timeout=30)
    text = (folder / "app.py").read_text().replace("first version", "second version")
    prog.edit("app.py", text)
    out = prog.wait_for("configured program, second version", timeout=30)
    assert "[config] about to reload app.py" in out
    # the module update and the function update
    prog.wait_for("[config] reloaded app.py: 2 actions", timeout=30)
    assert out.index("[config] about to reload app.py") < out.index("second version")
