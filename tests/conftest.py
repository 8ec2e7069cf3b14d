"""Shared fixtures: fresh interpreters and programs run under the engine in temporary folders."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
# The folder that holds the built `tessaly` package (the repository itself unless a build was
# assembled elsewhere with TESSALY_TREE).
TREE = Path(os.environ.get("TESSALY_TREE", REPO)).resolve()
while str(TREE) in sys.path:
    sys.path.remove(str(TREE))
sys.path.insert(0, str(TREE))


def engine_env(extra: dict | None = None) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(TREE) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"
    # The engine colours its text only for a terminal; the tests read it as a terminal shows it,
    # through pipes (here and in this process: `terminal_colour`). Tests of the colour rule
    # itself set or remove NO_COLOR and FORCE_COLOR (NO_COLOR wins).
    env.setdefault("FORCE_COLOR", "1")
    # pytest run inside a program reads FORCE_COLOR too; its own switch keeps it plain.
    env.setdefault("PY_COLORS", "0")
    env.pop("PYTHONSTARTUP", None)
    # The list of watched paths that the import watcher prints once the imports quieten would
    # come between a program's own lines; tests that want it set QZ_PRINTLOGO themselves.
    env.setdefault("QZ_PRINTLOGO", "0")
    if extra:
        env.update(extra)
    return env


def run_python(code: str, cwd: Path | None = None, env: dict | None = None, timeout: float = 60,
               args: list | None = None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter with the built tree importable."""
    # -P: the current folder (a checkout holds a source tessaly/) is not put on sys.path.
    return subprocess.run([PYTHON, "-P", "-c", textwrap.dedent(code), *(args or [])], cwd=cwd,
                          env=engine_env(env), capture_output=True, text=True, timeout=timeout)


def settings_code(**values) -> str:
    """Python text that makes get_settings of a fresh interpreter give the harness's own values:
    `test_kind="e2e"`, `log__flush_interval=0.05` (a field of a sub-record, joined by "__")."""
    lines = ["import tessaly.vexil.settings as _S", "_real_settings = _S.get_settings", "def _harness_settings():",
             "    s = _real_settings()"]
    lines += [f"    s.{name.replace('__', '.')} = {value!r}" for name, value in values.items()]
    lines += ["    return s", "_S.get_settings = _harness_settings", ""]
    return "\n".join(lines)


def stub_debugger_code(script: str = "app.py", before: str = "") -> str:
    """Python text that runs `tessaly run SCRIPT` under the developer's stub debugger (frame
    contexts on, no breakpoints); `before` runs first."""
    return "\n".join(["import sys", settings_code(stub_debugger=True), before, "from tessaly.launcher import main",
                      f"sys.argv = ['tessaly', 'run', {script!r}]", "main()", ""])


class Program:
    """A program under the engine, running in its own folder, whose output is read as it comes."""

    def __init__(self, folder: Path, args: list[str], env: dict | None = None, preexec_fn=None):
        self.folder = folder
        self.proc = subprocess.Popen([PYTHON, "-m", "tessaly", *args], cwd=folder, env=engine_env(env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1, preexec_fn=preexec_fn)
        self._out: list[str] = []
        self._err: list[str] = []
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink.append(line)

    @property
    def stdout(self) -> str:
        return "".join(self._out)

    @property
    def stderr(self) -> str:
        return "".join(self._err)

    def wait_for(self, text: str, timeout: float = 20, stream: str = "stdout") -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.stdout if stream == "stdout" else self.stderr
            if text in got:
                return got
            if self.proc.poll() is not None:
                for t in self._threads:
                    t.join(1)
                got = self.stdout if stream == "stdout" else self.stderr
                if text in got:
                    return got
                break
            time.sleep(0.02)
        raise AssertionError(f"{text!r} not seen on {stream}.\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}")

    def edit(self, name: str, text: str) -> None:
        """Saves a file the way editors do: write a temporary file, then rename it over the source."""
        target = self.folder / name
        tmp = target.with_name(target.name + ".tmp~")
        tmp.write_text(textwrap.dedent(text))
        os.replace(tmp, target)

    def wait(self, timeout: float = 60) -> int:
        code = self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        return code

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Project:
    """A temporary folder with the user's files, and ways to run them under the engine."""

    def __init__(self, folder: Path, home: Path | None = None):
        self.folder = folder
        # The engine keeps its home folder (cache, config) under HOME: a project has its own.
        self.home = home
        self.programs: list[Program] = []

    def _env(self, env: dict | None) -> dict:
        return {**({"HOME": str(self.home)} if self.home else {}), **(env or {})}

    def write(self, name: str, text: str) -> Path:
        path = self.folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path

    def run(self, *args: str, env: dict | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
        """Runs `python -m tessaly ARGS` to its end."""
        return subprocess.run([PYTHON, "-m", "tessaly", *args], cwd=self.folder, env=engine_env(self._env(env)),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def start(self, *args: str, env: dict | None = None, preexec_fn=None) -> Program:
        """Starts `python -m tessaly ARGS` and returns it running (preexec_fn as for Popen)."""
        prog = Program(self.folder, list(args), self._env(env), preexec_fn)
        self.programs.append(prog)
        return prog


@pytest.fixture(autouse=True)
def terminal_colour(monkeypatch):
    """The engine's colour in this process, as a terminal gets it (set per test, after pytest has
    chosen its own colours)."""
    if "FORCE_COLOR" not in os.environ:
        monkeypatch.setenv("FORCE_COLOR", "1")


@pytest.fixture
def project(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    proj = Project(work, home)
    yield proj
    for prog in proj.programs:
        prog.kill()


@pytest.fixture
def python():
    return run_python


@pytest.fixture
def plugin():
    """A fake IDE plug-in listening on 127.0.0.1 (tests/fake_plugin.py); its `env` makes a program connect."""
    from fake_plugin import FakePlugin

    p = FakePlugin()
    yield p
    p.close()


class RecordCapture:
    """A handler that keeps every record reaching the logger it is added to."""

    def __new__(cls):
        from tessaly.vexil._stdlib import logging as plog

        class Capture(plog.Handler):
            def __init__(self):
                super().__init__()
                self.records = []

            def emit(self, record):
                self.records.append(record)

        return Capture()


@pytest.fixture
def captured():
    """Records reaching the shared log manager's engine logger during the test."""
    from tessaly.vexil import logs

    cap = RecordCapture()
    logs.log_manager.logger.addHandler(cap)
    yield cap.records
    logs.log_manager.logger.removeHandler(cap)
