"""A program runs under the engine as it runs under the plain interpreter: the same program, in the
same folder and environment, run by /usr/bin/python3.11 and by `tessaly run`, gives the same
status, the same output and sees the same main module, sys.path, multiprocessing, tracebacks and
errors for bad source files."""
import json
import os
import py_compile
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import PYTHON, Program, engine_env, run_python

# The console script that pip writes for the `tessaly` command.
CONSOLE_SCRIPT = """\
# -*- coding: utf-8 -*-
import re
import sys
from tessaly.launcher import main
if __name__ == '__main__':
    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])
    sys.exit(main())
"""

INTERNAL_ERROR = "internal error"
ESCAPE = "\x1b["


class Runs:
    """Runs one program both ways in one folder: the plain interpreter and the engine."""

    def __init__(self, folder: Path, home: Path):
        self.folder = folder
        self.home = home
        bin_dir = folder.parent / "bin"
        bin_dir.mkdir(exist_ok=True)
        self.console_script = bin_dir / "tessaly"
        self.console_script.write_text(CONSOLE_SCRIPT)

    def write(self, name, text):
        path = self.folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text)
        return path

    def env(self, extra=None):
        # Buffered standard streams, as a program writing to a pipe has them; no colour unless
        # asked; the engine's own report of the watched files (printed once the program has run
        # a while) left out, so that the output is the program's alone.
        return engine_env({"HOME": str(self.home), "PYTHONUNBUFFERED": "", "NO_COLOR": "1", "QZ_PRINTLOGO": "0",
                           **(extra or {})})

    def run(self, argv, env=None, cwd=None, timeout=90, preexec_fn=None, merged=False):
        # merged: both streams into one pipe, as `> log 2>&1` takes them (the order of their
        # flushes shows).
        proc = subprocess.Popen(argv, cwd=cwd or self.folder, env=self.env(env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                                text=True,
                                start_new_session=True, preexec_fn=preexec_fn)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # A hung pool leaves workers behind: end the whole group.
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            raise AssertionError(f"{argv} did not end within {timeout}s\nstdout:\n{out}\nstderr:\n{err}")
        return subprocess.CompletedProcess(argv, proc.returncode, out, err)

    def python(self, *args, **kw):
        return self.run([PYTHON, *args], **kw)

    def engine(self, *args, launcher="console", **kw):
        head = [PYTHON, str(self.console_script)] if launcher == "console" else [PYTHON, "-m", "tessaly"]
        return self.run([*head, "run", *args], **kw)

    def both(self, *args, **kw):
        return self.python(*args, **kw), self.engine(*args, **kw)


@pytest.fixture
def runs(tmp_path):
    (tmp_path / "home").mkdir()
    (tmp_path / "work").mkdir()
    return Runs(tmp_path / "work", tmp_path / "home")


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def assert_same_end(plain, engine):
    assert INTERNAL_ERROR not in engine.stderr, engine.stderr
    assert (engine.returncode, engine.stdout) == (plain.returncode, plain.stdout), (plain.stderr, engine.stderr)


def run_both_to_a_good_end(runs, files, args, env=None):
    """Writes the files, runs args both ways, checks that python ends well and the engine alike
    (`env`: more variables of the engine's run)."""
    for name, text in files.items():
        runs.write(name, text)
    plain, engine = runs.python(*args), runs.engine(*args, env=env)
    assert plain.returncode == 0, plain.stderr
    assert_same_end(plain, engine)
    return plain


# --- what the program sees ---------------------------------------------------------------------

PROBE = """
import builtins, inspect, json, sys, traceback
main = sys.modules["__main__"]
print(json.dumps({
    "path": sys.path,
    "argv": sys.argv,
    "name": __name__,
    "name_type": type(__name__).__name__,
    "spec": None if __spec__ is None else [__spec__.name, __spec__.parent, __spec__.origin],
    "file": __file__,
    "package": __package__,
    "cached": globals().get("__cached__", "missing"),
    "builtins_is_module": __builtins__ is builtins,
    "main_is_me": main.__dict__ is globals(),
    "stack": [(f.filename, f.function) for f in inspect.stack()],
    "printed_stack": traceback.format_stack(),
    "no_caller": sys._getframe().f_back is None,
    "names": sorted(globals()),
    "annotations": __annotations__,
    "loader": [__loader__.name, __loader__.get_filename(__loader__.name)],
}, indent=1))
"""


@pytest.mark.parametrize("files, args", [
    # a script in a folder, run from its parent, imports its neighbour
    ({"pkgx/main.py": "import sibling\n" + PROBE, "pkgx/sibling.py": ""}, ["pkgx/main.py", "a", "-b"]),
    ({"app.py": PROBE}, ["app.py"]),
    ({"app.py": PROBE}, ["./app.py", "x"]),
    ({"pkg/__init__.py": "", "pkg/tool.py": PROBE}, ["-m", "pkg.tool", "x"]),
    ({"pkg/__init__.py": "print('init ran')\n", "pkg/__main__.py": PROBE}, ["-m", "pkg", "y"]),
    ({"solo.py": PROBE}, ["-m", "solo"]),
], ids=["script-in-folder", "script", "dot-script", "module", "package-main", "top-module"])
@pytest.mark.parametrize("launcher", ["console", "python-m"])
def test_program_sees_what_python_gives(runs, files, args, launcher):
    for name, text in files.items():
        runs.write(name, text)
    plain = runs.python(*args)
    engine = runs.engine(*args, launcher=launcher)
    assert plain.returncode == 0, plain.stderr
    assert engine.returncode == 0, engine.stderr
    # what the program printed before its report (a package's __init__ runs first)
    assert engine.stdout[:engine.stdout.index("{")] == plain.stdout[:plain.stdout.index("{")]
    expected = json.loads(plain.stdout[plain.stdout.index("{"):])
    got = json.loads(engine.stdout[engine.stdout.index("{"):])
    if args[0] == "-m":
        # The interpreter runs -m through runpy, whose frames are below the module's; the engine
        # shows none below the program's own.
        expected["stack"] = [frame for frame in expected["stack"] if frame[0] != "<frozen runpy>"]
        expected["printed_stack"] = [line for line in expected["printed_stack"] if "<frozen runpy>" not in line]
        expected["no_caller"] = True
    # Code objects carry the file's normalised path ("./" left out): frames name the file so.
    expected["stack"] = [[name.replace("/./", "/"), function] for name, function in expected["stack"]]
    expected["printed_stack"] = [line.replace("/./", "/") for line in expected["printed_stack"]]
    expected["loader"][1] = expected["loader"][1].replace("/./", "/")
    assert got == expected


def test_script_reached_through_a_symlink_sees_the_real_folder(runs):
    runs.write("real/app.py", "import sys, helper\nprint(sys.path[0], helper.WHERE)\n")
    runs.write("real/helper.py", "WHERE = 'real'\n")
    (runs.folder / "link").mkdir()
    (runs.folder / "link" / "app.py").symlink_to(runs.folder / "real" / "app.py")
    plain, engine = runs.both("link/app.py")
    assert plain.returncode == 0, plain.stderr
    assert_same_end(plain, engine)


# Standard modules that the interpreter does not load for an empty program and that the engine
# needs only later, if at all (error reports, the file observer, a received signal): a program
# that checks for one of them finds it as under python.
NOT_LOADED_AT_START = ["traceback", "linecache", "tokenize", "textwrap", "logging", "watchdog.events", "signal",
                       "__future__"]


def test_program_finds_the_standard_modules_of_errors_and_signals_unloaded(runs):
    runs.write("app.py", f"import sys\nprint(sorted(set({NOT_LOADED_AT_START!r}) & set(sys.modules)))\n")
    plain, engine = runs.both("app.py")
    assert plain.returncode == engine.returncode == 0, engine.stderr
    assert engine.stdout == plain.stdout == "[]\n"


# A thread of the program that looks typing up in sys.modules, as dataclasses does for every data
# class, while the engine's own threads import it (they do, a little after the start, for their
# source models): it must find none or the whole module, never one whose body is still running.
HALF_MADE_READER = """
import dataclasses, sys, threading, time

def watch():
    end = time.monotonic() + 20
    while time.monotonic() < end:
        typing = sys.modules.get("typing")
        if typing is not None:
            whole = hasattr(typing, "ClassVar") and hasattr(typing, "dataclass_transform")
            try:
                dataclasses.make_dataclass("Point", [("x", int)])
                made = "made"
            except AttributeError as error:
                made = repr(error)
            print("TYPING", whole, made, flush=True)
            return
        time.sleep(0.0001)  # the engine's builds wait for a free interpreter lock
    print("TYPING never imported", flush=True)

reader = threading.Thread(target=watch)
reader.start()
reader.join()
"""


def test_a_module_the_engine_imports_late_is_never_seen_half_made(project):
    project.write("app.py", HALF_MADE_READER)
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["TYPING True made"], res.stderr


# --- multiprocessing ---------------------------------------------------------------------------

WORKERS = """
import multiprocessing as mp
import sys


class Box:
    def __init__(self, value):
        self.value = value


def square(x):
    return x * x


def unbox(box):
    return box.value * 10


if __name__ == "__main__":
    ctx = mp.get_context(sys.argv[1])
    with ctx.Pool(2) as pool:
        print(pool.map(square, [1, 2, 3]), pool.map(unbox, [Box(1), Box(2)]))
    child = ctx.Process(target=unbox, args=(Box(3),))
    child.start()
    child.join()
    print("child ended with", child.exitcode)
"""


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
@pytest.mark.parametrize("layout", ["script", "module"])
def test_multiprocessing_workers_defined_in_the_main_module(runs, method, layout):
    if layout == "script":
        runs.write("app.py", WORKERS)
        args = ["app.py", method]
    else:
        runs.write("jobs/__init__.py", "")
        runs.write("jobs/work.py", WORKERS)
        args = ["-m", "jobs.work", method]
    plain, engine = runs.both(*args, timeout=60)
    assert plain.stdout == "[1, 4, 9] [10, 20]\nchild ended with 0\n", plain.stderr
    assert_same_end(plain, engine)
    assert "Traceback" not in engine.stderr, engine.stderr


# A child's garbage cycles are collected while it runs, without a gc.collect() of the program's:
# the collector runs in every child as in the parent.
CHILD_COLLECTS = """
import gc, multiprocessing as mp, sys, weakref


class Node:
    pass


def collects(_=None):
    node = Node()
    node.me = node
    gone = []
    weakref.finalize(node, gone.append, True)
    del node
    junk = [[] for _ in range(20000)]
    return gc.isenabled(), bool(gone)


if __name__ == "__main__":
    print("parent", collects())
    for method in ["fork", "spawn", "forkserver"]:
        with mp.get_context(method).Pool(1) as pool:
            print(method, pool.map(collects, [0])[0])
"""


@pytest.mark.parametrize("layout", ["script", "module"])
def test_children_collect_garbage_as_under_python(runs, layout):
    if layout == "script":
        runs.write("app.py", CHILD_COLLECTS)
        args = ["app.py"]
    else:
        runs.write("jobs/__init__.py", "")
        runs.write("jobs/work.py", CHILD_COLLECTS)
        args = ["-m", "jobs.work"]
    plain, engine = runs.both(*args, timeout=60)
    assert plain.stdout.count("(True, True)") == 4, plain.stdout + plain.stderr
    assert_same_end(plain, engine)


# How children end, as the parent and the terminal see it: exit statuses (sys.exit, os._exit, an
# uncaught exception with its traceback on stderr, a signal), and errors of pool and executor
# workers raised again in the parent. A spawned child runs under an engine of its own, whose
# guards must leave the child's end as the interpreter makes it.
CHILD_ENDS = """
import concurrent.futures as cf, multiprocessing as mp, os, sys, time


def quits(code):
    print("child before exit", code, flush=True)
    sys.exit(code)


def hard(code):
    os._exit(code)


def raises():
    raise RuntimeError("child failed")


def sleeps():
    time.sleep(60)


def bad(x):
    raise ValueError(f"bad {x}")


if __name__ == "__main__":
    ctx = mp.get_context(sys.argv[1])
    for target, args in [(quits, (3,)), (quits, ("a message",)), (hard, (5,)), (raises, ())]:
        child = ctx.Process(target=target, args=args)
        child.start()
        child.join()
        print("exit", target.__name__, child.exitcode, flush=True)
    child = ctx.Process(target=sleeps)
    child.start()
    time.sleep(0.3)
    child.terminate()
    child.join()
    print("terminated", child.exitcode, flush=True)
    with ctx.Pool(1) as pool:
        try:
            pool.map(bad, [7])
        except ValueError as e:
            print("pool error", repr(e), flush=True)
    with cf.ProcessPoolExecutor(1, mp_context=ctx) as executor:
        print("executor error", repr(executor.submit(bad, 8).exception()), flush=True)
    sys.exit(4)
"""


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_children_end_as_under_python(runs, method):
    runs.write("app.py", CHILD_ENDS)
    plain, engine = runs.both("app.py", method, timeout=60)
    assert plain.returncode == 4 and "exit raises 1" in plain.stdout, plain.stderr
    assert_same_end(plain, engine)
    assert engine.stderr == plain.stderr


FORKED_SIGNALS = """
import os, signal
names = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT"]
pid = os.fork()
if pid == 0:
    print([str(signal.getsignal(getattr(signal, name))) for name in names], flush=True)
    os._exit(0)
os.waitpid(pid, 0)
# A forked child blocked in a C wait ends on SIGTERM, as a pool's worker must.
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(read, 1)
    os._exit(0)
signal_ended = os.waitpid(os.kill(pid, signal.SIGTERM) or pid, 0)[1]
print(os.WIFSIGNALED(signal_ended) and os.WTERMSIG(signal_ended) == signal.SIGTERM)
"""


# A program started with its standard descriptors closed finds them closed, as under python, also
# once the engine holds its cache lock and its file observer runs (the save reloads): none of the
# engine's descriptors sits there to take the program's writes.
CLOSED_STREAMS = """
import os, sys, time
import helper


def states():
    found = []
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            found.append("open")
        except OSError:
            found.append("closed")
    return found


if "wait" in sys.argv:
    open("ready", "w").close()
    deadline = time.monotonic() + 30
    while helper.X == 1 and time.monotonic() < deadline:
        time.sleep(0.05)
seen = states()
try:
    os.write(2, b"into fd 2")
    wrote = "wrote"
except OSError as e:
    wrote = e.strerror
with open("report.txt", "w") as report:
    report.write(repr([helper.X, seen, wrote]))
"""


def test_closed_standard_descriptors_stay_closed(runs):
    runs.write("app.py", CLOSED_STREAMS)
    runs.write("helper.py", "X = 1\n")

    def close_standard_descriptors():
        for fd in (0, 1, 2):
            os.close(fd)

    plain = runs.python("app.py", preexec_fn=close_standard_descriptors)
    assert plain.returncode == 0
    expected = (runs.folder / "report.txt").read_text()
    assert expected == "[1, ['closed', 'closed', 'closed'], 'Bad file descriptor']"
    (runs.folder / "report.txt").unlink()
    proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py", "wait"], cwd=runs.folder, env=runs.env(),
                            preexec_fn=close_standard_descriptors)
    try:
        deadline = time.monotonic() + 30
        while not (runs.folder / "ready").exists() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        time.sleep(0.3)
        saved = runs.write("helper.py.tmp~", "X = 2\n")
        os.replace(saved, runs.folder / "helper.py")
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    assert (runs.folder / "report.txt").read_text() == expected.replace("[1,", "[2,")


def test_forked_child_has_python_s_signal_dispositions(runs):
    runs.write("app.py", FORKED_SIGNALS)
    plain, engine = runs.both("app.py", timeout=60)
    assert plain.stdout.endswith("True\n"), plain.stderr
    assert_same_end(plain, engine)


# The engine holds its ending signals back across a fork, on the forking thread only: after the
# fork every thread has the mask it had, in the parent and in the child (a signal left blocked
# would wait there for ever, and Ctrl-C would not end the program).
SIGNAL_MASKS = """
import os, signal, threading
def report(where):
    print(where, sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])), flush=True)
def fork_and_report(where):
    pid = os.fork()
    if pid == 0:
        report(where + " child")
        os._exit(0)
    os.waitpid(pid, 0)
    report(where + " parent")
report("start")
fork_and_report("main")
thread = threading.Thread(target=fork_and_report, args=("thread",))
thread.start()
thread.join()
report("main after")
"""


def test_fork_leaves_every_thread_s_signal_mask_as_it_was(runs):
    runs.write("app.py", SIGNAL_MASKS)
    plain, engine = runs.both("app.py", timeout=60)
    assert plain.stdout.startswith("start []\n"), plain.stderr
    assert_same_end(plain, engine)

IGNORED_SIGNALS = """
import signal, subprocess, sys
names = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT"]
report = "import signal; print([n for n in %r if signal.getsignal(getattr(signal, n)) == signal.SIG_IGN])" % names
print([n for n in names if signal.getsignal(getattr(signal, n)) == signal.SIG_IGN])
sys.stdout.flush()
subprocess.run([sys.executable, "-c", report])
"""


# What a program started with some ending signals ignored (a shell's background job, nohup) sees
# of them, and what a program it starts inherits.
@pytest.mark.parametrize("ignored", [(), ("SIGINT", "SIGQUIT"), ("SIGHUP",), ("SIGTERM", "SIGABRT")],
                         ids=["none", "background-job", "nohup", "term-abrt"])
def test_signals_ignored_before_the_start_stay_ignored(runs, ignored):
    def before():
        for name in ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT"]:
            signal.signal(getattr(signal, name), signal.SIG_IGN if name in ignored else signal.SIG_DFL)

    runs.write("app.py", IGNORED_SIGNALS)
    plain, engine = runs.python("app.py", preexec_fn=before), runs.engine("app.py", preexec_fn=before)
    assert plain.stdout == f"{list(ignored)}\n{list(ignored)}\n", plain.stderr
    assert_same_end(plain, engine)


def test_module_class_pickles_without_running_the_body_again(runs):
    runs.write("shapes/__init__.py", "")
    runs.write("shapes/point.py", """
import pickle
print("body ran")


class Point:
    def __init__(self, x):
        self.x = x


if __name__ == "__main__":
    copy = pickle.loads(pickle.dumps(Point(4)))
    print(type(copy).__module__, type(copy) is Point, copy.x)
""")
    plain, engine = runs.both("-m", "shapes.point")
    assert plain.stdout == "body ran\n__main__ True 4\n", plain.stderr
    assert_same_end(plain, engine)


# What the program finds in builtins: every builtin function pickles and copies to itself, as
# python's own do, and nothing comes or goes once the program runs, also when the engine builds
# the model of a saved module on a thread of its own.
BUILTINS_PROBE = """
import builtins, copy, pickle, time, types
import helper

def odd():
    bad = []
    for name, value in list(builtins.__dict__.items()):
        if isinstance(value, types.BuiltinFunctionType):
            try:
                same = pickle.loads(pickle.dumps(value)) is value and copy.deepcopy(value) is value
            except Exception as e:
                same = False
            if not same:
                bad.append(name)
    return bad

names = set(builtins.__dict__)
print("START", odd(), flush=True)
deadline = time.monotonic() + 60
while helper.VALUE == 1 and time.monotonic() < deadline:
    time.sleep(0.02)
time.sleep(0.5)
print("AFTER", helper.VALUE, odd(), sorted(set(builtins.__dict__) ^ names), flush=True)
"""


def test_builtins_stay_python_s_while_the_program_runs(project):
    project.write("app.py", BUILTINS_PROBE)
    project.write("helper.py", "VALUE = 1\n")
    prog = project.start("run", "app.py")
    prog.wait_for("START")
    prog.edit("helper.py", "VALUE = 2\n")
    assert prog.wait(90) == 0, prog.stderr
    said = [line for line in prog.stdout.splitlines() if line.startswith(("START", "AFTER"))]
    assert said == ["START []", "AFTER 2 [] []"], prog.stderr


# --- -m that cannot run ------------------------------------------------------------------------

@pytest.mark.parametrize("files, target", [
    ({"pkg/__init__.py": "print('init ran')\n"}, "pkg"),
    ({"ns/other.py": "print('ran')\n"}, "ns"),
    ({"pkg/__init__.py": "", "pkg/sub/__init__.py": ""}, "pkg.sub"),
    ({"pkg/__init__.py": ""}, ".pkg"),
    ({}, "..x"),
], ids=["package", "namespace-package", "subpackage", "relative", "relative-two"])
def test_failing_module_target_ends_as_under_python(runs, files, target):
    for name, text in files.items():
        runs.write(name, text)
    plain, engine = runs.both("-m", target)
    assert plain.returncode == 1
    python_message = plain.stderr.strip().split(": ", 1)[1]
    assert_same_end(plain, engine)
    assert engine.stderr.strip() == python_message
    assert "Traceback" not in engine.stderr


SAFE_PATH_PROBE = "import sys\nprint(__spec__.name, sys.path)\n"


@pytest.mark.parametrize("files, target, found", [
    # the working folder is not searched: python finds no module there
    ({"app.py": SAFE_PATH_PROBE}, "app", False),
    ({"pkg/__init__.py": "", "pkg/tool.py": SAFE_PATH_PROBE}, "pkg.tool", False),
    # a folder on PYTHONPATH still is, and the program's sys.path gets no working folder
    ({"lib/pkg/__init__.py": "", "lib/pkg/tool.py": SAFE_PATH_PROBE}, "pkg.tool", True),
], ids=["module-here", "package-here", "package-on-pythonpath"])
def test_module_target_under_safe_path_is_found_as_under_python(runs, files, target, found):
    for name, text in files.items():
        runs.write(name, text)
    env = {"PYTHONSAFEPATH": "1",
           "PYTHONPATH": os.pathsep.join([engine_env()["PYTHONPATH"], str(runs.folder / "lib")])}
    plain = runs.python("-m", target, env=env)
    engine = runs.engine("-m", target, env=env)
    assert plain.returncode == (0 if found else 1), plain.stderr
    assert_same_end(plain, engine)
    if not found:
        assert "No module named" in plain.stderr and engine.stdout == ""


# --- bad source files --------------------------------------------------------------------------

BINARY = b"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00>\x00\x01\x00\x00\x00\x10\x8c\n\x00"


BAD_SOURCES = [
    pytest.param(bytes(range(256)), id="every-byte-value"),
    pytest.param(b"\x00\nprint(1)\n", id="nul-line-first"),
    pytest.param(b"a = 1\nb = 2\n\x00abc\nprint(a + b)\n", id="nul-line-then-more"),
    pytest.param(b'x = "\xff"\nprint(1)\n', id="latin-1-without-cookie"),
    pytest.param(b'print(1)\nx = "\xc3("\n', id="bad-utf-8-on-line-2"),
    pytest.param(b'# -*- coding: latin-1 -*-\nprint("\xff")\n', id="latin-1-with-cookie"),
    pytest.param(b"# coding: nope\nprint(1)\n", id="unknown-cookie"),
    pytest.param(b'# coding: ascii\nx = "\xff"\n', id="cookie-that-does-not-decode"),
    pytest.param(b'\xef\xbb\xbfprint("bom")\n', id="byte-order-mark"),
    pytest.param(b'\xef\xbb\xbf# coding: latin-1\nprint(1)\n', id="byte-order-mark-and-other-cookie"),
    pytest.param(BINARY, id="binary"),
    pytest.param(b"print(1)\n\x00", id="nul-after-last-statement"),
    pytest.param(b"print(1)\n\x00\n", id="nul-line-at-end"),
    pytest.param(b"print(1)  \x00 trailing junk(\n", id="nul-ends-the-line"),
    pytest.param(b"print(1)\n\x00print(2)\n", id="nul-starts-a-line"),
    pytest.param(b"def f():\n    return 5\x00\nprint(f())\n", id="nul-joins-lines"),
    pytest.param(b"print(1)\nprint(2) \x00 junk(\nprint(3)\n", id="nul-then-more-lines"),
    # what the interpreter reads is valid; the whole file would not even decode for an import
    pytest.param(b"print(1)\n\x00\xff\xfe(\n", id="nul-hides-undecodable-bytes"),
    pytest.param(b"print('\\u00e9t\\u00e9')\r\nprint(2)\r\n", id="windows-line-ends"),
]

# Where the file tokenizer finds a coding declaration and where it does not: the first two lines
# only, the second one only after a blank or comment line, any "coding:" or "coding=" after the
# "#", a name of letters, digits, "-", "_" and "." after it.
COOKIE_PLACES = [
    pytest.param(b"#!/usr/bin/env python\n# vim: set fileencoding=latin-1 :\nprint('\xff')\n", id="cookie-on-line-2"),
    pytest.param(b"\n\x0c\t# coding:latin-1\nprint('\xff')\n", id="cookie-after-blank-line-and-indent"),
    pytest.param(b"x = 1\n# coding: latin-1\nprint('\xff')\n", id="cookie-after-code-is-none"),
    pytest.param(b"# x\n# y\n# coding: latin-1\nprint('\xff')\n", id="cookie-on-line-3-is-none"),
    pytest.param(b"# codings: utf-8, coding=  iso_8859-1.\nprint('\xff')\n", id="second-coding-word-counts"),
    pytest.param(b"print(1)  # coding: latin-1\nprint('\xff')\n", id="cookie-after-a-statement-is-none"),
    pytest.param(b"# coding: \nprint('\xff')\n", id="coding-without-name"),
]

# The sources also run as a module with -m: those whose bytes the import road reads differently.
RUN_WITH_M = {"latin-1-without-cookie", "unknown-cookie", "byte-order-mark", "binary", "nul-after-last-statement",
              "nul-starts-a-line"}


@pytest.mark.parametrize("data, target", [pytest.param(p.values[0], ("app.py",), id=p.id)
                                          for p in BAD_SOURCES + COOKIE_PLACES] + [
    pytest.param(p.values[0], ("-m", "app"), id=f"m-{p.id}") for p in BAD_SOURCES if p.id in RUN_WITH_M])
def test_bad_source_file_ends_as_under_python(runs, data, target):
    runs.write("app.py", data)
    plain, engine = runs.both(*target)
    assert_same_end(plain, engine)
    assert last_line(engine.stderr) == last_line(plain.stderr)
    if target[0] != "-m":  # python shows the frames of its runpy there
        assert ("Traceback" in engine.stderr) == ("Traceback" in plain.stderr), (plain.stderr, engine.stderr)


@pytest.mark.parametrize("data", [
    pytest.param(b'x = "\xff"\n', id="latin-1-without-cookie"),
    pytest.param(b"# coding: nope\nx = 1\n", id="unknown-cookie"),
    pytest.param(b"x = 1\n\x00\n", id="nul-byte"),
])
def test_imported_bad_source_file_raises_what_python_raises(runs, data):
    runs.write("bad.py", data)
    runs.write("app.py", "try:\n    import bad\nexcept (SyntaxError, ValueError) as e:\n"
                         "    print('caught', type(e).__name__, e)\n")
    plain, engine = runs.both("app.py")
    assert plain.stdout.startswith("caught"), plain.stderr
    assert_same_end(plain, engine)


def test_program_on_path_that_is_no_python(runs):
    tool = runs.write("bin/tool", "#!/bin/sh\necho hi\n")
    tool.chmod(0o755)
    env = {"PATH": f"{tool.parent}:/usr/bin:/bin"}
    plain = runs.python(str(tool), env=env)
    engine = runs.engine("tool", env=env)
    assert plain.returncode == 1
    assert_same_end(plain, engine)
    assert last_line(engine.stderr) == last_line(plain.stderr) == "SyntaxError: invalid syntax"
    assert str(tool) in engine.stderr


def test_unreadable_script(tmp_path):
    # Root reads every file: the two runs then happen as the unprivileged user "nobody".
    as_nobody = os.geteuid() == 0
    top = Path(tempfile.mkdtemp(prefix="tessaly-unreadable-"))
    try:
        top.chmod(0o755)
        home = top / "home"
        home.mkdir()
        home.chmod(0o777)
        work = top / "work"
        work.mkdir()
        work.chmod(0o777)
        runs = Runs(work, home)
        runs.console_script.parent.chmod(0o755)
        runs.console_script.chmod(0o644)
        script = runs.write("app.py", "print('secret')\n")
        script.chmod(0)

        def drop():
            if as_nobody:
                os.setgid(65534)
                os.setuid(65534)

        plain = runs.python("app.py", preexec_fn=drop)
        engine = runs.engine("app.py", preexec_fn=drop)
        assert plain.returncode == 2, plain.stderr
        assert_same_end(plain, engine)
        python_message = plain.stderr.strip().split(": ", 1)[1]
        assert engine.stderr.strip() == python_message
    finally:
        shutil.rmtree(top, ignore_errors=True)


# --- home folder -------------------------------------------------------------------------------

@pytest.mark.parametrize("home", ["under-a-file", "in-proc"])
def test_program_runs_without_a_usable_home_folder(runs, home):
    blocker = runs.write("blocker", "")
    home_path = str(blocker / "home") if home == "under-a-file" else "/proc/tessaly-no-home"
    runs.write("app.py", "import helper\nprint('ran', helper.X)\n")
    runs.write("helper.py", "X = 5\n")
    plain, engine = runs.both("app.py", env={"HOME": home_path})
    assert plain.stdout == "ran 5\n"
    assert_same_end(plain, engine)
    # The engine says once, in its log, that it works without its cache.
    runs.write("alone.py", "print('ran', 5)\n")
    logged = run_python("""
        import sys
        from tessaly.vexil import logs, start
        from tessaly.vexil._stdlib import logging

        class Keep(logging.Handler):
            records = []

            def emit(self, record):
                self.records.append(record.getMessage())

        logs.log_manager.logger.addHandler(Keep())
        start(["tessaly", "run", "alone.py"])
        print([text for text in Keep.records if "cache" in text])
    """, cwd=runs.folder, env={"HOME": home_path})
    assert logged.returncode == 0, logged.stderr
    lines = logged.stdout.splitlines()
    assert lines[0] == "ran 5"
    assert len(eval(lines[1])) == 1 and "without the on-disk cache" in lines[1], lines[1]


# --- tracebacks --------------------------------------------------------------------------------

@pytest.mark.parametrize("files", [
    pytest.param({"app.py": """
def a(n):
    if n:
        return b(n - 1)
    raise ValueError("deep")


def b(n):
    return a(n)


a(2)
"""}, id="a-b-a-chain"),
    pytest.param({"app.py": "import helper\n\nhelper.outer()\n",
                  "helper.py": "def outer():\n    inner()\n\n\ndef inner():\n    raise KeyError('k')\n"},
                 id="two-files"),
    pytest.param({"app.py": "print('start')\nimport broken\n", "broken.py": "x = 1\nraise LookupError('at import')\n"},
                 id="error-while-importing"),
    pytest.param({"app.py": "raise ExceptionGroup('many', [ValueError('one'), TypeError('two')])\n"},
                 id="exception-group-at-line-1"),
    pytest.param({"app.py": """
def load():
    try:
        {}["key"]
    except KeyError as e:
        raise RuntimeError("failed to load") from e


load()
"""}, id="chained"),
    pytest.param({"app.py": "def f():\n    raise ValueError('x')\n\nf()\n"}, id="line-1-free"),
    pytest.param({"app.py": "import broken\n", "broken.py": "def f(:\n    pass\n"}, id="syntax-error-imported"),
    # The report goes to the sys.stderr of the moment, as the interpreter writes it.
    pytest.param({"app.py": """
import atexit, io, sys
kept = io.StringIO()
atexit.register(lambda: sys.__stderr__.write("kept: " + kept.getvalue()))
sys.stderr = kept
raise ValueError("into the program's stream")
"""}, id="stderr-replaced"),
    pytest.param({"app.py": "import sys\nsys.stderr = None\nraise ValueError('nowhere')\n"}, id="stderr-none"),
    # A failing hook: its own frames, then the original exception.
    pytest.param({"app.py": """
import sys
def hook(kind, value, tb):
    return 1 / 0
sys.excepthook = hook
raise ValueError("given to the hook")
"""}, id="failing-excepthook"),
    pytest.param({"app.py": """
class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")
raise Unprintable()
"""}, id="exception-text-fails"),
    pytest.param({"app.py": "def down(n):\n    return down(n + 1)\n\n\ndown(0)\n"}, id="recursion-limit"),
    pytest.param({"app.py": "import sys\ndel sys.excepthook\nraise ValueError('no hook')\n"}, id="excepthook-deleted"),
    # sys.tracebacklimit as the interpreter reads it: the last entries of each traceback counted
    # after the import system's frames are gone, none (nor a header) for zero or less, no limit
    # for anything but a whole number.
    *[pytest.param({"app.py": f"import sys\nsys.tracebacklimit = {limit}\nimport broken\n",
                    "broken.py": "def inner():\n    {}['k']\n\n\ndef outer():\n    try:\n        inner()\n"
                                 "    except KeyError as e:\n        raise ValueError('outer') from e\n\n\nouter()\n"},
                   id=f"tracebacklimit-{name}")
      for name, limit in [("one", 1), ("two", 2), ("zero", 0), ("negative", -3), ("true", True), ("huge", 2 ** 80),
                          ("text", "'x'"), ("float", 1.5)]],
])
def test_traceback_reads_as_under_python(runs, files):
    for name, text in files.items():
        runs.write(name, text)
    plain, engine = runs.both("app.py")
    assert plain.returncode == 1
    assert_same_end(plain, engine)
    assert engine.stderr == plain.stderr


# A script's body is followed by the interpreter's flush of sys.stderr and then sys.stdout,
# before the report of its error: in a file that takes both streams, the text the program left
# in stdout's buffer comes before the traceback.
@pytest.mark.parametrize("launcher", ["console", "module"])
@pytest.mark.parametrize("program", [
    "import sys\nprint('out')\nsys.stderr.write('err ')\nraise ValueError('v')\n",
    "import sys\nprint('out')\nsys.stdout.buffer.write(b'raw\\n')\nsys.exit('bye')\n",
    "import sys\nsys.stdout.write('out')\nsys.stderr.write('err')\nsys.stdout.write('more')\n",
], ids=["error", "exit-text", "good-end"])
def test_script_streams_meet_in_one_file_as_under_python(runs, program, launcher):
    runs.write("app.py", program)
    plain, engine = runs.python("app.py", merged=True), runs.engine("app.py", launcher=launcher, merged=True)
    assert "out" in plain.stdout
    assert (engine.returncode, engine.stdout) == (plain.returncode, plain.stdout)


# The parser's warnings of a text (an invalid escape) come once, when its module is loaded, as
# under python: the engine's later readings of the text (its models, built while the program
# idles or ends) show none again, whatever the filters.
@pytest.mark.parametrize("env", [{"PYTHONWARNINGS": "default"}, {"PYTHONWARNINGS": "always"}, {"PYTHONDEVMODE": "1"},
                                 {"PYTHONWARNINGS": "error"}, {}], ids=["default", "always", "dev", "error", "none"])
def test_parser_warnings_come_once_as_under_python(runs, env):
    runs.write("app.py", "import helper, time\nprint('\\q')\nclass Kept:\n    pass\ntime.sleep(0.5)\n")
    runs.write("helper.py", "print('\\d')\nx = 1 is 1\nclass Other:\n    pass\n")
    plain, engine = runs.python("app.py", env=env, merged=True), runs.engine("app.py", env=env, merged=True)
    assert "\\q" in plain.stdout
    assert (engine.returncode, engine.stdout) == (plain.returncode, plain.stdout)


DEEPEST_FUNCTION = """

def deepest(n):
    try:
        return deepest(n + 1)
    except RecursionError:
        return n

"""

DEEPEST = "\nimport sys\n" + DEEPEST_FUNCTION + """
print(deepest(0))
sys.setrecursionlimit(300)
print(deepest(0))
sys.setrecursionlimit(3000)
print(deepest(0))
"""


# The engine's own calls below the program's stack take none of the program's recursion depth,
# nor do its loader's calls below an imported module's body (each import level would lose its
# share), whether the module is watched or an ignored one that the interpreter's loader runs.
IGNORED_LIB = "import os, sys\nsys.path.insert(0, os.path.join(os.path.dirname(__file__), 'lib'))\nimport deep\n"


@pytest.mark.parametrize("files, args, env", [
    ({"app.py": DEEPEST}, ["app.py"], None),
    ({"pkg/__init__.py": "", "pkg/deep.py": DEEPEST}, ["-m", "pkg.deep"], None),
    ({"app.py": "import deep\n", "deep.py": DEEPEST}, ["app.py"], None),
    ({"pkg/__init__.py": "", "pkg/main.py": "from pkg import deep\n", "pkg/deep.py": DEEPEST}, ["-m", "pkg.main"], None),
    ({"app.py": "import first\n", "first.py": "import second\n", "second.py": "import deep\n", "deep.py": DEEPEST},
     ["app.py"], None),
    ({"app.py": "__import__('deep')\n", "deep.py": DEEPEST}, ["app.py"], None),
    ({"pkg/__init__.py": "", "pkg/main.py": IGNORED_LIB, "pkg/lib/deep.py": DEEPEST}, ["-m", "pkg.main"],
     {"TESSALYIGNORE": "pkg/lib"}),
], ids=["script", "module-in-package", "imported-by-script", "imported-by-m-main", "imported-three-deep",
        "imported-by-a-call-of-import", "ignored-module-imported-by-m-main"])
def test_program_recurses_as_deep_as_under_python(runs, files, args, env):
    run_both_to_a_good_end(runs, files, args, env=env)


# A child of each start method: the main module's body that a spawned child runs again as
# __mp_main__, and the child's target, reach the depths they reach under python (the spawned
# child's engine starts it below levels of its own).
CHILD_DEPTHS = "\nimport multiprocessing as mp, sys\n" + DEEPEST_FUNCTION + """
def work(queue):
    queue.put(deepest(0))


print("body", __name__, deepest(0), flush=True)
if __name__ == "__main__":
    for method in ("spawn", "fork", "forkserver"):
        ctx = mp.get_context(method)
        queue = ctx.Queue()
        child = ctx.Process(target=work, args=(queue,))
        child.start()
        print(method, queue.get(), flush=True)
        child.join()
"""


@pytest.mark.parametrize("files, args", [
    ({"app.py": CHILD_DEPTHS}, ["app.py"]),
    ({"pkg/__init__.py": "", "pkg/app.py": CHILD_DEPTHS}, ["-m", "pkg.app"]),
], ids=["script", "module-in-package"])
def test_children_recurse_as_deep_as_under_python(runs, files, args):
    plain = run_both_to_a_good_end(runs, files, args)
    assert plain.stdout.count("body __mp_main__") == 2  # the spawned child and the forkserver's


# A program ended by an exception of its own or by sys.exit still ends through the interpreter's
# shutdown: its other threads are waited for, then its exit functions and finalisers run. An
# unhandled KeyboardInterrupt ends the process by SIGINT, as a shell and a parent read a Ctrl-C.
ENDED_BY_AN_EXCEPTION = """
import atexit, threading, time
atexit.register(print, "exit function")

class Last:
    def __del__(self):
        print("finaliser")

keep = Last()

def worker():
    time.sleep(0.3)
    print("thread done")

threading.Thread(target=worker).start()
raise {exception}
"""


@pytest.mark.parametrize("launcher", ["console", "module"])
@pytest.mark.parametrize("exception, status", [
    ("ValueError('boom')", 1),
    ("KeyboardInterrupt", -signal.SIGINT),
    ("SystemExit(3)", 3),
    ("SystemExit('the end')", 1),
])
def test_program_ended_by_its_own_exception_shuts_down_as_under_python(runs, launcher, exception, status):
    runs.write("app.py", ENDED_BY_AN_EXCEPTION.format(exception=exception))
    plain, engine = runs.python("app.py"), runs.engine("app.py", launcher=launcher)
    assert plain.returncode == status
    assert plain.stdout == "thread done\nexit function\nfinaliser\n"
    assert_same_end(plain, engine)
    assert last_line(engine.stderr) == last_line(plain.stderr)


# The program's own objects: cycles collected by the collector's runs and by gc.collect(), their
# finalisers run, the garbage cycles left at the end and those the module holds finalised at exit
# while the program's output is still open; the objects of the engine's start-up stay out of the
# program's collections.
COLLECTED = """
import gc, sys


class Noisy:
    def __init__(self, name):
        self.name = name
        self.me = self

    def __del__(self):
        if self.name:
            print("finalised", self.name, flush=True)


Noisy("by collect")
print("collect found garbage:", gc.collect() > 0, gc.isenabled())
for i in range(3000):
    Noisy(None)  # many cycles: the collector runs on its own
gc.collect()
print("left:", sum(1 for o in gc.get_objects() if type(o) is Noisy))
Noisy("garbage at exit")
kept = Noisy("kept by the module")  # a cycle the module's namespace holds to the end
print("end")
"""


# A package run with -m: its __init__ runs before the main module, and its garbage is the program's.
PACKAGE_INIT = COLLECTED.split("Noisy(\"by collect\")")[0] + "Noisy('made by the package')\n"


@pytest.mark.parametrize("files, args", [
    ({"app.py": COLLECTED}, ["app.py"]),
    ({"pkg/__init__.py": PACKAGE_INIT, "pkg/tool.py": COLLECTED}, ["-m", "pkg.tool"]),
], ids=["script", "module-in-package"])
def test_programs_objects_are_collected_and_finalised_as_under_python(runs, files, args):
    plain = run_both_to_a_good_end(runs, files, args)
    assert "finalised garbage at exit" in plain.stdout
    assert "finalised kept by the module" in plain.stdout


# The program's trace and profile functions at its imports see the modules' own frames (the
# neighbour's body, a standard module's, importlib's) and no frame of the engine's. Modules that
# the engine loaded before the program ran are seen by neither: the two runs are compared on the
# files below and on the engine's own folder.
IMPORTS_TRACED = """
import json, sys
seen = {"trace": set(), "profile": set()}

def tracer(frame, event, arg):
    seen["trace"].add(frame.f_code.co_filename)
    return tracer

def profiler(frame, event, arg):
    if event == "call":
        seen["profile"].add(frame.f_code.co_filename)

sys.settrace(tracer)
sys.setprofile(profiler)
import helper, colorsys
from importlib import import_module
import_module("graphlib")
sys.settrace(None)
sys.setprofile(None)
print(json.dumps({kind: sorted(names) for kind, names in seen.items()}))
"""


def test_imports_show_the_programs_tracers_no_engine_frame(runs):
    from conftest import TREE

    runs.write("app.py", IMPORTS_TRACED)
    runs.write("helper.py", "VALUE = 1\n")
    plain, engine = runs.both("app.py")
    assert plain.returncode == engine.returncode == 0, (plain.stderr, engine.stderr)
    expected = {str(runs.folder / "helper.py"), "/usr/lib/python3.11/colorsys.py", "/usr/lib/python3.11/graphlib.py",
                "/usr/lib/python3.11/importlib/__init__.py"}
    for kind, names in json.loads(engine.stdout).items():
        assert set(names) & expected == set(json.loads(plain.stdout)[kind]) & expected == expected, kind
        assert [name for name in names if name.startswith(str(TREE / "tessaly"))] == [], kind


def test_users_own_excepthook_is_called(runs):
    runs.write("app.py", """
import sys


def hook(kind, value, tb):
    print("hook got", kind.__name__, value, tb.tb_frame.f_code.co_filename == __file__, file=sys.stderr)


sys.excepthook = hook
raise ValueError("handled by the hook")
""")
    plain, engine = runs.both("app.py")
    assert plain.stderr == "hook got ValueError handled by the hook True\n"
    assert_same_end(plain, engine)
    assert engine.stderr == plain.stderr


# --- colour ------------------------------------------------------------------------------------

def run_on_a_terminal(argv, cwd, env):
    """Runs argv with its standard output and error on a pseudo-terminal; gives status and text."""
    import pty
    leader, follower = pty.openpty()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=follower, stderr=follower)
    os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 65536)
        except OSError:  # the follower side closed
            break
        if not data:
            break
        chunks.append(data)
    os.close(leader)
    return proc.wait(60), b"".join(chunks).decode(errors="replace")


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("settings, coloured", [
    ({}, None),  # colour exactly when a terminal reads the text
    ({"NO_COLOR": "1"}, False),
    ({"FORCE_COLOR": "1"}, True),
    ({"NO_COLOR": "1", "FORCE_COLOR": "1"}, False),
    ({"NO_COLOR": "", "FORCE_COLOR": ""}, None),
], ids=["default", "no-color", "force-color", "both", "both-empty"])
def test_colour_only_where_a_terminal_reads_it(runs, settings, coloured, terminal):
    runs.write("app.py", "import json\nprint(json.dumps({'a': 1}))\nraise ValueError('boom')\n")
    base = runs.env()
    for name in ("NO_COLOR", "FORCE_COLOR"):
        base.pop(name, None)
    base.update(settings)
    expected = terminal if coloured is None else coloured
    for args in (["missing.py"], ["app.py"], ["--help"]):
        argv = [PYTHON, str(runs.console_script), *([] if args == ["--help"] else ["run"]), *args]
        if terminal:
            status, text = run_on_a_terminal(argv, runs.folder, base)
        else:
            res = subprocess.run(argv, cwd=runs.folder, env=base, capture_output=True, text=True, timeout=60)
            status, text = res.returncode, res.stdout + res.stderr
        assert status == (0 if args == ["--help"] else 1), text
        assert (ESCAPE in text) == expected, text
        if args == ["app.py"]:
            assert '{"a": 1}' in text and "ValueError: boom" in text, text


def test_help_columns_line_up_with_colour_off_and_on():
    def help_lines(env):
        res = subprocess.run([PYTHON, "-m", "tessaly", "--help"], env=engine_env(env), capture_output=True,
                             text=True, timeout=60)
        assert res.returncode == 0, res.stderr
        return re.sub(r"\x1b\[[0-9;]*m", "", res.stdout).splitlines()

    plain = help_lines({"NO_COLOR": "1"})
    assert plain == help_lines({"FORCE_COLOR": "1", "NO_COLOR": ""})
    # each command's help text starts in the same column
    commands = [line for line in plain if re.match(r"  \w", line) and "version" not in line]
    assert len(commands) >= 2, plain
    columns = {len(line) - len(line[2:].split("  ", 1)[1].lstrip()) for line in commands}
    assert len(columns) == 1, commands


# --- version -----------------------------------------------------------------------------------

def test_package_version_is_the_engine_version():
    from conftest import REPO
    from tessaly.vexil.__version__ import version

    res = subprocess.run([PYTHON, "setup.py", "--version"], cwd=REPO, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip().splitlines()[-1] == version
    helped = subprocess.run([PYTHON, "-m", "tessaly", "--help"], env=engine_env({"NO_COLOR": "1"}),
                            capture_output=True, text=True, timeout=60)
    assert re.search(rf"version\s+{re.escape(version)}\n", helped.stdout), helped.stdout


# --- modules outside the watched files run with -m ----------------------------------------------

MODULE_PROBE = """
import json, sys
print(json.dumps({
    "argv": sys.argv,
    "name": __name__,
    "spec": [__spec__.name, __spec__.parent, type(__spec__.loader).__name__],
    "loader": type(__loader__).__name__,
    "file": __file__,
    "package": __package__,
    "json_loader": type(json.__loader__).__name__,
}))
"""


def without_time(text):
    return re.sub(r" in \d+\.\d+s", " in Ts", text)


@pytest.mark.parametrize("args", [
    ["-m", "json.tool", "data.json"],
    ["-m", "json.tool", "missing.json"],
    ["-m", "unittest", "-q", "test_calc"],
    ["-m", "unittest", "discover", "-s", ".", "-p", "test_*.py"],
    ["-m", "http.server", "-h"],
    ["-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"],
    ["-m", "outside_probe", "a", "-b"],
    ["-m", "compiled_probe", "c"],
    # modules frozen into the interpreter
    ["-m", "__hello__"],
    ["-m", "__phello__.spam"],
    ["-m", "site", "--user-site"],
    ["-m", "runpy"],
], ids=["json.tool", "json.tool-missing-file", "unittest", "unittest-discover", "http.server", "pytest", "on-pythonpath",
        "byte-code-only", "frozen", "frozen-in-package", "frozen-site", "frozen-runpy"])
def test_unwatched_module_runs_as_under_python(runs, tmp_path, args):
    runs.write("data.json", '{"b": [1, 2], "a": "x"}')
    runs.write("calc.py", "def add(a, b):\n    return a + b\n")
    runs.write("test_calc.py", "import unittest, calc\nclass T(unittest.TestCase):\n"
                               "    def test_add(self):\n        self.assertEqual(calc.add(1, 2), 3)\n"
                               "    def test_fails(self):\n        self.assertEqual(calc.add(1, 1), 3)\n")
    runs.write("tests/test_calc_py.py", "import calc\ndef test_add():\n    assert calc.add(1, 2) == 3\n"
                                        "def test_fails():\n    got = calc.add(1, 1)\n    assert got == 3\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "outside_probe.py").write_text(MODULE_PROBE)
    # a module of byte code alone, as a distribution without sources has it
    (outside / "compiled_probe.py").write_text(MODULE_PROBE)
    py_compile.compile(str(outside / "compiled_probe.py"), cfile=str(outside / "compiled_probe.pyc"))
    (outside / "compiled_probe.py").unlink()
    env = {"PYTHONPATH": f"{engine_env()['PYTHONPATH']}:{outside}"}
    plain, engine = runs.both(*args, env=env)
    assert INTERNAL_ERROR not in engine.stderr, engine.stderr
    assert engine.returncode == plain.returncode, (plain.stderr, engine.stderr)
    assert without_time(engine.stdout) == without_time(plain.stdout), (plain.stderr, engine.stderr)
    assert last_line(without_time(engine.stderr)) == last_line(without_time(plain.stderr))
    if "pytest" in args:
        # pytest's assertion rewriting shows the values of the failed comparison.
        assert "assert 2 == 3" in engine.stdout, engine.stdout


PYTEST_WAITS_FOR_AN_EDIT = """\
import time
import calc


def test_sees_the_edit():
    print("waiting for the edit", flush=True)
    deadline = time.monotonic() + 60
    while calc.add(1, 2) == 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert calc.add(1, 2) == 30
"""


def test_module_under_test_reloads_while_pytest_runs(project):
    project.write("calc.py", "def add(a, b):\n    return a + b\n")
    project.write("tests/test_edit.py", PYTEST_WAITS_FOR_AN_EDIT)
    prog = project.start("run", "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "tests",
                         env={"NO_COLOR": "1", "PYTHONUNBUFFERED": "1"})
    prog.wait_for("waiting for the edit", timeout=60)
    time.sleep(0.5)
    prog.edit("calc.py", "def add(a, b):\n    return (a + b) * 10\n")
    assert prog.wait(90) == 0, prog.stdout + prog.stderr
    assert "1 passed" in prog.stdout, prog.stdout


UNITTEST_EDITS_ITSELF = """\
import time, unittest


class T(unittest.TestCase):
    def expected(self):
        return 1

    def test_a_waits_for_the_save(self):
        print("waiting for the save", flush=True)
        deadline = time.monotonic() + 60
        while self.expected() == 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.expected(), 2)

    def test_b_runs_the_saved_code(self):
        self.assertEqual(self.expected(), 2)
"""


@pytest.mark.parametrize("shift", [0, 3], ids=["same-lines", "lines-moved"])
def test_test_module_saved_while_unittest_runs_it(project, shift):
    """The save of the running test module itself: the run goes on, the test that waits and
    the tests after it run the saved code, and unittest reports the run as it would any other."""
    project.write("test_self.py", UNITTEST_EDITS_ITSELF)
    prog = project.start("run", "-m", "unittest", "-v", "test_self", env={"NO_COLOR": "1", "PYTHONUNBUFFERED": "1"})
    prog.wait_for("waiting for the save", timeout=60)
    saved = "\n" * shift + UNITTEST_EDITS_ITSELF.replace("return 1", "return 2")
    prog.edit("test_self.py", saved)
    assert prog.wait(90) == 0, prog.stdout + prog.stderr
    # unittest writes its report to the error stream.
    assert "Ran 2 tests" in prog.stderr and prog.stderr.rstrip().endswith("OK"), prog.stderr
    assert "Traceback" not in prog.stderr, prog.stderr


# --- the interpreter's own folders are never watched --------------------------------------------

WATCHED_BY_FOLDER = """\
import json, sys, time
import helper
print("loaders", type(json.__loader__).__name__, type(json.__spec__.loader).__name__, flush=True)
deadline = time.monotonic() + 60
while helper.value() == 1 and time.monotonic() < deadline:
    time.sleep(0.05)
print(f"value {helper.value()}", flush=True)  # one text: the engine's reload lines come on another thread
"""


def folder_below(parent):
    try:
        return Path(tempfile.mkdtemp(dir=parent))
    except OSError:
        pytest.skip(f"{parent} is not writable here")


@pytest.mark.parametrize("cwd, program_in", [("/", "tmp"), ("/usr", "/usr/src"), ("/usr/lib", "tmp")],
                         ids=["root", "usr", "usr-lib-with-tessalypath"])
def test_working_folder_holding_the_interpreter_watches_only_the_programs_files(tmp_path, cwd, program_in):
    folder = folder_below(tmp_path if program_in == "tmp" else program_in)
    try:
        (folder / "app.py").write_text(WATCHED_BY_FOLDER)
        (folder / "helper.py").write_text("def value():\n    return 1\n")
        env = {"HOME": str(tmp_path), "NO_COLOR": "1", "PYTHONUNBUFFERED": "1"}
        if cwd == "/usr/lib":
            env["TESSALYPATH"] = str(folder)
        prog = Program(Path(cwd), ["run", str(folder / "app.py")], env)
        try:
            prog.wait_for("loaders", timeout=60)
            assert "loaders SourceFileLoader SourceFileLoader" in prog.stdout
            time.sleep(1.5)
            (folder / "helper.py").write_text("def value():\n    return 2\n")
            assert prog.wait(90) == 0, prog.stderr
            assert "value 2" in prog.stdout, prog.stdout + prog.stderr
        finally:
            prog.kill()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_configured_interpreter_folder_is_not_watched(runs):
    import sysconfig
    stdlib = sysconfig.get_paths()["stdlib"]
    runs.write("app.py", "import importlib.util, json, textwrap\n"
                         "print(type(json.__loader__).__name__, type(textwrap.__loader__).__name__,\n"
                         "      type(importlib.util.find_spec('colorsys').loader).__name__)\n")
    plain, engine = runs.both("app.py", env={"TESSALYPATH": stdlib, "QZ_EXTRAWATCHEDFILES": f"{stdlib}/textwrap.py"})
    assert_same_end(plain, engine)
    assert plain.stdout == "SourceFileLoader SourceFileLoader SourceFileLoader\n"


# --- the specs and loaders that finding a module gives ------------------------------------------

# Every way of finding a module without importing it, and a reload, on the modules of one folder
# on sys.path (its files written beforehand): what each gives, the loader's class included.
FINDING = """\
import importlib, importlib.util, os, pkgutil, runpy, sys
from importlib.machinery import SourceFileLoader
where = sys.argv[1]
sys.path.insert(0, where)


def short(path):
    return None if path is None else os.path.relpath(path, where)


def loader(value):
    return type(value).__name__


def spec_text(spec):
    return [spec.name, short(spec.origin), short(spec.cached), spec.parent, spec.has_location,
            None if spec.submodule_search_locations is None else [short(p) for p in spec.submodule_search_locations],
            loader(spec.loader)]


for name in ("m", "pkg", "pkg.sub"):
    spec = importlib.util.find_spec(name)
    own = spec.loader
    print("find_spec", spec_text(spec), own.name, short(own.path), own.is_package(name), short(own.get_filename(name)),
          own.get_source(name) == open(spec.origin).read(),
          "equal", spec == importlib.util.spec_from_file_location(name, spec.origin, submodule_search_locations=
                                                                  spec.submodule_search_locations))
for name in ("m", "pkg"):
    ran = runpy.run_module(name, run_name="ran")
    print("run_module", name, ran["__name__"], short(ran["__file__"]), loader(ran["__loader__"]),
          spec_text(ran["__spec__"]), ran.get("RESULT"), name in sys.modules)
for path in ("tree", "tree.zip"):
    ran = runpy.run_path(os.path.join(where, path))
    print("run_path", path, ran["__name__"], loader(ran["__loader__"]), ran["__spec__"].name, ran.get("RESULT"))
print("get_loader", loader(pkgutil.get_loader("other")), "other" in sys.modules)
import counted
again = importlib.reload(counted)
print("reload", again is counted, counted.RUNS, loader(counted.__loader__), spec_text(counted.__spec__),
      importlib.util.find_spec("counted") is counted.__spec__)
"""

FINDING_FILES = {
    "m.py": "RESULT = 'm ran'\n",
    "pkg/__init__.py": "",
    "pkg/__main__.py": "RESULT = 'pkg main ran'\n",
    "pkg/sub.py": "X = 1\n",
    "tree/__main__.py": "RESULT = 'tree main ran'\n",
    "other.py": "",
    "counted.py": "import builtins\nbuiltins.RUNS = RUNS = getattr(builtins, 'RUNS', 0) + 1\n",
}


@pytest.mark.parametrize("watched", [False, True], ids=["unwatched-folder", "watched-folder"])
def test_finding_a_module_gives_python_s_spec_and_loader(runs, tmp_path, watched):
    import zipfile
    where = runs.folder / "lib" if watched else tmp_path / "outside"
    for name, text in FINDING_FILES.items():
        (where / name).parent.mkdir(parents=True, exist_ok=True)
        (where / name).write_text(text)
    with zipfile.ZipFile(where / "tree.zip", "w") as archive:
        archive.writestr("__main__.py", "RESULT = 'zip main ran'\n")
    runs.write("app.py", FINDING)
    plain, engine = runs.both("app.py", str(where), env={"PYTHONDONTWRITEBYTECODE": "1"})
    assert plain.returncode == 0, plain.stderr
    assert "SourceFileLoader" in plain.stdout and "zipimporter" in plain.stdout
    if watched:
        # A watched module's loader is the engine's by design, everything else about it as python's;
        # a spec holding it equals no spec python makes.
        assert "FastSourceLoader" in engine.stdout
        engine.stdout = engine.stdout.replace("FastSourceLoader", "SourceFileLoader")
        plain.stdout = plain.stdout.replace("equal True\n", "equal False\n")
    assert_same_end(plain, engine)
