"""Helpers for programs edited while they run under the engine: one output stream (standard
output and error merged, so their order is the order of events), saves as editors make them."""
from __future__ import annotations

import os
import re
import subprocess
import textwrap
import threading
import time
from pathlib import Path

import pytest

from conftest import PYTHON, engine_env, run_python

# Colour codes of the engine's terminal output.
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class Live:
    """`python -m tessaly run ...` in a folder, its merged output read line by line as it comes."""

    def __init__(self, folder: Path, args: list[str], env: dict | None = None):
        self.folder = folder
        self.proc = subprocess.Popen([PYTHON, "-m", "tessaly", *args], cwd=folder, env=engine_env(env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="backslashreplace", bufsize=1)
        self.lines: list[str] = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()

    def _pump(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(ANSI.sub("", line.rstrip("\n")))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def output(self) -> str:
        with self._cond:
            return "\n".join(self.lines)

    def mark(self) -> int:
        """The number of lines seen so far: later waits can look only past it."""
        with self._cond:
            return len(self.lines)

    def wait_line(self, predicate, start: int = 0, timeout: float = 20) -> int:
        """Index of the first line from `start` on for which `predicate(line)` holds."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda line: text in line  # noqa: E731
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self.lines):
                    if predicate(self.lines[index]):
                        return index
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no matching line after line {start}; output:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._reader.join(5)


class Launcher:
    """Starts `tessaly run app.py` in a project after writing its files, waits for the program's
    "READY" line, and stops every program it started when the test ends."""

    def __init__(self, project):
        self.project = project
        self.started: list[Live] = []

    def __call__(self, files: dict, env: dict | None = None) -> Live:
        for name, text in files.items():
            self.project.write(name, text)
        live = Live(self.project.folder, ["run", "app.py"], {"HOME": str(self.project.home), **(env or {})})
        self.started.append(live)
        live.wait_line("READY")
        return live

    def stop_all(self) -> None:
        for live in self.started:
            live.stop()


def wait_state(live: Live, text: str, start: int = 0, timeout: float = 20) -> int:
    """Index of the line on which the program printed "STATE <text>".

    The program's lines, the engine's and the hooks' come from several threads and may share a
    line, in either order: what follows the state on its line is the end, a space, a colour code
    or the first capital of an engine or hook line (values never go on with a capital)."""
    pattern = re.compile(rf"STATE {re.escape(text)}(?=$|\s|\x1b|[A-Z])")
    return live.wait_line(lambda line: pattern.search(line) is not None, start, timeout)


def report_loop(call: str, pause: float) -> str:
    """A program's main loop, as text: after printing "READY" it evaluates `call` every `pause`
    seconds and prints each new result as "STATE <result>" (an exception as "STATE error <type>:
    <text>")."""
    return textwrap.dedent(f"""
        print("READY", flush=True)
        last = None
        while True:
            try:
                line = {call}
            except Exception as e:
                line = f"error {{type(e).__name__}}: {{e}}"
            if line != last:
                print(f"STATE {{line}}", flush=True)
                last = line
            time.sleep({pause})
        """)


def plain_value(folder: Path, files: dict, imports: str, call: str) -> str:
    """What `call` gives in a fresh plain-python run of the files (written to `folder`) after
    importing `imports`, worded as `report_loop` words it."""
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(textwrap.dedent(text))
    res = run_python(f"import sys\nsys.path.insert(0, {str(folder)!r})\nimport {imports}\ntry:\n    line = {call}\n"
                     f"except Exception as e:\n    line = f'error {{type(e).__name__}}: {{e}}'\nprint(line)", cwd=folder,
                     # Texts of the same size written in the same second: no cached byte code.
                     env={"PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stderr
    return res.stdout.strip().splitlines()[-1]


@pytest.fixture
def launch(project):
    """A Launcher for the test's project (its programs stopped at the end)."""
    start = Launcher(project)
    yield start
    start.stop_all()


def save(path: Path, text: str, how: str = "rename") -> None:
    """Saves as editors do: in place, a temporary file renamed over the source, or delete and
    create anew."""
    text = textwrap.dedent(text)
    if how == "in_place":
        with open(path, "w") as f:
            f.write(text)
    elif how == "rename":
        tmp = path.with_name(path.name + ".tmp~")
        tmp.write_text(text)
        os.replace(tmp, path)
    elif how == "recreate":
        path.unlink()
        path.write_text(text)
    else:
        raise ValueError(how)


def edited(text: str, saves: list[list[tuple[str, str]]], count: int) -> str:
    """`text` (dedented) after the first `count` saves, each a list of (old, new) replacements,
    each made once and required to find its old text."""
    text = textwrap.dedent(text)
    for replacements in saves[:count]:
        for old, new in replacements:
            assert old in text, old
            text = text.replace(old, new, 1)
    return text


def follow_saves(launch, files: dict, module: str, saved: str, texts: list[str], states: list[str]) -> Live:
    """Runs a program that imports `module` and shows `module.digest()`: it must show states[0],
    then, after each save of texts[n] over the file `saved`, states[n + 1]."""
    assert len(set(states)) == len(states)
    live = launch({**files, "app.py": f"import time\nimport {module}\n" + report_loop(f"{module}.digest()", 0.05)})
    mark = wait_state(live, states[0])
    for text, state in zip(texts, states[1:]):
        save(live.folder / saved, text)
        mark = wait_state(live, state, mark, timeout=30)
    return live


def _reload_road_built() -> bool:
    from tessaly.fast.module_processor import FastModule
    from tessaly.vexil.core import Core
    return hasattr(Core, "on_python_file_modified") and hasattr(FastModule, "is_stale")


# Tests of whole reloads need the Core's reaction to a changed file and the loaded module's
# staleness test; until both exist they are skipped, and say why.
requires_reload = pytest.mark.skipif(not _reload_road_built(),
                                     reason="the Core does not reload changed files yet")
