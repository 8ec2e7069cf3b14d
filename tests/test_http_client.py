"""The JSON-over-HTTPS client against the fake service on 127.0.0.1: verified TLS only, the second
trust context only after a certificate failure, redirections only to HTTPS on the same host, a
bounded answer, three attempts; the built-in root certificate is Debian's ISRG Root X1."""
import json
import ssl
import socket
import textwrap
import threading
from pathlib import Path

import pytest

from conftest import run_python
from usage_service import UsageService, pki  # noqa: F401 (a fixture)

DEBIAN_ISRG = Path("/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt")


def client_call(pki, code, env=None):
    """Runs code in a fresh interpreter that trusts the test authority; `client` is a new
    UrllibHttpClient, `sleeps` records the pauses between attempts (none are waited)."""
    res = run_python(textwrap.dedent("""
        import json, sys
        from tessaly.vexil.utils import misc
        sleeps = []
        misc.sleep_seconds = sleeps.append
        from tessaly.vexil.telemetry.web_api.http_api import UrllibHttpClient
        client = UrllibHttpClient()
        def outcome(call):
            try:
                r = call()
                return ["ok", r.code, r.data]
            except Exception as e:
                return [type(e).__name__, getattr(e, "code", None), str(e)]
    """) + textwrap.dedent(code), env={"SSL_CERT_FILE": str(pki["ca"]), **(env or {})})
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


def test_the_built_in_root_is_debians_isrg_root_x1():
    if not DEBIAN_ISRG.exists():
        pytest.skip("Debian's ca-certificates is not installed")
    res = run_python("""
        import ssl
        from tessaly.vexil.telemetry.web_api import tls_context
        pem = tls_context.ROOT_CA_PEM
        print(ssl.PEM_cert_to_DER_cert(pem[pem.index("-----BEGIN"):]).hex())
        print([c.verify_mode == ssl.CERT_REQUIRED and c.check_hostname for c in tls_context.tls_contexts])
        print(tls_context.root_ca_context.get_ca_certs()[0]["subject"])
    """)
    assert res.returncode == 0, res.stderr
    der, verified, subject = res.stdout.splitlines()
    assert der == ssl.PEM_cert_to_DER_cert(DEBIAN_ISRG.read_text()).hex()
    assert verified == "[True, True]"
    assert "ISRG Root X1" in subject


def test_a_post_sends_ascii_json_and_reads_the_answer(pki):
    svc = UsageService(*pki["trusted"])
    try:
        got = client_call(pki, f"""
            import datetime, uuid
            data = {{"name": "caf\\u00e9", "when": datetime.datetime(2027, 1, 1, tzinfo=datetime.timezone.utc),
                     "id": uuid.UUID(int=1)}}
            print(json.dumps([outcome(lambda: client.post("{svc.url}/public/user/run/", data)),
                              outcome(lambda: client.get("{svc.url}/x/")), sleeps]))
        """)
        assert got == [["ok", 200, {"msg": None, "user_uuid": "user"}], ["ok", 200, {}], []]
        post, get = svc.requests
        assert post.body == (b'{"name": "caf\\u00e9", "when": "2027-01-01 00:00:00+00:00", '
                             b'"id": "00000000-0000-0000-0000-000000000001"}')
        assert post.headers["Content-Type"] == "application/json"
        assert get.method == "GET" and get.body == b"null"
    finally:
        svc.stop()


@pytest.mark.parametrize("mode, cert, expected, requests, pauses", [
    # an error answer goes out once per attempt (not again through the second trust context)
    ("500", "trusted", ["HTTPError", 500], 3, [1.0, 1.5]),
    # a redirection to plain http, or to another host, ends the request with its own status
    ("redirect-http", "trusted", ["HTTPError", 307], 3, [1.0, 1.5]),
    ("redirect-other", "trusted", ["HTTPError", 307], 3, [1.0, 1.5]),
    # a certificate that neither context trusts: no request is ever made
    ("ok", "untrusted", ["URLError", None], 0, [1.0, 1.5]),
])
def test_failures_and_attempts(pki, mode, cert, expected, requests, pauses):
    svc = UsageService(*pki[cert], mode=mode)
    try:
        got = client_call(pki, f"""
            print(json.dumps(outcome(lambda: client.post("{svc.url}/public/", {{}})) + [sleeps]))
        """)
        assert got[:2] == expected and got[3] == pauses, got
        assert len(svc.requests) == requests
        if mode == "redirect-http":
            assert all(r.path == "/api/public/" for r in svc.requests)
    finally:
        svc.stop()


def test_a_redirection_on_the_same_host_is_followed(pki):
    svc = UsageService(*pki["trusted"], mode="redirect-same")
    try:
        got = client_call(pki, f"""
            print(json.dumps(outcome(lambda: client.post("{svc.url}/public/", {{}}))))
        """)
        assert got[0] == "ok"
        assert [(r.method, r.path) for r in svc.requests] == [("POST", "/api/public/"), ("GET", "/api/public/moved/")]
    finally:
        svc.stop()


def test_a_large_answer_is_not_read_whole(pki):
    svc = UsageService(*pki["trusted"], mode="huge")
    try:
        got = client_call(pki, f"""
            print(json.dumps(outcome(lambda: client.post("{svc.url}/public/", {{}})) + [sleeps]))
        """)
        assert got[0] == "ValueError" and "too large" in got[2] and got[3] == []
        assert len(svc.requests) == 1
    finally:
        svc.stop()


@pytest.mark.parametrize("url, error", [
    ("http://127.0.0.1:9/api/", "ValueError"),           # never plain http
    ("https://usage-events.invalid/api/", "ValueError"),  # a reserved host is never looked up
])
def test_addresses_that_are_refused_before_any_connection(pki, url, error):
    got = client_call(pki, f"""
        import socket
        looked_up = []
        real = socket.getaddrinfo
        socket.getaddrinfo = lambda *a, **k: looked_up.append(a[0]) or real(*a, **k)
        print(json.dumps(outcome(lambda: client.post("{url}", {{}})) + [sleeps, looked_up]))
    """)
    assert got[0] == error and got[3] == [] and got[4] == []


def test_the_platform_store_is_tried_after_the_built_in_root(pki):
    # The test authority is not ISRG Root X1: the first context refuses it, the second (with
    # SSL_CERT_FILE) accepts: one request in all.
    svc = UsageService(*pki["trusted"])
    try:
        got = client_call(pki, f"""
            print(json.dumps(outcome(lambda: client.post("{svc.url}/public/", {{}}))))
        """)
        assert got[0] == "ok" and len(svc.requests) == 1 and svc.connections == 2
    finally:
        svc.stop()
