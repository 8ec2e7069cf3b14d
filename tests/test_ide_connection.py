"""The IDE connection against a fake plug-in on 127.0.0.1: framing, commands and their answers,
refused and failing commands, a peer that goes away."""
from __future__ import annotations

import json
import os
import socket
import subprocess
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import run_python
from tessaly.lib.environ import env
from tessaly.vexil import ide
from tessaly.vexil.core.watcher import FileWatcher, WatcherCallbacks
from tessaly.vexil.path_map import path_map
from tessaly.vexil.report_sanitizer import sanitizer


class Hub:
    def __init__(self):
        self.values = []

    def notify(self, values):
        self.values.append(values)


class Reactions:
    """The Core's four reactions to a change, keeping the paths of the Python files modified."""

    def __init__(self):
        self.modified = []

    def callbacks(self):
        def ignore(path):
            pass
        return WatcherCallbacks(self.modified.append, ignore, ignore, ignore)


def until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def texts(records):
    return [r.getMessage() for r in records]


@pytest.fixture
def link(plugin, tmp_path, monkeypatch):
    """A started connection to the fake plug-in, for a Core that offers what the commands reach."""
    monkeypatch.setattr(env.ide, "plugin_version", "1.5.1")
    monkeypatch.setattr(env.ide, "type", "")
    monkeypatch.setattr(env, "active_files", "")
    watched = tmp_path / "project"
    watched.mkdir()
    for name, value in {"watch_cwd": False, "tessalypath": str(watched), "tessalyignore": "",
                        "extra_watched_files": ""}.items():
        monkeypatch.setattr(env, name, value)
    reactions = Reactions()
    core = SimpleNamespace(quick_config=Hub(), debugger=None, frame_contexts=None, source_registry=None,
                           module_registry=SimpleNamespace(modules={}), project=watched, reactions=reactions)
    core.file_watcher = FileWatcher(core=core, callbacks=reactions.callbacks())
    conn = ide.IdeConnection(core=core, port=plugin.port)
    conn.start()
    plugin.wait_for_id("Handshake")
    yield conn
    conn.close()


class Ended(Exception):
    pass


@pytest.fixture
def exits(monkeypatch):
    """The statuses the process would have ended with; the end itself raises Ended."""
    codes = []

    def end(code):
        codes.append(code)
        raise Ended

    monkeypatch.setattr(os, "_exit", end)
    return codes


@pytest.mark.parametrize("given, compatible", [
    ("1.5.1", True),
    ("1.5.1+build.7", True),       # the build part takes no part
    ("1.5.1+0-a.01", True),        # build identifiers may hold dashes and leading zeros
    ("1.5.0", False),
    ("1.6.0", False),
    ("1.5.1-beta", False),
    ("1.5.1-0", False),
    # Texts that are no semantic version: as incompatible as a wrong one.
    ("", False),
    ("1.5", False),
    ("1.5.1.0", False),
    ("01.5.1", False),
    ("1.05.1", False),
    ("1.5.01", False),
    ("v1.5.1", False),
    (" 1.5.1", False),
    ("1.5.1 ", False),
    ("1.5.-1", False),
    ("1..5.1", False),
    ("1.5.1-", False),
    ("1.5.1+", False),
    ("1.5.1-01", False),           # a numeric pre-release part has no leading zero
    ("1.5.1-be_ta", False),
    ("1.5.1+build..7", False),
    ("99999999999999999999.5.1", False),
])
def test_plugin_version_is_read_as_a_semantic_version(monkeypatch, capfd, exits, given, compatible):
    monkeypatch.setattr(env.ide, "type", "PyCharm")
    monkeypatch.setattr(env.ide, "plugin_version", given)
    conn = ide.IdeConnection(core=SimpleNamespace(debugger=None), port=1)
    if compatible:
        assert conn.check_plugin_version() is True
        assert exits == []
        return
    with pytest.raises(Ended):
        conn.check_plugin_version()
    assert exits == [1]
    assert "Your plugin version is not compatible. 1.5.1 version is needed." in capfd.readouterr().err


@pytest.mark.parametrize("ide_type", ["VsCode", "Emacs"])
def test_an_ide_type_without_a_required_version_gets_no_link(monkeypatch, capfd, exits, captured, ide_type):
    monkeypatch.setattr(env.ide, "type", ide_type)
    monkeypatch.setattr(env.ide, "plugin_version", "1.5.1")
    conn = ide.IdeConnection(core=SimpleNamespace(debugger=None), port=1)
    assert conn.check_plugin_version() is False
    assert exits == [] and not [r for r in captured if r.levelname == "ERROR" and r.exc_info]
    assert f'There is no plugin for the IDE type "{ide_type}"' in capfd.readouterr().err


def test_handshake_is_the_first_line(link, plugin):
    assert plugin.messages[0] == {"ID": "Handshake", "version": "1.5.1"}
    assert link.is_connected


def test_commands_are_answered_under_their_own_id(link, plugin, captured):
    content = {"error_handling_mode": "Always", "profiler": "off", "frame_scope": "x", "cumulate_type": "y",
               "always_collect_memory": False, "extra": 1}
    # Several commands in one piece, each answered.
    plugin.send_raw(b"".join(json.dumps(c).encode() + b"\n" for c in [
        {"ID": "QuickConfig", "content": content},
        {"ID": "UpdateOpenFiles", "files": ["/p/a.py", "/p/b.py", "/p/a.py"]},
        {"ID": "UpdateOpenFiles", "files": ["/p/c.py"]}]))
    plugin.wait_for(lambda ms: len(ms) >= 4, what="three answers")
    assert sorted(plugin.ids()[1:]) == ["QuickConfig", "UpdateOpenFiles", "UpdateOpenFiles"]
    assert all(list(m) == ["ID"] for m in plugin.messages[1:])
    assert link.core.quick_config.values == [content]
    # The later of the two lists of open files is the one in force.
    assert until(lambda: link.active_files == {"/p/c.py"})
    shown = [r for r in captured if r.getMessage() == 'Received cmd "UpdateOpenFiles"']
    assert shown and all("/p/" not in json.dumps(r.data) for r in shown)


class Paused:
    """Stands in for what a state-setting command hands its value to, in the order it hands
    them: the value of the first line takes a while, so the second line's command runs first
    unless it waits for its turn."""

    def __init__(self):
        self.got = []

    def take(self, value, result=None):
        if value == 1:
            time.sleep(0.6)
        self.got.append(value)
        return result


# Each command that sets the engine's state, as two lines sent back to back, and where the value
# lands: its state ends as the second line left it.
ORDERED = {
    "QuickConfig": (lambda n: {"content": {"n": n}},
                    lambda link, paused: setattr(link.core, "quick_config",
                                                 SimpleNamespace(notify=lambda c: paused.take(c["n"])))),
    "UpdateOpenFiles": (lambda n: {"files": [f"/p/{n}.py"]},
                        lambda link, paused: setattr(link, "set_active_files",
                                                     lambda files: paused.take(int(Path(*files).stem)))),
    "ReloadFile": (lambda n: {"file": "/p/mod.py", "content": str(n)},
                   lambda link, paused: setattr(link.core, "file_watcher",
                                                SimpleNamespace(reload_sent_file=lambda f, c: paused.take(int(c), True)))),
}


@pytest.mark.parametrize("ident", list(ORDERED))
def test_commands_that_set_state_take_effect_in_arrival_order(link, plugin, ident):
    fields, attach = ORDERED[ident]
    paused = Paused()
    attach(link, paused)
    # A line that is no command, before them, holds up neither.
    plugin.send_raw(b"not json\n" + b"".join(json.dumps({"ID": ident, **fields(n)}).encode() + b"\n" for n in (1, 2)))
    plugin.wait_for_id(ident, count=2)
    assert paused.got == [1, 2]


def test_a_burst_of_state_setting_lines_takes_effect_in_order(link, plugin):
    # Thousands of lines at once, each on its own thread, two IDs interleaved: each ID's values
    # land in arrival order, and no line misses its turn (a waiting line is woken alone, when
    # the line before it of its ID is done).
    got = {"QuickConfig": [], "UpdateOpenFiles": []}
    link.core.quick_config = SimpleNamespace(notify=lambda c: got["QuickConfig"].append(c["n"]))
    link.set_active_files = lambda files: got["UpdateOpenFiles"].append(int(Path(*files).stem))
    count = 1500
    lines = []
    for n in range(count):
        lines.append({"ID": "QuickConfig", "content": {"n": n}})
        lines.append({"ID": "UpdateOpenFiles", "files": [f"/p/{n}.py"]})
    plugin.send_raw(b"".join(json.dumps(line).encode() + b"\n" for line in lines))
    plugin.wait_for(lambda ms: len(ms) >= 1 + 2 * count, timeout=120, what="every answer")
    assert got == {"QuickConfig": list(range(count)), "UpdateOpenFiles": list(range(count))}


def test_a_burst_of_lines_to_a_running_program_is_answered_in_seconds(project, plugin):
    # In a program whose log handler prints every command it receives, each command takes a
    # while, and thousands of lines wait at once: a turn's change woke every one of them, and
    # the burst took many minutes. The wait is generous; a stall does not end within it.
    from test_ide_bad_requests import start_logged
    prog = start_logged(project, plugin)
    count = 4000
    plugin.send_raw(b"".join(json.dumps({"ID": "UpdateOpenFiles", "files": [f"f{n}.py"]}).encode() + b"\n"
                             for n in range(count)))
    plugin.wait_for_id("UpdateOpenFiles", count=count, timeout=60)
    assert prog.proc.poll() is None and prog.stderr == "", prog.stderr


def test_other_commands_do_not_wait_for_a_state_setting_one(link, plugin):
    paused = Paused()
    ORDERED["QuickConfig"][1](link, paused)
    plugin.send({"ID": "QuickConfig", "content": {"n": 1}})
    time.sleep(0.1)
    plugin.send({"ID": "UpdateOpenFiles", "files": ["/p/a.py"]})
    plugin.wait_for_id("QuickConfig")
    # The open files were answered while the quick configuration was still paused.
    assert plugin.ids() == ["Handshake", "UpdateOpenFiles", "QuickConfig"]
    assert link.active_files == {"/p/a.py"}


ACCENTED = '{"ID": "UpdateOpenFiles", "files": ["/x/\u00e9t\u00e9.py"]}\n'.encode()


@pytest.mark.parametrize("pieces", [
    # a line split across reads
    [b'{"ID": "UpdateOpen', b'Files", "files": ["/x/a.py"]}\n'],
    # a UTF-8 character split across reads
    [ACCENTED[:ACCENTED.index(b"\xc3") + 1], ACCENTED[ACCENTED.index(b"\xc3") + 1:]],
    # the end of one line and the start of the next in one read
    [b'{"ID": "UpdateOpenFiles", "files": []}\n{"ID": "Quick', b'Config", "content": {}}\n'],
])
def test_framing(link, plugin, pieces, captured):
    for piece in pieces:
        plugin.send_raw(piece)
        time.sleep(0.1)
    expected = sum(p.count(b"\n") for p in pieces)
    plugin.wait_for(lambda ms: len(ms) >= 1 + expected, what="the answers")
    assert "Malformed cmd" not in texts(captured)
    if b"\xc3" in b"".join(pieces):
        assert link.active_files == {"/x/\u00e9t\u00e9.py"}


def test_failing_commands_answer_nothing_and_are_logged(link, plugin, captured):
    long_id = "Nope" + "x" * 200
    for line in [b"not json\n", b'{"ID": "Nope"}\n', json.dumps({"ID": long_id}).encode() + b"\n", b'{"ID": 7}\n',
                 b'{"ID": "DropFrame", "frame_id": 5}\n',
                 b'{"ID": "RestartFrame", "frame_id": 5}\n', b'{"ID": "DropFrame"}\n', b"\xff\xfe\n",
                 b'{"ID": "UpdateOpenFiles", "files": ["/ok.py"]}\n']:
        plugin.send_raw(line)
    plugin.wait_for_id("UpdateOpenFiles")
    time.sleep(0.3)
    assert plugin.ids() == ["Handshake", "UpdateOpenFiles"]
    logged = texts(captured)
    # No JSON, no UTF-8, an "ID" that is no text, a frame command without its frame: malformed.
    assert logged.count("Malformed cmd") == 4
    # The received ID is the sender's text: shortened, then sanitized like the other names.
    unknown = sorted(t for t in logged if t.startswith("Unknown IDE command "))
    assert unknown == sorted(f'Unknown IDE command "{shown}"' for shown in [
        sanitizer.sanitize_name("Nope"), sanitizer.sanitize_name(long_id[:100]) + "..."])
    assert not any("Nope" in t for t in logged)
    # Well-formed commands that fail as they run (no such frame, not implemented).
    assert until(lambda: texts(captured).count("Reloader Error") >= 2)
    malformed = [r for r in captured if r.getMessage() == "Malformed cmd"]
    assert all("not json" not in json.dumps(r.data) for r in malformed)
    assert link.is_connected


def test_a_gone_peer_ends_the_link(link, plugin, captured):
    plugin.drop()
    assert until(lambda: not link.is_connected)
    started = time.monotonic()
    for _ in range(50):
        link.send_event(ide.ClearErrorsEvent("/a.py"))
    assert time.monotonic() - started < 1.0
    link.wait_until_connected()  # returns: the link is over
    time.sleep(1.5)
    assert plugin.connections == 1  # no reconnection


def test_a_peer_that_takes_a_long_line_slowly_ends_the_link(monkeypatch, captured):
    # The peer reads a little at a time, never waiting long enough between reads for one
    # send() to time out: a line that needs minutes at that pace must fail within the send's
    # time, not hold the sender (a user thread, maybe) until it has gone out.
    monkeypatch.setattr(env.ide, "plugin_version", "1.5.1")
    monkeypatch.setattr(env.ide, "type", "")
    monkeypatch.setattr(env, "active_files", "")
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    conn = ide.IdeConnection(core=SimpleNamespace(debugger=None), port=server.getsockname()[1])
    conn.start()
    peer, _ = server.accept()

    def trickle():
        try:
            while peer.recv(4096):
                time.sleep(0.05)
        except OSError:
            pass  # the test closed its end

    threading.Thread(target=trickle, daemon=True).start()
    conn.wait_until_connected()
    sender = threading.Thread(target=conn.send_event, args=(ide.ShowDialogEvent("title", "x" * 30_000_000),),
                              daemon=True)
    sender.start()
    sender.join(60)
    try:
        assert not sender.is_alive(), "the send still runs after a minute"
        assert not conn.is_connected
        assert "Error when sending event ShowDialog" in texts(captured)
    finally:
        peer.close()
        server.close()


def test_the_first_events_of_two_threads_at_once():
    # A fresh interpreter, where the first line written imports json: the handshake on the
    # "ide" thread and an event of the main thread, sent the moment the link is up.
    code = """
        import socket, sys
        from types import SimpleNamespace
        from tessaly.lib.environ import env
        from tessaly.vexil import ide
        env.ide.plugin_version, env.ide.type, env.active_files = "1.5.1", "", ""
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        conn = ide.IdeConnection(core=SimpleNamespace(debugger=None), port=server.getsockname()[1])
        conn.start()
        peer, _ = server.accept()
        while not conn.is_connected:
            pass
        for _ in range(20):
            conn.send_event(ide.ClearErrorsEvent("/a.py"))
        conn.close()
        received = b""
        while piece := peer.recv(65536):
            received += piece
        print(sorted(line.split(b'"')[3].decode() for line in received.splitlines()).count("ClearErrors"))
        """
    try:
        result = run_python(code, timeout=30)
    except subprocess.TimeoutExpired:
        raise AssertionError("the two threads' first events hung the program") from None
    assert (result.returncode, result.stdout.strip(), result.stderr) == (0, "20", "")


def test_events_before_and_after_a_link(plugin, monkeypatch, captured):
    monkeypatch.setattr(env, "active_files", "")
    unlinked = ide.IdeConnection(core=SimpleNamespace(debugger=None), port=None)
    unlinked.start()
    unlinked.thread.join(5)
    assert not unlinked.thread.is_alive() and not unlinked.is_connected
    unlinked.send_event(ide.ClearErrorsEvent("/a.py"))  # dropped without error
    unlinked.wait_until_connected()  # returns: it never connects
    assert "Connecting to IDE" not in texts(captured)


@pytest.mark.parametrize("probe, level, takes", [
    (SimpleNamespace(), 20, False),                                   # nothing would hear of an event
    (SimpleNamespace(record_ide_message=print), 20, True),            # a probe that cannot say keeps all
    (SimpleNamespace(record_ide_message=print, records_ide_messages=lambda: False), 20, False),
    (SimpleNamespace(record_ide_message=print, records_ide_messages=lambda: True), 20, True),
    (SimpleNamespace(), 10, True),                                    # the debug log tells of the drop
])
def test_an_unlinked_connection_takes_events_only_when_something_hears_of_them(monkeypatch, probe, level, takes):
    from tessaly.vexil import logs, testing
    monkeypatch.setattr(testing, "test_probe", probe)
    monkeypatch.setattr(logs.log_manager, "level", level)
    unlinked = ide.IdeConnection(core=SimpleNamespace(debugger=None), port=None)
    assert unlinked.takes_events() is takes


def write_loaded(link, name="mod.py", text="x = 1\n"):
    path = link.core.project / name
    path.write_text(text)
    link.core.module_registry.modules[path] = SimpleNamespace(is_stale=True)
    return path


def test_reload_file_takes_the_text_from_the_ide(link, plugin, captured):
    path = write_loaded(link)
    plugin.send({"ID": "ReloadFile", "file": str(path), "content": "x = 2  # secret text\n", "extra": "kept"})
    plugin.wait_for_id("ReloadFile")
    assert plugin.messages[-1] == {"ID": "ReloadFile"}
    assert until(lambda: link.core.reactions.modified == [path])
    assert path_map.get(path) == "x = 2  # secret text\n"
    record = next(r for r in captured if r.getMessage() == 'Received cmd "ReloadFile"')
    assert set(record.data["payload"]) == {"ID", "file", "extra"} and str(path) not in json.dumps(record.data)


def test_reload_file_refuses_what_is_not_a_watched_loaded_file(link, plugin, tmp_path, captured):
    folder = link.core.project
    loaded = write_loaded(link)
    outside = tmp_path / "outside.py"
    outside.write_text("y = 1\n")
    (folder / "link.py").symlink_to(outside)
    link.core.module_registry.modules[folder / "link.py"] = SimpleNamespace(is_stale=True)
    link.core.module_registry.modules[outside] = SimpleNamespace(is_stale=True)
    not_loaded = folder / "other.py"
    not_loaded.write_text("z = 1\n")
    requests = [str(folder / "sub" / ".." / "mod.py"), str(outside), str(folder / "link.py"), str(not_loaded)]
    for file in requests:
        plugin.send({"ID": "ReloadFile", "file": file, "content": "evil()\n"})
    refused = lambda: [r for r in captured if r.getMessage() == "Refused to reload a file for the IDE"]
    assert until(lambda: len(refused()) == 4)
    assert sorted(r.data["reason"] for r in refused()) == [
        "the file is not loaded", "the file is outside the watched paths", "the path is not normalised",
        "the path leads out of the watched folders"]
    assert {r.data["file"] for r in refused()} == {sanitizer.sanitize_path(f) for f in requests}
    assert not any("evil" in json.dumps(getattr(r, "data", None), default=str) for r in captured)
    assert plugin.ids() == ["Handshake"] and link.core.reactions.modified == []
    assert path_map.get(loaded) == "x = 1\n" and path_map.get(outside) == "y = 1\n"


def test_reload_file_without_a_file_watcher_is_refused(link, plugin, captured):
    path = write_loaded(link)
    link.core.file_watcher = None
    plugin.send({"ID": "ReloadFile", "file": str(path), "content": "x = 2\n"})
    assert until(lambda: "Refused to reload a file for the IDE" in texts(captured))
    assert path_map.get(path) == "x = 1\n" and plugin.ids() == ["Handshake"]


class Debugger:
    enabled = True

    def __init__(self):
        self.added, self.removed = [], []

    def add_breakpoints(self, record):
        self.added.append(record)

    def remove_breakpoint(self, record):
        self.removed.append(record)


class BreakpointRecord:
    def __init__(self, file, line):
        self.file, self.line = file, line


def test_active_files(tmp_path, monkeypatch, captured):
    a, b = tmp_path / "a.py", tmp_path / "b.py"
    a.write_text("")
    b.write_text("")
    monkeypatch.setattr(env, "active_files", f"{a}::{b}:")
    debugger = Debugger()
    conn = ide.IdeConnection(core=SimpleNamespace(debugger=debugger), port=0)
    assert conn.active_files == {str(a), str(b), ""}
    assert conn.is_file_active(str(a)) and not conn.is_file_active(str(a) + "/")
    debugger.added.clear()
    before = len(captured)
    conn.set_active_files({str(a), str(b), ""})
    assert len(captured) == before and debugger.added == []
    conn.set_active_files({str(a)})
    assert [r.file for r in debugger.added] == [str(a)] and {r.file for r in debugger.removed} == {str(b), ""}
    assert all(r.line == -1 for r in debugger.added + debugger.removed)
    conn.set_active_files({str(b)}, add_breakpoints=False)
    assert len(debugger.added) == 1
    shown = [r.getMessage() for r in captured if r.getMessage().startswith("Active files: ")]
    assert shown and all(str(tmp_path) not in s for s in shown)
