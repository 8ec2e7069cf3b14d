"""A fake usage-events service for the tests: HTTPS on 127.0.0.1 only, with a certificate from a
test authority made here, which the engine trusts through SSL_CERT_FILE.

The service records every request (method, path, headers, raw body) and answers as its mode says:
"ok" (the run-start reply, then {} for events), "500", "stall" (accepts and never answers),
"redirect-http" (a 307 to plain http on the same host), "redirect-other" (to another host),
"redirect-same" (a 303 to another path of itself), "huge" (an answer of 2 MB).
"""
from __future__ import annotations

import datetime
import http.server
import ipaddress
import json
import socket
import ssl
import threading
import time
import uuid
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_authority(folder: Path, label: str):
    """A test authority (key, certificate) and a server certificate for 127.0.0.1 that it signs.
    Returns (authority certificate file, server certificate file, server key file)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name(f"{label} test authority")).issuer_name(_name(f"{label} test authority"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True, content_commitment=False,
                                       key_encipherment=False, data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    folder.mkdir(parents=True, exist_ok=True)
    ca_file, cert_file, key_file = folder / f"{label}-ca.pem", folder / f"{label}-cert.pem", folder / f"{label}-key.pem"
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return ca_file, cert_file, key_file


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A trusted test authority (its certificate is SSL_CERT_FILE in the tests) and an untrusted
    one, each with a server certificate for 127.0.0.1."""
    folder = tmp_path_factory.mktemp("pki")
    trusted = make_authority(folder, "trusted")
    untrusted = make_authority(folder, "untrusted")
    return {"ca": trusted[0], "trusted": trusted[1:], "untrusted": untrusted[1:]}


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    @property
    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Request({self.method} {self.path} {self.body[:80]!r})"


class UsageService:
    """The fake service, serving on 127.0.0.1 on a free port until stop()."""

    def __init__(self, cert_file: Path, key_file: Path, mode: str = "ok", user_uuid: str | None = None,
                 msg: str | None = None, run_delay: float = 0.0, redirect_port: int | None = None):
        self.mode = mode
        self.run_delay = run_delay
        self.redirect_port = redirect_port
        self.answered_run_at = None
        self.user_uuid = user_uuid
        self.msg = msg
        self.requests: list[Request] = []
        self.connections = 0
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length)
                with service.lock:
                    service.requests.append(Request(self.command, self.path, dict(self.headers), body))
                service.answer(self)

            do_POST = do_GET = do_PUT = do_PATCH = _any

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                sock, addr = self.socket.accept()
                with service.lock:
                    service.connections += 1
                sock.settimeout(10)
                try:
                    return context.wrap_socket(sock, server_side=True), addr
                except OSError:
                    sock.close()
                    raise

        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert_file, key_file)
        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}/api"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, handler):
        if self.mode == "stall":
            time.sleep(60)
            return
        if self.mode == "500":
            return self._send(handler, 500, {"error": "down"})
        if self.mode == "huge":
            return self._send(handler, 200, {"pad": "x" * (2 << 20)})
        if self.mode == "redirect-same" and not handler.path.endswith("/moved/"):
            handler.send_response(303)
            handler.send_header("Location", f"https://127.0.0.1:{self.port}{handler.path}moved/")
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        if self.mode.startswith("redirect") and self.mode != "redirect-same":
            host = "127.0.0.2" if self.mode == "redirect-other" else "127.0.0.1"
            scheme = "https" if self.mode == "redirect-other" else "http"
            handler.send_response(307)
            port = self.redirect_port or self.port
            handler.send_header("Location", f"{scheme}://{host}:{port}{handler.path}")
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        if handler.path.endswith("/run/"):
            time.sleep(self.run_delay)
            user = self.user_uuid or handler.path.split("/")[-3]
            self._send(handler, 200, {"msg": self.msg, "user_uuid": user})
            self.answered_run_at = time.time()
            return
        return self._send(handler, 200, {})

    @staticmethod
    def _send(handler, status, data):
        body = json.dumps(data).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def kinds(self):
        """The last path word of every request so far, in arrival order."""
        with self.lock:
            return [r.path.rstrip("/").rsplit("/", 1)[-1] for r in self.requests]

    def wait_for(self, predicate, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if predicate(list(self.requests)):
                    return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class PlainListener:
    """A plain TCP listener on 127.0.0.1 that records every connection and what it receives."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.received: list[bytes] = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(2)
            try:
                self.received.append(conn.recv(65536))
            except OSError:
                self.received.append(b"")
            conn.close()

    def stop(self):
        self.sock.close()


def refused_port() -> int:
    """A port on 127.0.0.1 where nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def new_uuid() -> str:
    return str(uuid.uuid4())
