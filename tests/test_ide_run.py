"""The IDE link of a program run with `tessaly run` under a fake plug-in."""
from __future__ import annotations

import socket
import time

import pytest


# Runs until the engine's "ide" thread has ended, at most 20 seconds (read from threading's registry:
# threading.enumerate leaves the engine's threads out).
WAITS_FOR_LINK_THREAD = """\
    import threading, time
    print("started", flush=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and any(t.name == "tessaly-ide" for t in list(threading._active.values())):
        time.sleep(0.05)
    print("done", flush=True)
    """


def test_handshake_first_and_no_reconnect(project, plugin):
    project.write("app.py", WAITS_FOR_LINK_THREAD)
    prog = project.start("run", "app.py", env=plugin.env)
    plugin.wait_for_id("Handshake")
    assert plugin.lines[0] == '{"ID": "Handshake", "version": "1.5.1"}'
    plugin.drop()
    prog.wait_for("done")  # the link thread ends when the IDE closes the link
    assert prog.wait() == 0
    assert plugin.connections == 1


@pytest.mark.parametrize("port", [None, "0"])
def test_no_link_without_a_port(project, plugin, port):
    project.write("app.py", WAITS_FOR_LINK_THREAD)
    env = {**plugin.env}
    if port is None:
        del env["QZ_IDE_SERVERPORT"]
    else:
        env["QZ_IDE_SERVERPORT"] = port
    result = project.run("run", "app.py", env=env)
    assert result.returncode == 0 and "done" in result.stdout
    assert plugin.connections == 0 and "Could not connect" not in result.stderr


@pytest.mark.parametrize("version", ["1.5.0", "1.6.0", "1.5.1-beta", "1.5.1.0"])  # the last is no version
def test_wrong_plugin_version_ends_the_process(project, plugin, version):
    project.write("app.py", "import time\nprint('started', flush=True)\ntime.sleep(20)\n")
    result = project.run("run", "app.py", env={**plugin.env, "QZ_IDE_PLUGINVERSION": version})
    assert result.returncode == 1
    assert "Your plugin version is not compatible. 1.5.1 version is needed." in result.stderr
    assert "internal error" not in result.stderr and plugin.connections == 0


def test_build_metadata_is_no_other_version(project, plugin):
    project.write("app.py", WAITS_FOR_LINK_THREAD)
    prog = project.start("run", "app.py", env={**plugin.env, "QZ_IDE_PLUGINVERSION": "1.5.1+build.7"})
    plugin.wait_for_id("Handshake")
    plugin.drop()
    assert prog.wait() == 0


def test_unreachable_ide_gives_up_after_five_attempts(project):
    # A port nobody listens on: bound, never listened on, closed again.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    project.write("app.py", WAITS_FOR_LINK_THREAD)
    started = time.monotonic()
    result = project.run("run", "app.py", env={"QZ_IDE_SERVERPORT": str(port), "QZ_IDE_PLUGINVERSION": "1.5.1"})
    elapsed = time.monotonic() - started
    assert result.returncode == 0 and "done" in result.stdout
    assert "Could not connect to IDE after 5 tries." in result.stderr
    assert elapsed >= 5.0  # a one-second pause after each of the five failures


def test_an_ide_type_without_a_plugin_runs_on_without_the_link(project, plugin):
    project.write("app.py", WAITS_FOR_LINK_THREAD)
    result = project.run("run", "app.py", env={**plugin.env, "QZ_IDE_TYPE": "VsCode"})
    assert result.returncode == 0 and "done" in result.stdout
    assert 'There is no plugin for the IDE type "VsCode"' in result.stderr
    assert "internal error" not in result.stderr and "Traceback" not in result.stderr
    assert plugin.connections == 0
