"""A program started as the IDE starts it under its debugger (`tessaly pydev_proxy <pydevd's script>
... --file app.py`), linked to the fake IDE debug server and the fake plug-in, its output read as
it comes."""
from __future__ import annotations

import subprocess
import threading
import time
from pathlib import Path

from conftest import PYTHON, engine_env
from fake_ide import FakeIde
from fake_plugin import FakePlugin

PYDEVD_SCRIPT = "/usr/lib/python3/dist-packages/pydevd.py"


class IdeRun:
    def __init__(self, folder: Path, home: Path, breakpoints=(), env=None):
        """`breakpoints`: (file, line, function name, condition) each, set before the run."""
        self.folder = folder
        self.ide = FakeIde(timeout=60)
        self.plugin = FakePlugin()
        options = ["--port", str(self.ide.port), "--client", "127.0.0.1", "--file", "app.py"]
        self.proc = subprocess.Popen(
            [PYTHON, "-m", "tessaly", "pydev_proxy", PYDEVD_SCRIPT, *options], cwd=folder,
            env=engine_env({"HOME": str(home), "PYDEVD_USE_CYTHON": "NO", **self.plugin.env, **(env or {})}),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.out: list[str] = []
        self.err: list[str] = []
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, k=sink: k.extend(s), daemon=True).start()
        self.ide.accept()
        self.ide.handshake()
        for file, line, func, condition in breakpoints:
            self.ide.set_break(folder / file, line, func_name=func, condition=condition)
        self.ide.run()

    @property
    def stderr(self) -> str:
        return "".join(self.err)

    def wait_output(self, text: str, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while text not in "".join(self.out):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                time.sleep(0.2)
                if text in "".join(self.out):
                    return
                raise AssertionError(f"{text!r} not seen; stdout:\n{''.join(self.out)}\nstderr:\n{self.stderr}")
            time.sleep(0.05)

    def open_files(self, *names):
        self.plugin.send({"ID": "UpdateOpenFiles", "files": [str(self.folder / n) for n in names]})

    def finish(self, timeout: float = 60) -> int:
        code = self.proc.wait(timeout)
        time.sleep(0.2)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.ide.close()
        self.plugin.close()
