"""The run session end to end: `tessaly run` programs reporting to a fake usage-events service on
127.0.0.1 over HTTPS, trusted through SSL_CERT_FILE; what leaves the machine; failures that the
program never sees."""
import datetime
import getpass
import hmac
import json
import os
import re
import socket
import textwrap
import time
import uuid
from pathlib import Path

import pytest

from ide_run import PYDEVD_SCRIPT, IdeRun
from usage_service import PlainListener, UsageService, pki, refused_port  # noqa: F401 (pki: a fixture)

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
    # the login name and the hardware address only as HMACs under the user's private key
    key = (project.home / ".tessaly" / "keys" / "cache.key").read_bytes()
    login = hmac.new(key, f"username:{getpass.getuser()}".encode(), "sha256").hexdigest()
    node = hmac.new(key, f"mac_address:{uuid.getnode()}".encode(), "sha256").hexdigest()
    assert record["machine"]["username"] == login[:32]
    assert record["machine"]["mac_address"] == hex(int(node[:12], 16))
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




def event_kinds(svc):
    return [k for k in svc.kinds() if k != "log"]


def test_events_made_before_the_answer_arrive_after_it_in_order(project, service, pki):
    svc = service(run_delay=4.0)
    run_with_saves(project, service_env(pki, svc.url))
    assert svc.wait_for(lambda rs: len([r for r in rs if "/user_error/" in r.path]) == 1, timeout=40), svc.requests
    assert event_kinds(svc)[:3] == ["run", "reload", "user_error"]
    reload = next(r for r in svc.requests if r.path.endswith("/reload/"))
    made = datetime.datetime.fromisoformat(reload.json["datetime"]).timestamp()
    assert made < svc.answered_run_at  # made while offline, sent once registered


CHILD_APP = """\
    import subprocess, sys, time
    print("PARENT", flush=True)
    subprocess.run([sys.executable, "-m", "tessaly", "run", "{script}"], check=True)
    print("PARENT DONE", flush=True)
    while True:
        time.sleep(1)
"""


def test_a_child_registers_under_its_parents_run_and_a_grandchild_registers_nothing(project, service, pki):
    svc = service()
    project.write("app.py", CHILD_APP.format(script="child.py"))
    project.write("child.py", "import subprocess, sys, time\n"
                              "subprocess.run([sys.executable, '-m', 'tessaly', 'run', 'grandchild.py'], check=True)\n"
                              "time.sleep(4)\nprint('CHILD DONE', flush=True)\n")
    project.write("grandchild.py", "import time\ntime.sleep(4)\nprint('GRANDCHILD DONE', flush=True)\n")
    prog = project.start("run", "app.py", env=service_env(pki, svc.url))
    prog.wait_for("PARENT DONE", timeout=60)
    time.sleep(1.0)
    starts = [r.json for r in svc.requests if r.path.endswith("/run/")]
    assert len(starts) == 2, svc.requests
    parent, child = sorted(starts, key=lambda r: r["parent_uuid"] is not None)
    assert parent["parent_uuid"] is None and child["parent_uuid"] == parent["uuid"]
    assert child["uuid"] != parent["uuid"]


MARKERS = {
    "folder": "zqfolderzq",
    "file": "zqfilezq",
    "function": "zqfunczq",
    "exception": "zqexczq",
    "argument": "zqargzq",
    "login": "zqloginzq",
    "breakpoint condition": "zqcondzq",
}


def leaks(svc, home, folder):
    """The marker texts, and the user's folders, host and hardware address, that some byte the
    service received holds."""
    sent = b"\n".join(r.path.encode() + b" " + json.dumps(r.headers).encode() + b" " + r.body
                      for r in svc.requests).lower()
    forbidden = dict(MARKERS)
    forbidden["home folder"] = str(home)
    forbidden["working folder"] = str(folder)
    host = socket.gethostname()
    if len(host) >= 4:
        forbidden["host"] = host
    node = uuid.getnode()
    forbidden["hardware address"] = f"{node:x}"
    forbidden["hardware address, colons"] = ":".join(f"{node:012x}"[i:i + 2] for i in range(0, 12, 2))
    return {what: text for what, text in forbidden.items() if os.fsencode(text).lower() in sent}


# The project folder named in UTF-8, and by bytes that are not UTF-8 (with such a file in it,
# which the start's look at the program's path folders meets).
@pytest.mark.parametrize("odd", [b"", b"\xff"], ids=["utf8", "not-utf8"])
def test_nothing_that_names_the_user_or_their_code_leaves(tmp_path, service, pki, odd):
    from conftest import Project
    folder = tmp_path / (f"work_{MARKERS['folder']}" + os.fsdecode(odd))
    folder.mkdir()
    if odd:
        (folder / os.fsdecode(b"notes\xfe.txt")).write_text("x")
    home = tmp_path / "home"
    home.mkdir()
    project = Project(folder, home)
    svc = service()
    module = MARKERS["file"]
    project.write(f"{module}.py", f"def {MARKERS['function']}():\n    return 1\n\nCONFIG = 1\n")
    project.write("app.py", f"""\
        import sys, time
        import {module}
        print("START", sys.argv[1:], flush=True)
        while True:
            print("STATE", {module}.{MARKERS['function']}(), flush=True)
            time.sleep(0.2)
    """)
    env = service_env(pki, svc.url, USER=MARKERS["login"], LOGNAME=MARKERS["login"])
    try:
        prog = project.start("run", "app.py", MARKERS["argument"], env=env)
        prog.wait_for("STATE 1", timeout=30)
        prog.edit(f"{module}.py", f"def {MARKERS['function']}():\n    return 2\n\nCONFIG = 1\n")
        prog.wait_for("STATE 2", timeout=30)
        prog.edit(f"{module}.py", f"def {MARKERS['function']}():\n    return 2\n\nCONFIG = int('{MARKERS['exception']}')\n")
        assert svc.wait_for(lambda rs: any("/user_error/" in r.path for r in rs) and any("/log/" in r.path for r in rs),
                            timeout=40), (svc.requests, prog.stderr)
        time.sleep(1.0)
        for prog in project.programs:
            prog.kill()
    finally:
        for prog in project.programs:
            prog.kill()
    assert not leaks(svc, home, folder)
    # and what did go out is the reports themselves
    assert {"run", "reload", "user_error", "log"} <= set(svc.kinds())


@pytest.mark.skipif(not Path(PYDEVD_SCRIPT).exists(), reason="Debian's pydevd is not installed")
def test_nothing_names_the_user_under_the_debugger_nor_in_a_held_frames_error(tmp_path, service, pki):
    """Under the IDE's debugger: a breakpoint whose condition holds a marker, and an error that
    holds its frame (reported as a frame error) in a function whose name and message hold
    markers."""
    folder = tmp_path / f"work_{MARKERS['folder']}"
    folder.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    module, function = MARKERS["file"], MARKERS["function"]
    (folder / f"{module}.py").write_text(textwrap.dedent(f"""\
        import os

        def {function}():
            if os.path.exists("fail"):
                raise ValueError("{MARKERS['exception']}")
            return 1
        """))
    (folder / "app.py").write_text(textwrap.dedent(f"""\
        import time
        import {module}
        print("START", flush=True)
        while True:
            print("STATE", {module}.{function}(), flush=True)
            time.sleep(0.2)
        """))
    svc = service()
    env = service_env(pki, svc.url, USER=MARKERS["login"], LOGNAME=MARKERS["login"])
    condition = f"'{MARKERS['breakpoint condition']}' == 1"
    run = IdeRun(folder, home, breakpoints=[(f"{module}.py", 4, function, condition)], env=env)
    try:
        run.wait_output("STATE 1")
        (folder / "fail").write_text("")
        held = run.ide.next_suspension(0)  # the debugger stops at the error, its frame held
        assert svc.wait_for(lambda rs: any("/frame_error/" in r.path for r in rs), timeout=40), \
            (svc.requests, run.stderr)
        run.ide.resume(held.thread_id)  # the exception goes on, as python would let it
        assert run.finish() == 1
        assert f"ValueError: {MARKERS['exception']}" in run.stderr
        time.sleep(1.0)
    finally:
        run.close()
    (error,) = [r.json for r in svc.requests if "/frame_error/" in r.path]
    assert error["line"] == 5 and error["path"].endswith(".py") and error["fullname"]
    assert not leaks(svc, home, folder)


PROGRAM = """\
    import sys, time
    print("START", flush=True)
    for i in range(5):
        print("LINE", i, flush=True)
        time.sleep(1)
    sys.exit(3)
"""


@pytest.fixture(scope="module")
def run_without_service(tmp_path_factory):
    """The program's run with no service configured: what every failing service must leave as it is."""
    from conftest import Project

    root = tmp_path_factory.mktemp("baseline")
    (root / "home").mkdir()
    (root / "work").mkdir()
    baseline = Project(root / "work", root / "home")
    baseline.write("app.py", PROGRAM)
    return baseline.run("run", "app.py", timeout=60)


@pytest.mark.parametrize("failure", ["down", "stall", "500", "redirect-http", "untrusted"])
def test_a_failing_service_is_invisible_to_the_program(project, service, pki, failure, run_without_service):
    project.write("app.py", PROGRAM)
    plain = PlainListener()
    svc = None
    if failure == "down":
        url = f"https://127.0.0.1:{refused_port()}/api"
    else:
        svc = service(mode="ok" if failure == "untrusted" else failure,
                      cert="untrusted" if failure == "untrusted" else "trusted", redirect_port=plain.port)
        url = svc.url
    try:
        baseline = run_without_service
        res = project.run("run", "app.py", env=service_env(pki, url), timeout=60)
    finally:
        plain.stop()
    assert res.returncode == baseline.returncode == 3
    assert res.stdout == baseline.stdout
    assert res.stderr == baseline.stderr
    assert plain.received == []  # nothing over plain http
    if svc is not None:
        registrations = [r for r in svc.requests if r.path.endswith("/run/")]
        assert len(registrations) <= 3 and not [r for r in svc.requests if not r.path.endswith("/run/")]
        if failure == "500":
            assert len(registrations) == 3  # three attempts, no more
        if failure == "untrusted":
            assert svc.requests == []  # no request made without verification


@pytest.mark.parametrize("configured", [True, False])
def test_the_web_modules_are_not_on_the_start_path(project, service, pki, configured):
    # Not configured: the default address's host is reserved, nothing is made or sent at all.
    svc = service()
    project.write("app.py", """\
        import sys, time
        print("AT START", sorted(m for m in ("ssl", "urllib.request", "http.client") if m in sys.modules), flush=True)
        time.sleep(4)
        print("LATER", sorted(m for m in ("ssl", "urllib.request", "http.client") if m in sys.modules), flush=True)
    """)
    res = project.run("run", "app.py", env=service_env(pki, svc.url) if configured else {"SSL_CERT_FILE": str(pki["ca"])})
    assert res.returncode == 0, res.stderr
    assert "AT START []" in res.stdout
    if configured:
        assert "LATER ['http.client', 'ssl', 'urllib.request']" in res.stdout  # loaded by the session worker
        assert svc.kinds()[0] == "run"
    else:
        assert "LATER []" in res.stdout and svc.requests == []
