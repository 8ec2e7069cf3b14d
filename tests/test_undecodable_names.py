"""Files and folders whose names are bytes that are not UTF-8 (the standard `test_import` makes
one) appear, are renamed and go away in a watched folder while the program runs: the watcher
takes their names as Python does (os.fsdecode), never fails on them, and goes on reloading the
program's modules."""
from __future__ import annotations

import os

import pytest

from live import Launcher, report_loop, requires_reload, save

pytestmark = requires_reload

APP = """
import time
import mod
""" + report_loop("mod.report()", 0.01)


def report(value) -> str:
    return f"def report():\n    return {value!r}\n"


def undecodable(folder, name: bytes) -> str:
    """The path os.listdir would give for the file `name` (bytes) in `folder`."""
    return os.path.join(os.fsdecode(os.fsencode(folder)), os.fsdecode(name))


def make(path):
    with open(path, "w") as f:
        f.write("x = 1\n")


# Each step is done in the project folder, then the module is saved and must go live.
STEPS = {
    "created": lambda d: make(undecodable(d, b"@test_1234_tmp\xe6")),
    "module created": lambda d: make(undecodable(d, b"bad\xfe.py")),
    "folder with a module created": lambda d: (os.mkdir(undecodable(d, b"sub\xff")),
                                               make(undecodable(d, b"sub\xff/mod\xe9.py"))),
    "renamed": lambda d: os.rename(undecodable(d, b"@test_1234_tmp\xe6"), undecodable(d, b"@test_1234_tmp\xe7")),
    "module renamed over a good name": lambda d: os.replace(undecodable(d, b"bad\xfe.py"), undecodable(d, b"good.py")),
    "deleted": lambda d: os.remove(undecodable(d, b"@test_1234_tmp\xe7")),
    "module in a folder deleted": lambda d: os.remove(undecodable(d, b"sub\xff/mod\xe9.py")),
}


@pytest.mark.parametrize("how", ["in_place", "rename"])
def test_files_named_by_undecodable_bytes_are_passed_over_and_reloading_goes_on(project, how):
    launch = Launcher(project)
    try:
        live = launch({"app.py": APP, "mod.py": report("start")})
        seen = live.wait_line("STATE start")
        for name, act in STEPS.items():
            act(project.folder)
            save(project.folder / "mod.py", report(f"after {name}"), how)
            seen = live.wait_line(f"STATE after {name}", seen, timeout=30)
        assert "internal error" not in live.output
        assert "Error" not in live.output
        # The renamed module is an ordinary file now: its own name reaches the watcher.
        assert "good.py\" has been modified but is not loaded yet" in live.output
    finally:
        launch.stop_all()


# ---------------------------------------------------------------------------------------------
# A project whose own folder is named by bytes that are not UTF-8: the program runs, prints and
# fails as under python (the same bytes on both streams), with the cache cold and then warm, and
# its saves reload.

from conftest import PYTHON, engine_env  # noqa: E402

import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

FOLDER_PROGRAMS = {
    "prints its paths": ({"app.py": """\
        import os, sys, helper
        print(__file__, os.getcwd(), helper.__file__, sys.path[0] == os.getcwd(), helper.value())
        """}, ["app.py"]),
    "a user error": ({"app.py": """\
        import helper
        def f():
            raise ValueError("boom in " + helper.__file__)
        f()
        """}, ["app.py"]),
    "a syntax error in an import": ({"app.py": "import helper, broken\n", "broken.py": "def f(:\n"}, ["app.py"]),
    "a module run with -m": ({"pkg/__init__.py": "", "pkg/main.py": """\
        from . import part
        print(__name__, __file__, part.twice(21))
        """, "pkg/part.py": "def twice(x):\n    return 2 * x\n"}, ["-m", "pkg.main"]),
    "a spawn child": ({"app.py": """\
        import multiprocessing as mp, helper
        def where(_):
            import os
            return os.getcwd(), __file__
        if __name__ == "__main__":
            with mp.get_context("spawn").Pool(2) as pool:
                print(pool.map(helper.scaled, range(4)), set(pool.map(where, range(2))), flush=True)
        """}, ["app.py"]),
}
HELPER = "def value():\n    return 42\n\ndef scaled(x):\n    return x * 10\n"


@pytest.fixture
def odd_folder(project):
    """The project's folder `proj\\xff` (its text holds the byte as a surrogate escape)."""
    folder = project.folder / os.fsdecode(b"proj\xff")
    folder.mkdir()
    project.folder = folder
    return project


def plain_env(project) -> dict:
    return engine_env({"HOME": str(project.home), "NO_COLOR": "1"})


def run_bytes(project, args, engine: bool) -> subprocess.CompletedProcess:
    cmd = [PYTHON, "-m", "tessaly", "run", *args] if engine else [PYTHON, *args]
    return subprocess.run(cmd, cwd=project.folder, env=plain_env(project), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


@pytest.mark.parametrize("case", list(FOLDER_PROGRAMS))
def test_a_program_in_a_folder_not_named_in_utf8_runs_as_under_python(odd_folder, case):
    files, args = FOLDER_PROGRAMS[case]
    odd_folder.write("helper.py", HELPER)
    for name, text in files.items():
        odd_folder.write(name, text)
    plain = run_bytes(odd_folder, args, engine=False)
    # The folder, as python writes it: its own bytes in a printed text, escaped in a repr and on
    # stderr.
    assert any(form in plain.stdout + plain.stderr for form in (b"proj\xff", b"proj\\udcff")), plain
    for warm in (False, True):  # the analysis cache made, then read
        engine = run_bytes(odd_folder, args, engine=True)
        assert (engine.returncode, engine.stdout) == (plain.returncode, plain.stdout), (warm, engine.stderr)
        # The engine's report of an error ends with one blank line more, in every folder.
        assert engine.stderr.rstrip(b"\n") == plain.stderr.rstrip(b"\n"), warm


class Streams:
    """Both streams of a running program, as bytes, read as they come."""

    def __init__(self, proc):
        self.got = {"out": bytearray(), "err": bytearray()}
        for name, stream in (("out", proc.stdout), ("err", proc.stderr)):
            threading.Thread(target=self._pump, args=(stream, self.got[name]), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for chunk in iter(lambda: stream.read1(4096), b""):
            sink.extend(chunk)

    def wait(self, stream: str, text: bytes, timeout: float = 30):
        deadline = time.monotonic() + timeout
        while text not in self.got[stream]:
            assert time.monotonic() < deadline, (text, bytes(self.got["out"]), bytes(self.got["err"]))
            time.sleep(0.02)


@pytest.mark.parametrize("how", ["in_place", "rename"])
def test_saves_reload_in_a_folder_not_named_in_utf8(odd_folder, how):
    odd_folder.write("helper.py", HELPER)
    odd_folder.write("app.py", "import time\nimport helper\n" + report_loop("helper.value()", 0.02))
    proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=odd_folder.folder, env=plain_env(odd_folder),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        streams = Streams(proc)
        streams.wait("out", b"STATE 42")
        save(odd_folder.folder / "helper.py", "def value():\n    return 43\n", how)
        streams.wait("out", b"STATE 43")
        save(odd_folder.folder / "helper.py", "def value(:\n    return 44\n", how)  # refused, reported
        streams.wait("err", b"SyntaxError")
        save(odd_folder.folder / "helper.py", "def value():\n    return 45\n", how)
        streams.wait("out", b"STATE 45")
    finally:
        proc.kill()
        proc.wait(30)
    err = bytes(streams.got["err"])
    assert b"proj\\udcff/helper.py" in err, err  # the user's file named as python names it
    assert b"internal error" not in err and b"Critical" not in err, err
