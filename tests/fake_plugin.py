"""A stand-in for the IDE plug-in: a TCP server on 127.0.0.1 that speaks the link's wire form
(one UTF-8 JSON object per line) and keeps everything it receives."""
from __future__ import annotations

import json
import socket
import threading
import time


class FakePlugin:
    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.lines: list[str] = []          # every line received, in order
        self.connections = 0                # connections accepted
        self.conn: socket.socket | None = None
        self._conns: list[socket.socket] = []  # every connection, in the order accepted
        self.closed_by_engine = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def env(self) -> dict:
        """The environment that makes the engine connect here as a compatible plug-in."""
        return {"QZ_IDE_SERVERPORT": str(self.port), "QZ_IDE_PLUGINVERSION": "1.5.1", "QZ_IDE_TYPE": "PyCharm"}

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
                self.conn = conn
                self._conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        buffer = b""
        while True:
            try:
                piece = conn.recv(65536)
            except OSError:
                piece = b""
            if not piece:
                self.closed_by_engine.set()
                return
            buffer += piece
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                with self._lock:
                    self.lines.append(line.decode("utf-8"))

    @property
    def messages(self) -> list[dict]:
        with self._lock:
            return [json.loads(line) for line in self.lines]

    def ids(self) -> list[str]:
        return [m["ID"] for m in self.messages]

    def wait_for(self, predicate, timeout: float = 20.0, what: str = "condition"):
        """Polls `predicate(messages)` until it gives a true value, which is returned."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            result = predicate(self.messages)
            if result:
                return result
            time.sleep(0.02)
        raise AssertionError(f"{what} not seen; received: {self.lines}")

    def wait_for_id(self, ident: str, timeout: float = 20.0, count: int = 1) -> list[dict]:
        return self.wait_for(lambda ms: (found := [m for m in ms if m["ID"] == ident]) and len(found) >= count
                             and found, timeout, f"{count} x {ident!r}")

    def wait_connected(self, timeout: float = 20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.conn is not None:
                return self.conn
            time.sleep(0.02)
        raise AssertionError("the engine did not connect")

    def all_connections(self) -> list[socket.socket]:
        """Every connection accepted so far, in order (several programs may link to one plug-in)."""
        with self._lock:
            return list(self._conns)

    def send(self, obj: dict) -> None:
        self.send_raw((json.dumps(obj) + "\n").encode("utf-8"))

    def send_raw(self, data: bytes) -> None:
        self.wait_connected().sendall(data)

    def drop(self) -> None:
        """Ends the connection from the plug-in's side."""
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()

    def close(self) -> None:
        self.drop()
        try:
            self.server.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.server.close()
