"""Programs run under the engine: scripts, modules and programs found on PATH run as __main__
in the engine's process, with their arguments, their exit statuses and their own tracebacks."""
import json
import os
import shutil
import signal
import subprocess
import sys
import venv
from pathlib import Path

import pytest

from conftest import PYTHON, REPO, engine_env
from live import ANSI

REPORT = """
import json, sys
main = sys.modules["__main__"]
print(json.dumps({
    "name": str(__name__),
    "name_type": type(__name__).__name__,
    "is_main": __name__ == "__main__",
    "argv": sys.argv,
    "main_is_me": main.__dict__ is globals(),
    "qz_main": getattr(sys.modules.get("__qz_main__"), "__name__", None),
    "file": __file__,
}))
"""


@pytest.fixture
def run(project):
    def go(*args, env=None, timeout=60):
        # Buffered standard streams, as a program writing to a pipe has them.
        base = {"HOME": str(project.home), "PYTHONUNBUFFERED": ""}
        return project.run(*args, env={**base, **(env or {})}, timeout=timeout)

    return go


def report(res):
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.splitlines()[-1])


def test_script_runs_as_main_with_its_arguments(run, project):
    path = project.write("app.py", REPORT)
    got = report(run("run", "app.py", "a", "-b", "--c"))
    assert got == {"name": "__main__", "name_type": "str", "is_main": True, "argv": ["app.py", "a", "-b", "--c"],
                   "main_is_me": True, "qz_main": "__main__", "file": str(path)}


def test_script_in_a_subfolder_keeps_the_target_as_typed(run, project):
    path = project.write("sub/app.py", REPORT)
    got = report(run("run", "./sub/app.py", "x"))
    assert got["argv"] == ["./sub/app.py", "x"]
    # the interpreter joins the path as typed to the working folder
    assert got["file"] == f"{project.folder}/./sub/app.py" and Path(got["file"]) == path


@pytest.mark.parametrize("files, target, executed", [
    ({"pkg/__init__.py": "", "pkg/__main__.py": REPORT}, "pkg", "pkg/__main__.py"),
    ({"pkg/__init__.py": "", "pkg/tool.py": REPORT}, "pkg.tool", "pkg/tool.py"),
    ({"solo.py": REPORT}, "solo", "solo.py"),
])
def test_module_runs_as_main(run, project, files, target, executed):
    for name, text in files.items():
        project.write(name, text)
    got = report(run("run", "-m", target, "a", "b"))
    path = str(project.folder / executed)
    assert got == {"name": "__main__", "name_type": "str", "is_main": True, "argv": [path, "a", "b"],
                   "main_is_me": True, "qz_main": "__main__", "file": path}


def test_namespace_package_without_main_is_refused(run, project):
    (project.folder / "ns").mkdir()
    project.write("ns/other.py", "print('ran')")
    res = run("run", "-m", "ns")
    assert res.returncode == 1
    assert res.stderr == ("\x1b[38;2;255;0;0mNo module named ns.__main__; 'ns' is a package and cannot be "
                          "directly executed\x1b[0m\n")
    assert res.stdout == ""


def test_module_relative_imports_work(run, project):
    project.write("pkg/__init__.py", "")
    project.write("pkg/helper.py", "def twice(x):\n    return 2 * x\n")
    project.write("pkg/__main__.py", "from .helper import twice\nfrom . import helper\nprint(twice(21), helper.twice(1))\n")
    project.write("pkg/tool.py", "from .helper import twice\nprint(twice(5))\n")
    assert run("run", "-m", "pkg").stdout == "42 2\n"
    assert run("run", "-m", "pkg.tool").stdout == "10\n"


def test_script_imports_its_neighbours(run, project):
    project.write("helper.py", "VALUE = 7\n")
    project.write("app.py", "import helper\nprint(helper.VALUE, helper.__name__)\n")
    res = run("run", "app.py")
    assert (res.returncode, res.stdout) == (0, "7 helper\n"), res.stderr


@pytest.mark.parametrize("body, status, stderr_has", [
    ("print('out')", 0, None),
    ("import sys; print('out'); sys.exit(3)", 3, None),
    ("import sys; print('out'); sys.exit()", 0, None),
    ("import sys; print('out'); sys.exit(None)", 0, None),
    ("import sys; print('out'); sys.exit(True)", 1, None),
    ("import sys; print('out'); sys.exit('bye now')", 1, "bye now\n"),
    ("print('out'); raise SystemExit(0)", 0, None),
    ("print('out'); raise ValueError('boom')", 1, "ValueError: boom"),
    # As python: ended by SIGINT itself, which a shell shows as 130.
    ("print('out'); raise KeyboardInterrupt", -signal.SIGINT, "KeyboardInterrupt"),
])
def test_exit_statuses(run, project, body, status, stderr_has):
    project.write("app.py", body + "\n")
    res = run("run", "app.py")
    assert res.returncode == status, res.stderr
    # Output written before the end is never lost, whichever way the program ends.
    assert res.stdout == "out\n"
    if stderr_has:
        assert stderr_has in res.stderr
    else:
        assert "Traceback" not in res.stderr


def test_failures_of_imported_modules_reach_the_programs_own_handlers(run, project):
    project.write("optional.py", "import no_such_dependency\n")
    project.write("broken.py", "raise LookupError('broken module')\n")
    project.write("app.py", """
        try:
            import optional
        except ImportError as e:
            print("missing:", e.name)
        try:
            import broken
        except LookupError as e:
            print("caught:", e)
        print("done")
    """)
    res = run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "missing: no_such_dependency\ncaught: broken module\ndone\n"


def test_exit_inside_an_imported_module(run, project):
    project.write("helper.py", "import sys\nprint('helper')\nsys.exit(4)\n")
    project.write("app.py", "import helper\nprint('not reached')\n")
    res = run("run", "app.py")
    assert (res.returncode, res.stdout) == (4, "helper\n"), res.stderr


def test_user_traceback_shows_only_the_users_frames(run, project):
    project.write("helper.py", "def inner(x):\n    raise ValueError(f'bad {x}')\n")
    project.write("app.py", "import helper\n\ndef outer():\n    helper.inner(3)\n\nouter()\n")
    res = run("run", "app.py")
    assert res.returncode == 1
    err = res.stderr
    assert "Traceback (most recent call last):" in err
    assert "ValueError: bad 3" in err
    assert str(project.folder / "app.py") in err and str(project.folder / "helper.py") in err
    assert "raise ValueError(f'bad {x}')" in err
    assert "tessaly" not in err.replace(str(project.folder), "")
    assert "<frozen" not in err


def test_syntax_error_in_the_script(run, project):
    project.write("app.py", "print('x'\n")
    res = run("run", "app.py")
    assert res.returncode == 1
    assert "SyntaxError" in res.stderr
    assert res.stdout == ""


def as_a_terminal_job():
    """Gives the child the dispositions a terminal's foreground job has. The test runner's own may
    differ: a non-interactive shell starts its background jobs with SIGINT and SIGQUIT ignored,
    and a program that inherits them ignored ignores Ctrl-C, under python as under the engine."""
    for sig in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)


def test_interrupt_from_the_terminal_ends_as_under_python(project):
    # As python ends on an unhandled KeyboardInterrupt: after its shutdown (the exit function
    # runs), by SIGINT itself, which a shell shows as status 130.
    project.write("app.py", "import atexit, time\natexit.register(print, 'bye')\nprint('ready', flush=True)\n"
                            "while True:\n    time.sleep(0.05)\n")
    prog = project.start("run", "app.py", env={"HOME": str(project.home)}, preexec_fn=as_a_terminal_job)
    prog.wait_for("ready")
    prog.proc.send_signal(signal.SIGINT)
    assert prog.wait(30) == -signal.SIGINT
    assert "KeyboardInterrupt" in prog.stderr
    assert prog.stdout.splitlines()[-1] == "bye"


ASYNC_INTERRUPTED = """\
import asyncio, signal
async def main():
    print("asyncio's handler:", signal.getsignal(signal.SIGINT) is not signal.default_int_handler)
    print("ready", flush=True)
    try:
        await asyncio.sleep(30)
    except asyncio.CancelledError:
        print("cancelled", flush=True)
        raise
    finally:
        print("main ended", flush=True)
asyncio.run(main())
"""

CAUGHT_INTERRUPT = """\
import signal, time
print("default handler:", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
try:
    print("ready", flush=True)
    time.sleep(30)
except KeyboardInterrupt:
    print("caught", flush=True)
print("default handler after:", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
raise SystemExit(4)
"""


def interrupted(command, folder, env):
    """Runs a command, interrupts it as Ctrl-C does once it prints "ready": status and streams."""
    proc = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=as_a_terminal_job)
    try:
        out = ""
        while not out.endswith("ready\n"):
            line = proc.stdout.readline()
            assert line, (out, proc.stderr.read())
            out += line
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=30)
        return proc.returncode, out + rest, err
    finally:
        proc.kill()
        proc.wait()


# Python's own interrupt handler is the one the program sees: asyncio's runner puts its own in
# its place and cancels the main task first; a program that asks finds the default.
@pytest.mark.parametrize("source, status", [(ASYNC_INTERRUPTED, -signal.SIGINT), (CAUGHT_INTERRUPT, 4)],
                         ids=["asyncio-run", "caught"])
def test_interrupt_reaches_the_program_as_under_python(project, source, status):
    project.write("app.py", source)
    plain = interrupted([PYTHON, "app.py"], project.folder, dict(os.environ))
    engine = interrupted([PYTHON, "-m", "tessaly", "run", "app.py"], project.folder,
                         engine_env({"HOME": str(project.home)}))
    assert plain[0] == status, plain
    # The traceback is the same text, in the engine's colour.
    assert (engine[0], engine[1], ANSI.sub("", engine[2])) == plain


# An interrupt that arrives while the engine starts (Ctrl-C pressed at once) is never lost: the
# program is interrupted before its first line, as python is when the signal comes that early.
# The signal is raised on the main thread as the engine imports one of its own modules.
INTERRUPT_AT_IMPORT = """
import os, signal, sys

def interrupt_at(event, args):
    if event == "import" and args[0] == os.environ.get("INTERRUPT_AT") and not getattr(sys, "interrupted", 0):
        sys.interrupted = 1
        os.kill(os.getpid(), signal.SIGINT)  # to the process, as Ctrl-C is: whichever thread imports

sys.addaudithook(interrupt_at)
"""


@pytest.mark.parametrize("module", ["tessaly.vexil.telemetry.web_api", "tessaly.vexil.debugger", "tessaly.vexil.symbols",
                                    "tessaly.vexil.core.file_watch", "tessaly.fast.module_processor"])
def test_interrupt_while_the_engine_starts_ends_the_program(project, module):
    project.write("site_hook/sitecustomize.py", INTERRUPT_AT_IMPORT)
    project.write("app.py", "print('the program ran')\n")
    env = engine_env({"HOME": str(project.home), "INTERRUPT_AT": module, "NO_COLOR": "1"})
    env["PYTHONPATH"] += os.pathsep + str(project.folder / "site_hook")
    res = subprocess.run([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=project.folder, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                         preexec_fn=as_a_terminal_job)
    assert (res.returncode, res.stdout) == (-signal.SIGINT, ""), res.stderr
    assert res.stderr.splitlines()[-1] == "KeyboardInterrupt", res.stderr


def test_the_engine_still_notes_an_interrupt(project):
    # The engine's log of the signal, seen by a handler the program adds to the engine's logger.
    project.write("app.py", """\
        import importlib, time
        logging = importlib.import_module("tessaly.vexil._stdlib.logging")
        class Shown(logging.Handler):
            def emit(self, record):
                if "signal" in record.getMessage():
                    print("log:", record.getMessage(), flush=True)
        engine_log = importlib.import_module("tessaly.vexil.logs").log_manager.logger
        engine_log.addHandler(Shown(0))
        engine_log.setLevel(0)
        try:
            print("ready", flush=True)
            time.sleep(30)
        except KeyboardInterrupt:
            print("caught", flush=True)
        time.sleep(0.1)
        """)
    status, out, err = interrupted([PYTHON, "-m", "tessaly", "run", "app.py"], project.folder,
                                   engine_env({"HOME": str(project.home)}))
    assert status == 0, err
    # The note is made once the interpreter takes its pending calls: before or after the except.
    assert sorted(out.splitlines()[1:]) == ["caught", "log: Received signal SIGINT"], err


@pytest.mark.parametrize("sig, ignored_before, status", [
    (signal.SIGHUP, True, 0),
    (signal.SIGHUP, False, -signal.SIGHUP),
    (signal.SIGTERM, False, -signal.SIGTERM),
    (signal.SIGINT, True, 0),
    (signal.SIGQUIT, True, 0),
])
def test_signal_keeps_the_disposition_it_had_before_the_engine(project, sig, ignored_before, status):
    from conftest import engine_env

    project.write("app.py", "import time\nprint('ready', flush=True)\ntime.sleep(2)\nprint('finished', flush=True)\n")

    def before():
        # Set either way: the test runner may itself have been started with the signal ignored.
        signal.signal(sig, signal.SIG_IGN if ignored_before else signal.SIG_DFL)

    proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=project.folder, preexec_fn=before,
                            env=engine_env({"HOME": str(project.home)}), stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        proc.send_signal(sig)
        assert proc.wait(30) == status
        assert ("finished" in proc.stdout.read()) == (status == 0)
    finally:
        proc.kill()
        proc.wait()


def test_program_that_handles_its_own_signals_keeps_them(run, project):
    project.write("app.py", """
        import os, signal
        got = []
        signal.signal(signal.SIGUSR1, lambda n, f: got.append(n))
        os.kill(os.getpid(), signal.SIGUSR1)
        print(got == [signal.SIGUSR1])
    """)
    res = run("run", "app.py")
    assert (res.returncode, res.stdout) == (0, "True\n"), res.stderr


@pytest.mark.parametrize("flag, seen_early", [("-u", True), (None, False)])
def test_unbuffered_flag(project, flag, seen_early):
    project.write("app.py", """
        import os, sys, time
        print("partial:" + str(os.environ.get("PYTHONBUFFERED")))
        time.sleep(3)
        print("end")
    """)
    args = ["run"] + ([flag] if flag else []) + ["app.py"]
    # An empty PYTHONUNBUFFERED leaves the interpreter's own buffering on.
    # The engine's report of the watched files would come in between: left out.
    prog = project.start(*args, env={"HOME": str(project.home), "PYTHONUNBUFFERED": "", "QZ_PRINTLOGO": "0"})
    if seen_early:
        prog.wait_for("partial:1", timeout=2.5)
    else:
        with pytest.raises(AssertionError):
            prog.wait_for("partial", timeout=1.5)
    assert prog.wait(30) == 0
    assert prog.stdout == ("partial:1\nend\n" if flag else "partial:None\nend\n")


def test_program_found_on_path(run, project):
    bin_dir = project.folder / "bin"
    bin_dir.mkdir()
    (bin_dir / "tool").write_text(REPORT)
    got = report(run("run", "tool", "x", "-y", env={"PATH": f"/nonexistent:{bin_dir}"}))
    assert got["name"] == "__main__"
    assert got["argv"] == [str(bin_dir / "tool"), "x", "-y"]


def test_empty_path_entry_finds_the_program_here(run, project):
    project.write("tool", REPORT)
    got = report(run("run", "tool", env={"PATH": "/nonexistent:"}))
    assert got["argv"][0] in ("tool", str(Path("tool")))


def test_program_file_here_runs_without_a_path_lookup(run, project):
    project.write("tool", REPORT)
    got = report(run("run", "tool", "a", env={"PATH": "/nonexistent"}))
    assert got["argv"] == ["tool", "a"]


# A folder or zip archive holding a __main__ module, named as the program, runs as python runs
# it: the archive is the first sys.path entry and its __main__ imports its neighbours from there.
ARCHIVE_MAIN = """\
import json, sys
import helper
print(json.dumps({"argv": sys.argv, "path0": sys.path[0], "file": __file__, "name": __name__,
                  "package": __package__, "spec": __spec__.name, "helper": helper.__file__}))
"""


def make_archive(folder: Path, kind: str) -> str:
    import zipapp
    import zipfile

    if kind == "here":
        (folder / "__main__.py").write_text(ARCHIVE_MAIN)
        (folder / "helper.py").write_text("")
        return "."
    source = folder / "src"
    source.mkdir()
    (source / "__main__.py").write_text(ARCHIVE_MAIN)
    (source / "helper.py").write_text("")
    if kind == "folder":
        return "src"
    if kind == "zip":
        with zipfile.ZipFile(folder / "app.zip", "w") as archive:
            for file in source.iterdir():
                archive.write(file, file.name)
        shutil.rmtree(source)
        return "app.zip"
    # a zip application: a "#!" line before the archive, no ".py" in its name
    zipapp.create_archive(source, folder / "tool", interpreter=PYTHON)
    shutil.rmtree(source)
    return "tool"


@pytest.mark.parametrize("kind, typed", [
    ("folder", "{}"), ("folder", "./{}/"), ("folder", "{folder}/{}"), ("here", "{}"),
    ("zip", "{}"), ("zip", "{folder}/{}"), ("zipapp", "{}"),
])
def test_folder_or_zip_archive_runs_its_main_module_as_under_python(run, project, kind, typed):
    target = typed.format(make_archive(project.folder, kind), folder=project.folder)
    plain = subprocess.run([PYTHON, target, "a", "-b"], cwd=project.folder, capture_output=True, text=True,
                           timeout=60, env=engine_env({"PYTHONDONTWRITEBYTECODE": "1"}))
    assert plain.returncode == 0, plain.stderr
    assert report(run("run", target, "a", "-b")) == json.loads(plain.stdout)


@pytest.mark.parametrize("files, target", [
    ({}, "."), ({"lib/helper.py": ""}, "lib"), ({"lib/__init__.py": ""}, "./lib"),
])
def test_folder_without_main_module_is_refused_as_under_python(run, project, files, target):
    for name, text in files.items():
        project.write(name, text)
    plain = subprocess.run([PYTHON, target], cwd=project.folder, capture_output=True, text=True, timeout=60)
    res = run("run", target, env={"NO_COLOR": "1"})
    assert (res.returncode, res.stdout) == (plain.returncode, "") == (1, "")
    # python's words, without its own name before them
    assert plain.stderr.startswith(PYTHON + ": ")
    assert res.stderr == plain.stderr[len(PYTHON) + 2:]


def test_folder_program_reloads_its_main_module_and_neighbours(project):
    project.write("src/__main__.py", """\
        import os, time
        import helper

        def tick():
            return "main:1"

        while not os.path.exists("stop"):
            print(tick(), helper.tock(), flush=True)
            time.sleep(0.05)
        """)
    project.write("src/helper.py", "def tock():\n    return 'helper:1'\n")
    prog = project.start("run", "src")
    prog.wait_for("main:1 helper:1")
    prog.edit("src/__main__.py", (project.folder / "src/__main__.py").read_text().replace("main:1", "main:2"))
    prog.wait_for("main:2 helper:1", timeout=30)
    prog.edit("src/helper.py", "def tock():\n    return 'helper:2'\n")
    prog.wait_for("main:2 helper:2", timeout=30)
    (project.folder / "stop").write_text("")
    assert prog.wait(30) == 0, prog.stderr
    assert "Traceback" not in prog.stderr, prog.stderr


def test_engine_failure_at_start_ends_with_1(project):
    from conftest import run_python

    project.write("app.py", "print('ran')\n")
    # The engine's own failure while it sets up (here: the Core cannot be made).
    res = run_python("""
        from tessaly.vexil import core, start

        class Broken:
            def __init__(self, *args, **kwargs):
                raise RuntimeError("no core")

        core.Core = Broken
        start(["tessaly", "run", "app.py"])
    """, cwd=project.folder, env={"HOME": str(project.home)})
    assert res.returncode == 1
    assert "ran" not in res.stdout
    assert "internal error" in res.stderr


def readme_install_commands():
    """The commands of the README's Installing section, one per line (continuations joined)."""
    text = (REPO / "README.md").read_text()
    section = text.split("## Installing", 1)[1].split("\n## ", 1)[0]
    block = [line[4:] for line in section.splitlines() if line.startswith("    ")]
    return [command.strip() for command in "\n".join(block).replace("\\\n", " ").splitlines()]


def has_symbol_table(library):
    # The section names of an ELF file hold ".symtab" while it has a symbol table.
    return b".symtab\x00" in library.read_bytes()


def test_installed_command_runs_a_script(tmp_path):
    """Slow (a full build): the README's Installing commands, as written, in a fresh copy of the
    checkout: pip installs offline into a venv; its `tessaly` command runs the named example."""
    import shlex

    commands = readme_install_commands()
    apt, venv_cmd, pip_cmd, run_cmd = commands
    # The system packages the build needs are installed by the documented step (on this machine
    # they are there already: the step is checked, not run).
    assert apt.startswith("apt-get update && apt-get install -y ")
    for needed in ("pybind11-dev", "cmake", "ninja-build", "g++", "python3.11-dev", "python3.11-venv"):
        assert needed in apt.split(), needed
    source = tmp_path / "src"
    shutil.copytree(REPO, source, ignore=shutil.ignore_patterns(".git", "build", "build-*", "__pycache__", "*.so", "*.egg-info"))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TESSALY_TREE")}
    # A fresh home, as a new user has, but the compiler cache of the one running the tests: the
    # README promises seconds once ccache has seen the sources, and the test run's own build has.
    cache_dir = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True).stdout.strip()
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", HOME=str(tmp_path), CCACHE_DIR=cache_dir)
    for command in (venv_cmd, pip_cmd):
        done = subprocess.run(shlex.split(command), cwd=source, env=env, capture_output=True, text=True, timeout=1800)
        assert done.returncode == 0, command + "\n" + done.stdout[-3000:] + done.stderr[-3000:]
    env_dir = source / "venv"
    res = subprocess.run(shlex.split(run_cmd), cwd=source, env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[0] == "Hello, tessaly!" and res.stdout.splitlines()[-1] == "done"
    # pip and the engine agree on the version.
    from tessaly.vexil.__version__ import version
    shown = subprocess.run([str(env_dir / "bin" / "pip"), "show", "tessaly"], env=env, capture_output=True, text=True)
    assert f"Version: {version}\n" in shown.stdout, shown.stdout
    # The package says what it is and what it needs; its libraries carry no symbol table (the
    # developer build keeps it).
    assert "Summary: Hot-reloading engine for Python 3.11" in shown.stdout and "Requires: watchdog\n" in shown.stdout
    metadata = next(env_dir.glob("lib/python3.11/site-packages/tessaly-*.dist-info")) / "METADATA"
    text = metadata.read_text()
    assert "Provides-Extra: debug" in text and "pydevd" in text and "## The two commands" in text
    installed = list(env_dir.glob("lib/python3.11/site-packages/tessaly/*/__init__*.so"))
    developer = list((REPO / "tessaly").glob("*/__init__*.so"))
    assert len(installed) == len(developer) == 2
    assert not any(has_symbol_table(lib) for lib in installed) and all(has_symbol_table(lib) for lib in developer)
    helped = subprocess.run([str(env_dir / "bin" / "tessaly"), "--help"], env={**env, "NO_COLOR": "1"},
                            capture_output=True, text=True, timeout=60)
    assert f"version      {version}\n" in helped.stdout, helped.stdout
    work = tmp_path / "work"
    work.mkdir()
    (work / "app.py").write_text("import sys, tessaly\nprint('installed', sys.argv[1:], tessaly.__file__)\n")
    res = subprocess.run([str(env_dir / "bin" / "tessaly"), "run", "app.py", "x"], cwd=work, env=env,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    out = res.stdout.split()
    assert out[:2] == ["installed", "['x']"]
    assert out[2].startswith(str(env_dir))
    # every module of both libraries imports from the installed package
    from test_modules import MODULES
    check = subprocess.run([str(env_dir / "bin" / "python"), "-P", "-c",
                            f"import importlib\nfor n in {MODULES!r}: importlib.import_module(n)\nprint('ok')"],
                           cwd=work, env=env, capture_output=True, text=True, timeout=120)
    assert check.returncode == 0 and check.stdout.strip() == "ok", check.stderr


def test_engine_process_sets_up_and_installs_the_core(tmp_path):
    from conftest import run_python

    res = run_python("""
        import builtins, sys
        from pathlib import Path
        from tessaly.lib.environ import env
        from tessaly.vexil import cli, testing
        from tessaly.vexil.core_access import core_accessor
        from tessaly.vexil.stub import Stub

        try:
            core_accessor.core
        except RuntimeError as e:
            print("before:", e, core_accessor.is_ready())

        started = []
        class Probe:
            def start(self):
                started.append(env.sub_process)
            def __getattr__(self, name):
                return lambda *a, **k: None
        testing.test_probe = Probe()

        for sub_process in (0, 1):
            env.sub_process = sub_process
            runner = cli.FileMainRunner(["app.py", "a"], Path("app.py"))
            process = cli.EngineProcess(runner)
            core = process.core
            print(sys.argv is runner.argv, core.root == Path.cwd(), core.target is runner,
                  core_accessor.core is core, type(core).get() is core, builtins.__qz__.__qz_core__ is core,
                  builtins.__qz__.__qz_stub__ is Stub, core.module_registry.core is core)
        print("probe started for:", started)
        print("home:", (Path.home() / ".tessaly").is_dir())
    """, cwd=tmp_path, env={"HOME": str(tmp_path)})
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "before: Core not ready False",
        "True True True True True True True True",
        "True True True True True True True True",
        "probe started for: [0]",
        "home: True",
    ]


# --- what a run loads of the engine -----------------------------------------------------------------

# Writes, at the very end of the process (after the engine's own exit steps), the names of every
# module loaded, to the file named by LOADED_REPORT.
LOADED_AT_EXIT = """
import atexit, json, os, sys
report = os.environ["LOADED_REPORT"]
atexit.register(lambda: open(report, "w").write(json.dumps(sorted(sys.modules))))
sys.argv = ["tessaly", "run", *sys.argv[1:]]
from tessaly.launcher import main
main()
"""

# What only a reload needs: the runtime symbols of the changed module's definitions, the kind
# index, the reload run, the patcher and the changes between two texts.
RELOAD_MACHINERY = {"tessaly.vexil.symbols.symbol_base", "tessaly.vexil.symbols.module_symbols",
                    "tessaly.vexil.symbols.class_symbols", "tessaly.vexil.symbols.dataclass_symbols",
                    "tessaly.vexil.symbols.symbol_kinds", "tessaly.vexil.symbols.reload_run",
                    "tessaly.vexil.symbols.code_index", "tessaly.vexil.core.patcher",
                    "tessaly.vexil.source_analysis.changes"}
# What building a source model needs: a run whose models and code all come from the cache
# (the second run of the same files) needs none of it.
MODEL_BUILDING = {"ast", "tessaly.vexil.source_analysis.options", "tessaly.fast.source_analysis.symbol_collector",
                  "tessaly.fast.source_analysis.import_collector", "tessaly.fast.utils.ast_utils",
                  "tessaly.vexil.utils.ast_utils"}
# Standard modules only the engine's typed descriptions and its compile steps need (the settings,
# configuration, cache and quick-configuration records use the interpreter's own generic forms).
WARM_START_UNNEEDED = {"typing"}

HELPER = """
class Box:
    def __init__(self, n):
        self.n = n

    def double(self):
        return self.n * 2
"""


@pytest.mark.parametrize("files, output", [
    ({"app.py": ""}, ""),
    ({"app.py": "import helper\nprint(helper.Box(2).double())\n", "helper.py": HELPER}, "4\n"),
], ids=["empty program", "program importing a watched module"])
def test_run_without_changes_loads_no_reload_machinery(project, tmp_path, files, output):
    for name, text in files.items():
        project.write(name, text)
    probe = tmp_path / "probe.py"
    probe.write_text(LOADED_AT_EXIT)
    report = tmp_path / "loaded.json"
    env = engine_env({"HOME": str(project.home), "LOADED_REPORT": str(report)})
    loaded = []
    for _ in ("cold cache", "warm cache"):
        res = subprocess.run([PYTHON, str(probe), "app.py"], cwd=project.folder, env=env, capture_output=True,
                             text=True, timeout=60)
        assert (res.returncode, res.stdout) == (0, output), res.stderr
        loaded.append(set(json.loads(report.read_text())))
    cold, warm = loaded
    assert "tessaly.fast.module_processor" in cold and "tessaly.fast.module_processor" in warm
    assert cold & RELOAD_MACHINERY == set() and warm & RELOAD_MACHINERY == set()
    assert warm & MODEL_BUILDING == set()
    assert warm & WARM_START_UNNEEDED == set()


def test_services_of_a_reload_are_made_on_first_use(tmp_path):
    from conftest import run_python

    res = run_python("""
        from pathlib import Path
        from tessaly.vexil import cli, testing

        class Probe:
            def __getattr__(self, name):
                return lambda *a, **k: None
        testing.test_probe = Probe()

        core = cli.EngineProcess(cli.FileMainRunner(["app.py"], Path("app.py"))).core
        print(sorted(name for name in ("index", "patcher") if name in vars(core)))
        patcher, index = core.patcher, core.index
        print(patcher is core.patcher, patcher.core is core, index is core.index, len(index.kinds) > 0,
              sorted(name for name in ("index", "patcher") if name in vars(core)))
    """, cwd=tmp_path, env={"HOME": str(tmp_path)})
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["[]", "True True True True ['index', 'patcher']"]


# The main module's own function, called by its running body, edited on disk: a module run with
# -m reloads as a script does (it is "__main__" to the program but keeps its dotted name).
LOOPING_MAIN = """\
import time

def value():
    return "old"

shown = None
deadline = time.monotonic() + 60
while shown != "new" and time.monotonic() < deadline:
    if value() != shown:
        shown = value()
        print(f"VALUE {shown}", flush=True)
    time.sleep(0.02)
"""


@pytest.mark.parametrize("main_file, target", [
    ("app.py", ["app.py"]),
    ("pkg/tool.py", ["-m", "pkg.tool"]),
    ("pkg/__main__.py", ["-m", "pkg"]),
    ("solo.py", ["-m", "solo"]),
])
def test_a_running_main_module_applies_edits_of_its_functions(project, main_file, target):
    from live import save

    if main_file.startswith("pkg/"):
        project.write("pkg/__init__.py", "")
    path = project.write(main_file, LOOPING_MAIN)
    prog = project.start("run", *target)
    prog.wait_for("VALUE old", timeout=30)
    save(path, LOOPING_MAIN.replace('return "old"', 'return "new"'))
    prog.wait_for("VALUE new", timeout=30)
    assert prog.wait(60) == 0, prog.stderr
    assert "Update Function: value" in prog.stdout
