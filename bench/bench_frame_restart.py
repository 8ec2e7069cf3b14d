"""Save to restarted frame: a function stopped at a breakpoint under the debugger is edited and
saved; measured from the save to the first line of the new body run by the restarted frame,
less the merge period.

The program runs as the IDE starts it (`tessaly pydev_proxy <pydevd> ...`) against the fake IDE
debug server. `f` prints its version and the moment (system-wide monotonic clock) on its first
line, then stops at the breakpoint on its second line. Each save (temporary file renamed over
the source, as editors save) gives `f` a new version: the engine restarts the stopped frame,
whose first line prints the new version, and the frame stops at the breakpoint again, ready for
the next save. The thread is never resumed by the IDE.

Goal: under 150 ms (median of 10 saves). Start-up is not counted; the first save, which builds
the module's model, is measured apart.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from debugged_run import PYDEVD, PYTHON, REPO, TREE  # noqa: E402,F401  (puts tests/ on the path)
from fake_ide import FakeIde  # noqa: E402

SAVES = int(os.environ.get("SAVES", "10"))
MERGE = 0.1
GOAL = 0.150

APP = """\
import work

work.run()
"""


def work_text(version: int) -> str:
    return f"""\
import time


def f(n):
    print("LINE", {version}, time.monotonic(), flush=True)
    m = n + 1
    return m


def run():
    return f(1)
"""


BREAK_LINE = 6


def save(path: Path, text: str) -> None:
    tmp = path.with_name(path.name + ".tmp~")
    tmp.write_text(text)
    os.replace(tmp, path)


class Program:
    def __init__(self, folder: Path, home: Path, ide: FakeIde):
        options = [PYDEVD, "--port", str(ide.port), "--client", "127.0.0.1", "--file", "app.py"]
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(home), PYDEVD_DISABLE_FILE_VALIDATION="1",
                   PYDEVD_USE_CYTHON="NO", QZ_PRINTLOGO="0", QZ_IDE_TYPE="", QZ_MERGEEVENTSPERIOD=str(MERGE))
        self.proc = subprocess.Popen([PYTHON, "-m", "tessaly", "pydev_proxy", *options], cwd=folder, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        ide.accept()
        ide.handshake()
        ide.set_break(folder / "work.py", BREAK_LINE)
        ide.run()

    def line_of(self, version: int, timeout: float = 60) -> float:
        """The moment the line of `version` was printed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.proc.stdout.readline()
            if not text:
                raise RuntimeError("the program ended")
            # The engine's own lines come on the same stream, from another thread.
            seen = re.search(r"LINE (\d+) (\d+\.\d+)", text)
            if seen and int(seen.group(1)) == version:
                return float(seen.group(2))
        raise RuntimeError(f"version {version} never ran")

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


def measure() -> tuple[float, list[float]]:
    with tempfile.TemporaryDirectory() as tmp, FakeIde(timeout=120) as ide:
        # The home folder lies outside the program's: the user's site folder in it would keep the
        # watcher from watching a folder that holds it.
        folder, home = Path(tmp) / "work", Path(tmp) / "home"
        folder.mkdir()
        home.mkdir()
        (folder / "app.py").write_text(APP)
        work = folder / "work.py"
        work.write_text(work_text(0))
        program = Program(folder, home, ide)
        try:
            program.line_of(0)
            ide.next_suspension(0, timeout=60)
            time.sleep(1.0)  # the engine settles (imports watched, model of the first run cached)
            latencies = []
            for version in range(1, SAVES + 2):
                save(work, work_text(version))
                saved = time.monotonic()
                latencies.append(program.line_of(version) - saved - MERGE)
                ide.next_suspension(version, timeout=60)  # stopped at the breakpoint again
                time.sleep(0.3)
        finally:
            program.close()
    return latencies[0], latencies[1:]


def main():
    first, latencies = measure()
    median = statistics.median(latencies)
    print(f"first save (builds the module's model): {first * 1000:7.1f} ms")
    print(f"save to restarted frame, less the merge period ({MERGE * 1000:.0f} ms): median {median * 1000:.1f} ms, "
          f"best {min(latencies) * 1000:.1f} ms, worst {max(latencies) * 1000:.1f} ms ({len(latencies)} saves)")
    print(f"goal: under {GOAL * 1000:.0f} ms -> {'met' if median < GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
