"""How a process under the engine ends: the immediate exits keep what the program wrote and
give the statuses the interpreter gives, and daemon threads busy in the engine's blocking calls
when the program ends do not bring the process down."""
import pytest

from conftest import run_python

# The streams buffer as they do for a program writing to a pipe (an empty value turns off the
# unbuffered mode that the tests' environment may ask for).
BUFFERED = {"PYTHONUNBUFFERED": ""}


@pytest.fixture
def run(project):
    def go(*args):
        return project.run(*args, env={"HOME": str(project.home), **BUFFERED})

    return go


# ---------------------------------------------------------------------------------------------
# Immediate exits

EXIT_WITH_CODE = """
import sys
from tessaly.vexil.utils import misc
sys.stdout.write("pending output")
sys.stderr.write("pending error ")
misc.exit_with_code({code})
print("after the exit")
"""


@pytest.mark.parametrize("code, status, err", [
    ("0", 0, ""),
    ("130", 130, ""),
    ("None", 0, ""),
    ("True", 1, ""),
    ("'stopped early'", 1, "stopped early\n"),
    ("2 ** 80", 255, ""),
])
def test_exit_with_code_ends_as_the_interpreter_ends_a_system_exit(code, status, err):
    r = run_python(EXIT_WITH_CODE.format(code=code), env=BUFFERED)
    assert r.returncode == status, r.stderr
    assert r.stdout == "pending output"
    assert r.stderr == "pending error " + err


@pytest.mark.parametrize("where", ["main", "imported", "daemon import"])
@pytest.mark.parametrize("code, status, err", [
    ("None", 0, ""),
    ("4", 4, ""),
    ("'no more'", 1, "no more\n"),
])
def test_user_system_exit_under_the_engine_keeps_buffered_output(run, project, where, code, status, err):
    exit_text = f"import sys\nsys.stdout.write('written ')\nsys.stderr.write('noted ')\nraise SystemExit({code})\n"
    if where == "main":
        project.write("app.py", exit_text)
    else:
        project.write("leaving.py", exit_text)
        importer = "import leaving\n"
        if where == "daemon import":
            importer = ("import threading, time\n"
                        "threading.Thread(target=lambda: __import__('leaving'), daemon=True).start()\n"
                        "time.sleep(30)\n")
        project.write("app.py", importer + "print('after the import')\n")
    res = run("run", "app.py")
    assert res.returncode == status, res.stderr
    assert res.stdout == "written "
    assert res.stderr == "noted " + err


# ---------------------------------------------------------------------------------------------
# Daemon threads when the program ends

# Each program starts daemon threads that spend their time in one of the engine's blocking
# calls, then ends while they run; a pile of cyclic garbage keeps the interpreter's last
# collection busy while the threads wake up.
BUSY_THREADS = """
import sys, threading, time
from tessaly.vexil.utils import misc, threads
from tessaly.vexil import support
from tessaly.vexil.logs import log_manager

logger = log_manager.get_logger("busy")

def sleeping():
    while True:
        misc.sleep_seconds(0.0002)

def importing():
    import slow_module

def waiting():
    support.wait_until(10 ** 9, 0.0002, condition=lambda: False)

def polling():
    support.poll_until(lambda: False, 0.0002, 10 ** 6)

def logging():
    while True:
        logger.info("still busy")

work = {kind}
for i in range({count}):
    if {managed}:
        threads.ManagedThread(target=work, name="busy").start()
    else:
        threading.Thread(target=work, daemon=True).start()
time.sleep(0.1)
junk = []
for i in range(200000):
    a = []
    a.append(a)
    junk.append(a)
print("main done")
"""

SLOW_MODULE = """
import time
while True:
    time.sleep(0.0002)
"""


@pytest.mark.parametrize("kind, managed, count", [
    ("sleeping", False, 16),
    ("sleeping", True, 16),
    ("importing", False, 16),
    ("waiting", True, 16),
    ("polling", False, 16),
    # Threads that log all the time leave the main thread little time: fewer of them.
    ("logging", True, 3),
    ("logging", False, 3),
])
def test_program_ends_cleanly_while_engine_threads_run(run, project, kind, managed, count):
    project.write("app.py", BUSY_THREADS.format(kind=kind, managed=managed, count=count))
    project.write("slow_module.py", SLOW_MODULE)
    # The failure depends on timing: a few runs make it show reliably.
    for attempt in range(5):
        res = run("run", "app.py")
        assert (res.returncode, res.stdout) == (0, "main done\n"), (attempt, res.returncode, res.stderr)
