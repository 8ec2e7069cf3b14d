"""A minimal client of the Debug Adapter Protocol (the protocol debugpy's adapter speaks), for
tests: one JSON message after a "Content-Length" header each way. It connects to 127.0.0.1
only, sends requests, and keeps the events and responses it receives."""
from __future__ import annotations

import json
import socket
import threading
import time


class DapClient:
    def __init__(self, port: int, timeout: float = 60.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.settimeout(None)
        self.timeout = timeout
        self.seq = 0
        self.messages: list[dict] = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        stream = self.sock.makefile("rb")
        try:
            while True:
                length = None
                while True:
                    line = stream.readline()
                    if not line:
                        return
                    line = line.strip()
                    if not line:
                        break
                    name, _, value = line.partition(b":")
                    if name.lower() == b"content-length":
                        length = int(value)
                message = json.loads(stream.read(length))
                with self.lock:
                    self.messages.append(message)
                    self.lock.notify_all()
        except OSError:
            return

    def send(self, command: str, **arguments) -> int:
        self.seq += 1
        body = json.dumps({"seq": self.seq, "type": "request", "command": command, "arguments": arguments}).encode()
        self.sock.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return self.seq

    def wait(self, test, timeout: float | None = None) -> dict:
        deadline = time.monotonic() + (timeout or self.timeout)
        with self.lock:
            while True:
                for m in self.messages:
                    if test(m):
                        self.messages.remove(m)
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such message; got {self.messages}")
                self.lock.wait(left)

    def request(self, command: str, **arguments) -> dict:
        seq = self.send(command, **arguments)
        reply = self.wait(lambda m: m.get("type") == "response" and m.get("request_seq") == seq)
        assert reply.get("success"), reply
        return reply

    def event(self, name: str, timeout: float | None = None) -> dict:
        return self.wait(lambda m: m.get("type") == "event" and m.get("event") == name, timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
