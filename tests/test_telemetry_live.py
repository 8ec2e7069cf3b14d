"""The run session end to end: `tessaly run` programs reporting to a fake usage-events service on
127.0.0.1 over HTTPS, trusted through SSL_CERT_FILE; what leaves the machine; failures that the
program never sees."""
import datetime
import json
import re
import socket
import time
import uuid
from pathlib import Path

import pytest

from usage_service import UsageService, make_authority, refused_port

APP = """\
    import time
    import mod
    print("START", flush=True)
    while True:
        print("STATE", mod.value(), flush=True)
        time.sleep(0.2)
"""
MOD_V1 = "def value():\n    return 1\n"
MOD_V2 = "def value():\n    return 2\n"
MOD_BAD = "def value(:\n    return 3\n"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    trusted = make_authority(folder, "trusted")
    untrusted = make_authority(folder, "untrusted")
    return {"ca": trusted[0], "trusted": trusted[1:], "untrusted": untrusted[1:]}


@pytest.fixture
def service(pki):
    made = []

    def start(mode="ok", cert="trusted", **kw):
        s = UsageService(*pki[cert], mode=mode, **kw)
        made.append(s)
        return s

    yield start
    for s in made:
        s.stop()


def service_env(pki, url, **extra):
    return {"SSL_CERT_FILE": str(pki["ca"]), "QZ_ACCOUNTSERVICEURL": url, **extra}


def run_with_saves(project, env, good_and_bad=True):
    project.write("mod.py", MOD_V1)
    project.write("app.py", APP)
    prog = project.start("run", "app.py", env=env)
    prog.wait_for("STATE 1", timeout=30)
    if good_and_bad:
        time.sleep(0.3)
        prog.edit("mod.py", MOD_V2)
        prog.wait_for("STATE 2", timeout=30)
        prog.edit("mod.py", MOD_BAD)
        time.sleep(1.5)
    return prog


START_KEYS = ["start", "cmd", "uuid", "parent_uuid", "debug", "fast_debug", "packages", "release", "working_dir",
              "config", "python_major", "python_minor", "python_patch", "python_architecture", "ide_type",
              "ide_name", "ide_version", "ide_plugin_version", "machine", "verbose", "tessalypath", "cache",
              "print_logo", "quick_config"]
MACHINE_KEYS = ["is_docker", "is_remote", "mac_address", "operating_system_type", "version", "release",
                "architecture", "username"]
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
UTC_TEXT = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def test_a_run_registers_then_sends_its_reloads_errors_and_logs_in_order(project, service, pki):
    svc = service()
    prog = run_with_saves(project, service_env(pki, svc.url))
    assert svc.wait_for(lambda rs: {"reload", "user_error", "log"} <= {r.path.rstrip("/").rsplit("/", 1)[-1] for r in rs}), svc.requests
    requests = list(svc.requests)
    first = requests[0]
    user_id = json.loads((project.home / ".tessaly" / "config.json").read_text())["user"]["uuid"]
    assert first.method == "POST" and first.path == f"/api/public/user/{user_id}/run/"
    assert first.headers["Content-Type"] == "application/json"
    record = first.json
    assert list(record) == START_KEYS
    assert list(record["machine"]) == MACHINE_KEYS
    assert UUID.match(record["uuid"]) and record["parent_uuid"] is None
    assert UTC_TEXT.match(record["start"])
    assert isinstance(record["debug"], bool) and isinstance(record["fast_debug"], bool)
    assert record["release"] == "1.5.1" and record["python_architecture"] == "x64"
    assert all(isinstance(p, str) and "==" in p for p in record["packages"]) and record["packages"]
    assert record["machine"]["operating_system_type"] == "Linux"
    assert re.fullmatch(r"[0-9a-f]{32}", record["machine"]["username"])
    assert re.fullmatch(r"0x[0-9a-f]{1,12}", record["machine"]["mac_address"])
    assert first.body.isascii()
    # Every event under the run's URL, after the registration.
    run_url = f"/api/public/user/{user_id}/run/{record['uuid']}/"
    for r in requests[1:]:
        assert r.path.startswith(run_url), r.path
    by_kind = {r.path[len(run_url):].strip("/"): r for r in requests[1:]}
    reload = by_kind["reload"].json
    assert list(reload) == ["datetime", "actions", "path", "module"] and UTC_TEXT.match(reload["datetime"])
    assert list(by_kind["user_error"].json) == ["datetime", "path", "module", "line"]
    batches = [r.json for r in requests if r.path == run_url + "log/"]
    assert all(isinstance(b, list) and b for b in batches)
    logs = [p for b in batches for p in b]
    assert all(list(p) == ["datetime", "level", "name", "tags", "msg", "file", "data", "markdown", "line"] for p in logs)
    assert all(UTC_TEXT.match(p["datetime"]) for p in logs)
    assert any(p["msg"].startswith("Hot reloaded file") for p in logs)
    assert prog.proc.poll() is None


