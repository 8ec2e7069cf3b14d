"""Children a program makes while the engine runs it: a fork made by a statement that a reload
runs again gets the program's own switch interval and none of the reload's state; a spawn or
forkserver child ends its main module as python's does."""
from __future__ import annotations

import os
import subprocess

import pytest

from conftest import PYTHON, run_python
from live import Launcher, requires_reload, save, wait_state

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")


@pytest.fixture
def launch(project):
    launch = Launcher(project)
    yield launch
    launch.stop_all()


# A child runs two busy threads for a while and counts how often the one that runs changes: with
# the program's interval that is dozens of times, with an interval held at an hour once or twice.
FORKING_MODULE = """
import multiprocessing, os, sys, threading, time

def busy():
    last, switches, deadline = [None], [0], time.monotonic() + 0.4
    def spin(i):
        while time.monotonic() < deadline:
            if last[0] != i:
                last[0] = i
                switches[0] += 1
    threads = [threading.Thread(target=spin, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return f"interval={sys.getswitchinterval()} switched={switches[0] >= 10}"

def in_fork():
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, busy().encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return text

def in_pool():
    with multiprocessing.get_context("fork").Pool(1) as pool:
        return pool.apply(busy)

REPORT = REPORT_VALUE
"""

FORKING_APP = """
import sys, time
sys.setswitchinterval(0.002)
import mod

print("READY", flush=True)
last = object()
while True:
    if mod.REPORT != last:
        last = mod.REPORT
        print(f"STATE {last}", flush=True)
    time.sleep(0.01)
"""


@requires_reload
def test_a_fork_made_during_a_reload_switches_threads_as_the_program_does(project, launch, tmp_path):
    new_report = 'f"fork {in_fork()} pool {in_pool()}"'
    live = launch({"mod.py": FORKING_MODULE.replace("REPORT_VALUE", "None"), "app.py": FORKING_APP})
    wait_state(live, "None")
    mark = live.mark()
    save(project.folder / "mod.py", FORKING_MODULE.replace("REPORT_VALUE", new_report))
    line = live.lines[wait_state(live, "fork", mark, timeout=60)]
    # Python's own run makes the children outside an import: a pool's worker made during one
    # would wait for the module's import lock, held by a thread it does not have.
    plain_folder = tmp_path / "plain"
    plain_folder.mkdir()
    (plain_folder / "mod.py").write_text(FORKING_MODULE.replace("REPORT_VALUE", "None"))
    plain = run_python(f"import sys\nsys.path.insert(0, {str(plain_folder)!r})\nsys.setswitchinterval(0.002)\n"
                       f"from mod import *\nprint('STATE', {new_report})", cwd=plain_folder)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.strip() == "STATE fork interval=0.002 switched=True pool interval=0.002 switched=True"
    assert line.strip() == plain.stdout.strip(), live.output


# Each process finalises the main module's global at exit and tells how its namespace stands
# then: whole under python in a spawn child (its `__mp_main__`) and in the parent; a forkserver's
# child ends without finalising anything.
FINALISED_APP = """
import multiprocessing, os, sys

NAME = "kept"
_PRIVATE = "private"

class Noisy:
    def __init__(self, tag):
        self.tag = tag

    def __del__(self):
        # One write of the whole line: the processes share the pipe.
        os.write(1, f"DEL {self.tag} {__name__} {NAME} {_PRIVATE} {sys.stdout is not None}\\n".encode())

noisy = Noisy(os.environ.get("ROLE", "parent"))

def work(x):
    return x * 2

if __name__ == "__main__":
    for method in ("spawn", "forkserver"):
        os.environ["ROLE"] = method + "-child"
        ctx = multiprocessing.get_context(method)
        p = ctx.Process(target=work, args=(1,))
        p.start()
        p.join()
        os.write(1, f"JOINED {method} {p.exitcode}\\n".encode())
"""


def test_spawn_and_forkserver_children_finalise_the_main_module_as_python_does(project):
    project.write("app.py", FINALISED_APP)
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    assert plain.returncode == 0, plain.stderr
    assert sorted(plain.stdout.splitlines()) == [
        "DEL parent __main__ kept private True", "DEL spawn-child __mp_main__ kept private True",
        "JOINED forkserver 0", "JOINED spawn 0"], plain.stdout
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert sorted(res.stdout.splitlines()) == sorted(plain.stdout.splitlines()), res.stdout + res.stderr


# An engine thread imports late (here a module whose body takes its time, imported by one of the
# engine's own threads) when the program forks. The child has no such thread: a module it left
# half-made, whose import lock that thread holds, would stop the child's own import of it for
# good. A fork waits a moment for such an import to end, so the child finds the module whole;
# one that does not end (its body waits for the forking thread) the child finds out of
# sys.modules and imports anew. A module the engine thread had finished stays either way.
LATE_IMPORT_FORK = """
import os, sys, time
sys.path.insert(0, {lib!r})
import slow_gate
from tessaly.vexil.utils.threads import ManagedThread

def late_imports():
    import whole_mod, slow_mod

importer = ManagedThread(target=late_imports, name="late-import")
importer.start()
slow_gate.started.wait(20)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    seen = ["slow_mod" in sys.modules, "whole_mod" in sys.modules]
    slow_gate.go.set()
    import slow_mod
    os.write(write, f"{{seen}} {{slow_mod.DONE}}".encode())
    os._exit(0)
os.close(write)
deadline = time.monotonic() + 20
while not os.waitpid(pid, os.WNOHANG)[0]:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("the child stopped for good")
        break
    time.sleep(0.01)
print(os.read(read, 1000).decode() or "no word from the child")
slow_gate.go.set()
importer.join(20)
print(sys.modules["slow_mod"].DONE)
"""


@pytest.mark.parametrize("body, child_finds_it", [
    ("slow_gate.go.wait()", False),  # waits for the parent, which forks meanwhile
    ("import time\ntime.sleep(0.1)", True),
], ids=["never ends", "ends soon"])
def test_a_forked_child_has_whole_what_an_engine_thread_was_importing(project, tmp_path, body, child_finds_it):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "slow_gate.py").write_text("import threading\nstarted, go = threading.Event(), threading.Event()\n")
    (lib / "whole_mod.py").write_text("VALUE = 1\n")
    (lib / "slow_mod.py").write_text(f"import slow_gate\nslow_gate.started.set()\n{body}\nDONE = 'whole'\n")
    project.write("app.py", LATE_IMPORT_FORK.format(lib=str(lib)))
    res = project.run("run", "app.py", timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [f"[{child_finds_it}, True] whole", "whole"], res.stderr
