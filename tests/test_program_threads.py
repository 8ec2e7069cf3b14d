"""The program's view of its threads under the engine: the engine's own threads (its managed
threads, the file observer's, the run session's) are not the program's, so threading's counts
and lists, the interpreter's frame table and the standard test helpers' thread checks read as
under plain python, before and after a save is applied."""
from __future__ import annotations

import re
import subprocess

import pytest

from conftest import PYTHON, engine_env

APP = """\
    import os, sys, threading, time
    from test.support import threading_helper
    import mod

    def say(*parts):  # one write: the engine's own lines of an update come between, not inside
        sys.stdout.write(" ".join(map(str, parts)) + "\\n")
        sys.stdout.flush()

    def report(tag):
        names = sorted(t.name for t in threading.enumerate())
        frames = sorted(sys._current_frames()) == sorted(t.ident for t in threading.enumerate())
        say(tag, threading.active_count(), names, frames)

    report("start")
    key = threading_helper.threading_setup()
    release = threading.Event()
    worker = threading.Thread(target=release.wait, name="worker")
    worker.start()
    report("worker")
    release.set()
    worker.join()
    del worker
    deadline = time.monotonic() + 10
    while threading.active_count() > 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    report("joined")
    threading_helper.threading_cleanup(*key)
    say("READY", mod.value())
    # Taken before the save and checked as soon as the new code is live, while the engine's
    # threads that handle the save may still run.
    key = threading_helper.threading_setup()
    while not os.path.exists("stop"):
        if mod.value() != 1:
            threading_helper.threading_cleanup(*key)
            say("applied", mod.value())
            report("after save")
            break
        time.sleep(0.02)
    """

EXPECTED = [
    "start 1 ['MainThread'] True",
    "worker 2 ['MainThread', 'worker'] True",
    "joined 1 ['MainThread'] True",
    "READY 1",
]
TAGS = {"start", "worker", "joined", "READY", "applied", "after"}


def test_the_program_sees_only_its_own_threads(project):
    project.write("app.py", APP)
    project.write("mod.py", "def value():\n    return 1\n")
    (project.folder / "stop").write_text("")
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, env=engine_env(), capture_output=True,
                           text=True, timeout=60)
    assert plain.stdout.splitlines() == EXPECTED and plain.stderr == "", plain.stderr
    (project.folder / "stop").unlink()

    program = project.start("run", "app.py")
    program.wait_for("READY", timeout=60)
    program.edit("mod.py", "def value():\n    return 2\n")
    program.wait_for("after save", timeout=60)
    assert program.wait(60) == 0, program.stderr
    # The engine's own lines (the update it applied) come between; the program's are these.
    own = [line for line in program.stdout.splitlines() if line.split(" ")[0] in TAGS]
    assert own == EXPECTED + ["applied 2", "after save 1 ['MainThread'] True"]
    # The helpers warn on stderr when the thread count or the set of threading's threads differs.
    assert "threading_cleanup() failed" not in program.stderr, program.stderr


BUSY_APP = """\
    import os, sys, threading, time
    import mod

    EXPECTED = float(os.environ.get("OWN_INTERVAL", "0.005"))
    if os.environ.get("OWN_INTERVAL"):
        sys.setswitchinterval(EXPECTED)

    def spin():
        while True:
            sum(range(2000))

    for _ in range(6):
        threading.Thread(target=spin, daemon=True).start()
    print("READY", flush=True)
    while mod.value() == 1:
        threading.Event().wait(0.01)
    # The engine's road may still be on its way out when the new code is live.
    deadline = time.monotonic() + 10
    while sys.getswitchinterval() != EXPECTED and time.monotonic() < deadline:
        time.sleep(0.01)
    sys.stdout.write(f"applied {mod.value()} {sys.getswitchinterval()}\\n")
    sys.stdout.flush()
    """


@pytest.mark.parametrize("own_interval, interval_after", [(None, 0.005), ("0.002", 0.002)])
def test_a_save_applies_while_the_programs_threads_keep_the_lock_busy(project, own_interval, interval_after):
    """Six threads that never wait: the engine's road from the save to the new code still gets
    its turns on the interpreter lock, and the program's switch interval is its own again after."""
    project.write("app.py", BUSY_APP)
    project.write("mod.py", "def value():\n    return 1\n")
    program = project.start("run", "app.py", env={"OWN_INTERVAL": own_interval} if own_interval else None)
    program.wait_for("READY", timeout=60)
    program.edit("mod.py", "def value():\n    return 2\n")
    program.wait_for("applied", timeout=60)
    assert program.wait(60) == 0, program.stderr
    # The engine's lines of the update may run into the program's own (the run's output is one
    # stream); the figures are the program's.
    applied = re.search(r"applied (\d+) ([\d.]+)", program.stdout)
    assert applied and applied.groups() == ("2", str(interval_after)), program.stdout


# A thread of the program that waits in a sleep of its own, for the dumps to show.
WAITING_WORKER = """\
ready = threading.Event()

def worker_wait():
    ready.set()
    time.sleep(60)

threading.Thread(target=worker_wait, daemon=True).start()
ready.wait()
time.sleep(0.2)  # the worker in its sleep
"""

# faulthandler's dump of every thread, to each kind of file it takes, while a thread of the
# program waits: the same threads and frames as under python (thread ids differ by run).
DUMP_APP = """\
import faulthandler, os, sys, tempfile, threading, time

""" + WAITING_WORKER + """\
path = os.path.join(tempfile.mkdtemp(), "dump.txt")
with open(path, "w") as out:
    for form in ("stream", "descriptor"):
        out.write(f"== {form}\\n")
        out.flush()
        faulthandler.dump_traceback(out if form == "stream" else out.fileno(), all_threads=True)
    out.write("== current only\\n")
    out.flush()
    faulthandler.dump_traceback(out, all_threads=False)
sys.stderr.write("== standard error\\n")
faulthandler.dump_traceback()
print(open(path).read(), end="")
"""

THREAD_ID = re.compile(r"0x[0-9a-f]+")


def test_faulthandler_dumps_show_the_programs_threads_only(project):
    project.write("app.py", DUMP_APP)
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.count("in worker_wait") == 2 and "in worker_wait" in plain.stderr, plain.stdout
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert THREAD_ID.sub("0x", res.stdout) == THREAD_ID.sub("0x", plain.stdout)
    assert THREAD_ID.sub("0x", res.stderr) == THREAD_ID.sub("0x", plain.stderr)


FACE_APP = """\
    import _thread, inspect, pickle, sys, threading
    from test import support

    for function in (threading.enumerate, threading.active_count, _thread._count, sys._current_frames):
        try:
            signature = str(inspect.signature(function))
        except ValueError as error:
            signature = type(error).__name__
        print(function.__module__, function.__qualname__, signature,
              pickle.loads(pickle.dumps(function)) is function)
    # The standard test helpers' check of a module's __all__ reads each function's __module__.
    support.check__all__(support.unittest.TestCase(), threading, ("threading", "_thread"),
                         extra={"ThreadError"}, not_exported={"currentThread", "activeCount"})
    print("all checked")
    """


def test_the_programs_thread_functions_read_as_the_interpreters(project):
    """The copies of threading's lists and counts that leave the engine's threads out are
    functions of the modules they stand in: their module, name and signature as python gives."""
    project.write("app.py", FACE_APP)
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, env=engine_env(), capture_output=True,
                           text=True, timeout=60)
    assert plain.returncode == 0 and plain.stdout.endswith("all checked\n"), plain.stderr
    engine = project.run("run", "app.py")
    assert engine.returncode == 0, engine.stderr
    assert engine.stdout == plain.stdout


# faulthandler's dumps made from C outside a call of the program (its signal handlers, its timed
# dump's own thread), armed as the program starts, before the engine watches, and made after a
# save was applied (the engine's threads that handle saves have run by then): the same threads and
# frames as under python. Under python mod.py holds the saved value from the start.
FAULT_APP = """\
import faulthandler, os, signal, sys, threading, time
import mod

how = sys.argv[1]
if how != "enabled at start":
    faulthandler.enable()
if how == "signals, chained":  # python's handler, then faulthandler's in front of it
    signal.signal(signal.SIGUSR1, lambda *a: sys.stderr.write("python's handler\\n"))
faulthandler.register(signal.SIGUSR1, chain=how == "signals, chained")
print("READY", flush=True)
while mod.value() == 1:
    time.sleep(0.02)
""" + WAITING_WORKER + """\
if how in ("crash", "enabled at start"):
    import ctypes
    ctypes.string_at(0)
for _ in range(2):  # the second after faulthandler has put its handler back
    signal.raise_signal(signal.SIGUSR1)
faulthandler.dump_traceback_later(0.2)
time.sleep(0.6)
faulthandler.dump_traceback_later(0.2, exit=True)
time.sleep(30)
"""


@pytest.mark.parametrize("how, env", [
    ("signals", {}),
    ("signals, chained", {}),
    ("crash", {}),
    ("enabled at start", {"PYTHONFAULTHANDLER": "1"}),  # before the engine itself started
])
def test_faulthandlers_own_dumps_show_the_programs_threads_only(project, how, env):
    project.write("app.py", FAULT_APP)
    project.write("mod.py", "def value():\n    return 2\n")
    plain = subprocess.run([PYTHON, "app.py", how], cwd=project.folder, env=engine_env(env), capture_output=True,
                           text=True, timeout=60)
    assert plain.stderr.count("in worker_wait") == (1 if how in ("crash", "enabled at start") else 4), plain.stderr
    project.write("mod.py", "def value():\n    return 1\n")
    program = project.start("run", "app.py", how, env=env)
    program.wait_for("READY", timeout=60)
    program.edit("mod.py", "def value():\n    return 2\n")
    code = program.wait(60)
    assert code == plain.returncode != 0
    assert THREAD_ID.sub("0x", program.stderr) == THREAD_ID.sub("0x", plain.stderr)


# The program's faulthandler.dump_traceback_later is the engine's: it takes and refuses what
# faulthandler's takes and refuses, with the same errors, and a cancelled dump never comes.
LATER_CALLS_APP = """\
import faulthandler, io, sys, time

class NoNumber:
    def fileno(self):
        return "a"

calls = [dict(timeout=0), dict(timeout=-1), dict(timeout=1e300), dict(timeout="x"), dict(timeout=2 ** 70),
         dict(timeout=1, file=-1), dict(timeout=1, file=io.StringIO()), dict(timeout=1, file=object()),
         dict(timeout=1, file=NoNumber()), dict(timeout=1, repeat="x"), dict(timeout=0.05, file=sys.stderr.fileno()),
         dict(timeout=0.05, file=sys.stderr, repeat=True)]
for kw in calls:
    try:
        faulthandler.dump_traceback_later(**kw)
    except Exception as e:
        print(type(e).__name__, e)
    else:
        print("armed")
        faulthandler.cancel_dump_traceback_later()
faulthandler.cancel_dump_traceback_later()  # none due
saved, sys.stderr = sys.stderr, None
try:
    faulthandler.dump_traceback_later(1)
except Exception as e:
    print(type(e).__name__, e)
sys.stderr = saved
time.sleep(0.2)
"""


def test_dump_traceback_later_takes_and_refuses_what_python_does(project):
    project.write("app.py", LATER_CALLS_APP)
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, env=engine_env(), capture_output=True, text=True,
                           timeout=60)
    assert plain.returncode == 0 and plain.stdout.count("armed") == 2 and plain.stderr == "", plain.stderr
    res = project.run("run", "app.py")
    assert (res.returncode, res.stdout, res.stderr) == (0, plain.stdout, plain.stderr)


def big_module(version: int, padding: int = 2500) -> str:
    """About 10,000 lines: a reload's build holds the interpreter lock for tens of milliseconds.
    Each save renames the helper and changes the caller and `other`: a thread that saw one of them
    before the others would get a NameError or a mixed triple."""
    parts = ["import math\n"]
    parts += [f"def pad_{n}(x):\n    y = x * {n} + 1\n    return math.sqrt(abs(y)) + {n}\n\n" for n in range(padding)]
    parts.append(f"def helper_{version}():\n    return {version}\n\n\ndef other():\n    return {version}\n\n\n"
                 f"def caller():\n    return (helper_{version}(), other(), {version})\n")
    return "\n".join(parts)


# A thread that wakes every millisecond and calls into the module. The engine pauses the collector
# while it builds and applies a reload: a wake-up that finds it paused with many young objects
# made meanwhile (the new model's) came inside a build, where the program runs on the old
# version. Reported for each reload: how many wake-ups saw a mixed version (or failed), and how
# many came inside its build; at the end, whether the collector is on again.
GIVE_WAY_APP = """\
    import gc, sys, threading, time
    import big

    seen = []

    def ticker():
        while True:
            time.sleep(0.001)
            inside = not gc.isenabled() and gc.get_count()[0] > 5000
            try:
                got = big.caller()
            except Exception as e:
                got = type(e).__name__
            seen.append((got, inside))

    threading.Thread(target=ticker, daemon=True).start()
    print("READY", flush=True)
    last = big.caller()[2]
    while True:
        now = big.caller()[2]
        if now != last:
            mixed = sum(1 for got, _ in seen if not (isinstance(got, tuple) and len(set(got)) == 1))
            inside = sum(1 for got, paused in seen if paused and got == (last,) * 3)
            seen.clear()
            sys.stdout.write(f"LIVE {now} mixed {mixed} inside {inside}\\n")
            sys.stdout.flush()
            last = now
        if now == 10:
            time.sleep(0.2)
            print("collector on", gc.isenabled(), flush=True)
            break
        time.sleep(0.001)
    """


def test_a_long_reload_lets_the_programs_threads_run_on_the_old_version_while_it_builds(project):
    """A large module's reload does not keep a thread that wakes every millisecond waiting for the
    whole of its build: the thread runs in between, on the old version whole (never a mix), and
    the collector the build paused is on again once the reloads are done."""
    project.write("app.py", GIVE_WAY_APP)
    project.write("big.py", big_module(0))
    program = project.start("run", "app.py")
    program.wait_for("READY", timeout=60)
    for version in range(1, 11):
        program.edit("big.py", big_module(version))
        program.wait_for(f"LIVE {version} ", timeout=60)
    program.wait_for("collector on", timeout=60)
    assert program.wait(60) == 0, program.stderr
    lives = re.findall(r"LIVE (\d+) mixed (\d+) inside (\d+)", program.stdout)
    assert [int(v) for v, _, _ in lives] == list(range(1, 11)), program.stdout
    assert all(mixed == "0" for _, mixed, _ in lives), program.stdout
    # Every build, after the first two (they import what reloads use, whose Python code may let
    # the lock go by itself, as calls on the way may do in any build).
    assert all(int(inside) > 0 for _, _, inside in lives[2:]), program.stdout
    assert "collector on True" in program.stdout, program.stdout
