"""A fake IDE debug server: the IDE's side of pydevd's line protocol, for tests.

pydevd, started with `--port P --client 127.0.0.1`, connects to this server. Each message is
one line `cmd_id TAB seq TAB text`; pydevd quotes its texts (url quoting), the IDE does not.
The server records every suspension (thread id, stop reason, the frames of its stack text) and
the threads pydevd announces, and sends what a test asks: the version handshake, set and remove
breakpoint, run, step, resume. It listens on 127.0.0.1 only.
"""
from __future__ import annotations

import html
import re
import socket
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import unquote, unquote_plus

CMD_RUN = 101
CMD_LIST_THREADS = 102
CMD_THREAD_CREATE = 103
CMD_THREAD_KILL = 104
CMD_THREAD_SUSPEND = 105
CMD_THREAD_RUN = 106
CMD_STEP_INTO = 107
CMD_STEP_OVER = 108
CMD_STEP_RETURN = 109
CMD_SET_BREAK = 111
CMD_ADD_EXCEPTION_BREAK = 122
CMD_REMOVE_BREAK = 112
CMD_RETURN = 502
CMD_VERSION = 501
CMD_ERROR = 901

_FRAME = re.compile(r'<frame id="([^"]*)" name="([^"]*)" file="([^"]*)" line="([^"]*)"')
_THREAD = re.compile(r'<thread id="([^"]*)"(?: stop_reason="([^"]*)")?')
_THREAD_NAME = re.compile(r'<thread name="([^"]*)" id="([^"]*)"')


@dataclass
class Frame:
    name: str
    file: str
    line: int | None  # None when pydevd reports no line ("None")


@dataclass
class Suspension:
    thread_id: str
    stop_reason: str
    frames: list[Frame]  # newest first

    @property
    def top(self) -> Frame:
        return self.frames[0]


@dataclass
class FakeIde:
    """Start with `with FakeIde() as ide:`; `ide.port` is the port to give pydevd."""
    timeout: float = 60.0
    suspensions: list[Suspension] = field(default_factory=list)
    threads: dict[str, str] = field(default_factory=dict)  # id -> name, as announced
    errors: list[str] = field(default_factory=list)
    replies: list[str] = field(default_factory=list)
    received: list[tuple[int, str]] = field(default_factory=list)

    def __post_init__(self):
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(1)
        self.port = self._server.getsockname()[1]
        self._conn = None
        self._seq = 1
        self._changed = threading.Condition()
        self._reader = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for s in (self._conn, self._server):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass

    # -- connection --------------------------------------------------------------------------

    def accept(self, timeout: float | None = None):
        self._server.settimeout(timeout or self.timeout)
        self._conn, _ = self._server.accept()
        self._conn.settimeout(None)
        self._reader = threading.Thread(target=self._read, name="fake-ide-reader", daemon=True)
        self._reader.start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self._conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                self._on_line(line.decode("utf-8", "replace"))

    def _on_line(self, line: str):
        parts = line.split("\t", 2)
        if len(parts) < 3:
            return
        cmd_id, text = int(parts[0]), unquote_plus(parts[2])
        with self._changed:
            self.received.append((cmd_id, text))
            if cmd_id == CMD_THREAD_SUSPEND:
                self.suspensions.append(self._suspension(text))
            elif cmd_id == CMD_THREAD_CREATE:
                for name, tid in _THREAD_NAME.findall(text):
                    self.threads[tid] = name
            elif cmd_id == CMD_THREAD_KILL:
                self.threads.pop(text, None)
            elif cmd_id == CMD_ERROR:
                self.errors.append(text)
            elif cmd_id == CMD_RETURN:
                self.replies.append(text)
            self._changed.notify_all()

    @staticmethod
    def _suspension(text: str) -> Suspension:
        thread = _THREAD.search(text)
        frames = [Frame(html.unescape(unquote(name)), html.unescape(unquote(file)), None if line == "None" else int(line))
                  for _, name, file, line in _FRAME.findall(text)]
        return Suspension(thread.group(1), thread.group(2) or "", frames)

    def send(self, cmd_id: int, text: str):
        self._seq += 2
        self._conn.sendall(f"{cmd_id}\t{self._seq}\t{text}\n".encode("utf-8"))

    # -- the IDE's commands ------------------------------------------------------------------

    def handshake(self, by_id: bool = False):
        self.send(CMD_VERSION, "1.1\tUNIX\t" + ("ID" if by_id else "LINE"))
        self.wait_for(lambda: any(c == CMD_VERSION for c, _ in self.received), "the version reply")

    def set_break(self, file, line: int, func_name: str = "None", breakpoint_id: int | None = None,
                  condition: str = "None"):
        if breakpoint_id is None:
            self.send(CMD_SET_BREAK, f"python-line\t{file}\t{line}\t{func_name}\tNONE\t{condition}\tNone")
        else:
            self.send(CMD_SET_BREAK, f"{breakpoint_id}\tpython-line\t{file}\t{line}\t{func_name}\t{condition}\tNone")

    def break_on_raised(self, exception: str = "BaseException"):
        """Stops where an exception of the class is raised, caught or not (once per exception,
        in any file: the IDE's "raised" exception breakpoint without "just my code")."""
        self.send(CMD_ADD_EXCEPTION_BREAK, f"python-{exception}\tNone\tNone\t2\t0\t0")

    def remove_break(self, file, breakpoint_id: int):
        self.send(CMD_REMOVE_BREAK, f"python-line\t{file}\t{breakpoint_id}")

    def run(self):
        self.send(CMD_RUN, "")

    def resume(self, thread_id: str):
        self.send(CMD_THREAD_RUN, thread_id)

    def step_over(self, thread_id: str):
        self.send(CMD_STEP_OVER, thread_id)

    def step_into(self, thread_id: str):
        self.send(CMD_STEP_INTO, thread_id)

    def step_return(self, thread_id: str):
        self.send(CMD_STEP_RETURN, thread_id)

    def list_threads(self) -> list[tuple[str, str]]:
        before = len(self.replies)
        self.send(CMD_LIST_THREADS, "")
        self.wait_for(lambda: len(self.replies) > before, "the thread list")
        return _THREAD_NAME.findall(self.replies[before])

    # -- waiting -----------------------------------------------------------------------------

    def wait_for(self, condition, what: str, timeout: float | None = None):
        deadline = time.monotonic() + (timeout or self.timeout)
        with self._changed:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; received {self.received[-5:]}")
                self._changed.wait(min(left, 0.5))

    def next_suspension(self, after: int, timeout: float | None = None) -> Suspension:
        """The suspension after the first `after` ones."""
        self.wait_for(lambda: len(self.suspensions) > after, f"suspension #{after + 1}", timeout)
        return self.suspensions[after]
