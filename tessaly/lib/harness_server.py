"""The in-process server of an outside end-to-end test harness: it lets the harness read what the
test probe recorded (reloads, ticks, cache loads, IDE messages) while the program runs.

It is started only by the test probe, only when the harness's settings turn its switch on and a
test kind is set; it listens on 127.0.0.1 only; it answers GET requests with JSON and runs no code
it receives (every other method is refused).
"""
from __future__ import annotations

import http.server
import json
import threading

__all__ = ["Server"]

HOST = "127.0.0.1"
STATE_FIELDS = ("reload_count", "tick_count", "recorded_paths", "ide_messages", "last_reload_actions")


def _plain(value):
    """The probe's records as JSON data: paths and actions as their text."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def _switched_on() -> bool:
    from tessaly.vexil import settings

    s = settings.get_settings()
    return bool(s.test_kind) and bool(s.testing.start_test_server)


class Server:
    """Serves the probe's records at GET /state on 127.0.0.1:`port` (0: a free port)."""

    def __init__(self, project_root=None, port=None, timeout=None):
        self.project_root = project_root
        self.port = int(port or 0)
        self.timeout = float(timeout) if timeout else 10.0
        self.httpd = None
        self.thread = None

    def state(self) -> dict:
        from tessaly.vexil import testing

        probe = testing.test_probe
        return {name: _plain(getattr(probe, name, None)) for name in STATE_FIELDS}

    def start(self) -> None:
        if not _switched_on():
            raise RuntimeError("the test harness server runs only under its test switch")
        server = self
        timeout = self.timeout

        class Handler(http.server.BaseHTTPRequestHandler):
            def setup(self):
                self.request.settimeout(timeout)
                super().setup()

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path != "/state":
                    return self._answer(404, {"error": "not found"})
                return self._answer(200, server.state())

            def _refuse(self):
                self._answer(405, {"error": "only GET /state"})

            do_POST = do_PUT = do_PATCH = do_DELETE = _refuse

            def _answer(self, status, data):
                body = json.dumps(data).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer((HOST, self.port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="tessaly-harness", daemon=True)
        self.thread.start()

    def stop(self) -> None:
        if self.httpd is not None:
            self.httpd.shutdown()
            self.httpd.server_close()
