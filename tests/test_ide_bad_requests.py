"""Malformed requests from the IDE plug-in (text that is no JSON object, no "ID", an "ID" of the
wrong type, fields missing or of the wrong type) are logged and dropped without an answer, as
failed commands are: the user sees nothing, the engine reports no fault of its own, and the link
goes on answering good requests."""
from __future__ import annotations

import time

import pytest


# The program shows every record of the engine's log that tells of a request it did not run.
PROGRAM = """\
import sys, time
from tessaly.vexil import logs
from tessaly.vexil._stdlib import logging as plog

class Shown(plog.Handler):
    def emit(self, record):
        text = record.getMessage()
        if "IDE command" in text or "cmd" in text:
            print("LOG", record.levelname, text, getattr(record, "data", None), flush=True)

logs.log_manager.logger.addHandler(Shown())
print("ready", flush=True)
time.sleep(600)
"""

# What is wrong, and the line the plug-in sends.
BAD_REQUESTS = [
    ("no JSON", b"{not json"),
    ("a list", b"[]"),
    ("a list holding a command", b'[{"ID": "UpdateOpenFiles", "files": []}]'),
    ("a number", b"5"),
    ("a text", b'"ReloadFile"'),
    ("null", b"null"),
    ("nesting deeper than the decoder goes", b"[" * 100_000),
    ("objects nested deeper than the decoder goes", b'{"ID": "UpdateOpenFiles", "files": ' + b'{"a": ' * 100_000),
    ("no ID", b"{}"),
    ("no ID, a command's fields", b'{"file": "a.py", "content": ""}'),
    ("ID a number", b'{"ID": 5}'),
    ("ID null", b'{"ID": null}'),
    ("ID a list", b'{"ID": ["ReloadFile"]}'),
    ("ID an object", b'{"ID": {"a": 1}}'),
    ("ID true", b'{"ID": true}'),
    ("ReloadFile without file", b'{"ID": "ReloadFile", "content": ""}'),
    ("ReloadFile without content", b'{"ID": "ReloadFile", "file": "a.py"}'),
    ("ReloadFile file a number", b'{"ID": "ReloadFile", "file": 5, "content": ""}'),
    ("ReloadFile file a list", b'{"ID": "ReloadFile", "file": ["a.py"], "content": ""}'),
    ("ReloadFile content a number", b'{"ID": "ReloadFile", "file": "a.py", "content": 5}'),
    ("ReloadFile content null", b'{"ID": "ReloadFile", "file": "a.py", "content": null}'),
    ("UpdateOpenFiles without files", b'{"ID": "UpdateOpenFiles"}'),
    ("UpdateOpenFiles files a text", b'{"ID": "UpdateOpenFiles", "files": "a.py"}'),
    ("UpdateOpenFiles files a number", b'{"ID": "UpdateOpenFiles", "files": 5}'),
    ("UpdateOpenFiles files of numbers", b'{"ID": "UpdateOpenFiles", "files": [1, 2]}'),
    ("QuickConfig without content", b'{"ID": "QuickConfig"}'),
    ("QuickConfig content a text", b'{"ID": "QuickConfig", "content": "x"}'),
    ("QuickConfig content a list", b'{"ID": "QuickConfig", "content": []}'),
    ("QuickConfig mode a number", b'{"ID": "QuickConfig", "content": {"error_handling_mode": 5}}'),
    ("QuickConfig memory a text", b'{"ID": "QuickConfig", "content": {"always_collect_memory": "yes"}}'),
    ("DropFrame without frame_id", b'{"ID": "DropFrame"}'),
    ("DropFrame frame_id a word", b'{"ID": "DropFrame", "frame_id": "abc"}'),
    ("DropFrame frame_id a list", b'{"ID": "DropFrame", "frame_id": []}'),
    ("RestartFrame frame_id an object", b'{"ID": "RestartFrame", "frame_id": {}}'),
    ("GetGlobalCompletion without file", b'{"ID": "GetGlobalCompletion", "mode": 0}'),
    ("GetGlobalCompletion without mode", b'{"ID": "GetGlobalCompletion", "file": "a.py"}'),
    ("GetGlobalCompletion mode a text", b'{"ID": "GetGlobalCompletion", "file": "a.py", "mode": "Attribute"}'),
    ("GetGlobalCompletion mode out of range", b'{"ID": "GetGlobalCompletion", "file": "a.py", "mode": 7}'),
    ("GetGlobalCompletion file a number", b'{"ID": "GetGlobalCompletion", "file": 5, "mode": 0}'),
    ("GetGlobalCompletion prompt a number", b'{"ID": "GetGlobalCompletion", "file": "a.py", "mode": 0, "prompt": 5}'),
    ("GetLocalCompletion without prompt_line", b'{"ID": "GetLocalCompletion", "file": "a.py", "mode": 0}'),
    ("GetLocalCompletion prompt_line a word",
     b'{"ID": "GetLocalCompletion", "file": "a.py", "mode": 0, "prompt_line": "x"}'),
    ("GetLocalCompletion frame_name a number",
     b'{"ID": "GetLocalCompletion", "file": "a.py", "mode": 0, "prompt_line": 1, "frame_name": 5}'),
    ("GetFrameCompletion without frame_id", b'{"ID": "GetFrameCompletion", "file": "a.py", "mode": 0}'),
    ("GetImportCompletion parent a number", b'{"ID": "GetImportCompletion", "parent": 5}'),
    ("GetFromImportCompletion without from_module", b'{"ID": "GetFromImportCompletion"}'),
    ("GetFromImportCompletion from_module a list", b'{"ID": "GetFromImportCompletion", "from_module": []}'),
]


def test_malformed_requests_are_logged_and_dropped(project, plugin):
    prog = start_logged(project, plugin)
    for count, (what, line) in enumerate(BAD_REQUESTS, 1):
        plugin.send_raw(line + b"\n")
        try:
            wait_until(lambda: len(log_lines(prog)) >= count)
        except AssertionError:
            raise AssertionError(f"{what}: no log record of the dropped request\n{prog.stdout}\n{prog.stderr}")
        assert log_lines(prog)[count - 1].startswith("LOG ERROR Malformed cmd"), (what, log_lines(prog)[count - 1])
    # The link still answers a good request, and answered none of the bad ones.
    plugin.send({"ID": "UpdateOpenFiles", "files": []})
    plugin.wait_for_id("UpdateOpenFiles")
    answered = [m["ID"] for m in plugin.messages if m["ID"] not in ("Handshake",) and "ID" in m]
    assert answered.count("UpdateOpenFiles") == 1
    assert not {"ReloadFile", "QuickConfig", "DropFrame", "RestartFrame"} & set(answered)
    assert not any(i.startswith("Get") for i in answered), answered
    assert prog.proc.poll() is None
    assert prog.stderr == "", prog.stderr


def start_logged(project, plugin):
    """The program that shows the engine's records of requests, started and linked to `plugin`."""
    project.write("app.py", PROGRAM)
    prog = project.start("run", "app.py", env=plugin.env)
    prog.wait_for("ready")
    plugin.wait_for_id("Handshake")
    return prog


def log_lines(prog) -> list[str]:
    return [line for line in prog.stdout.splitlines() if line.startswith("LOG ")]


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("not seen")


# Texts with no UTF-8 form (a lone surrogate, which JSON may escape) or long non-ASCII texts, in
# the places the engine shows or compares them: each request is logged or answered as its plain
# twin is, and none is an internal error of the engine. The line the plug-in sends, and the ID
# of the answer (none: no answer, the log tells of an unknown command).
ODD_TEXT_REQUESTS = [
    (b'{"ID": "\\ud800"}', None),
    (b'{"ID": "' + "\u00e9".encode() * 150 + b'"}', None),
    (b'{"ID": "Reload\\udcffFile", "file": "a.py", "content": ""}', None),
    (b'{"ID": "GetImportCompletion", "prompt": "\\ud800"}', "GetImportCompletion"),
    (b'{"ID": "GetGlobalCompletion", "file": "app.py", "mode": 0, "prompt": "_\\udcff"}', "GetGlobalCompletion"),
]


def test_texts_without_utf8_form_are_no_engine_fault(project, plugin):
    prog = start_logged(project, plugin)
    unknown = 0
    for line, answer in ODD_TEXT_REQUESTS:
        plugin.send_raw(line + b"\n")
        if answer is None:
            unknown += 1
            wait_until(lambda: sum("Unknown IDE command" in t for t in log_lines(prog)) >= unknown)
        else:
            (found,) = plugin.wait_for_id(answer)
            assert isinstance(found["suggestions"], list), found
    # The ID cut for the log is cut between characters.
    assert any(t.endswith('..." {}') for t in log_lines(prog)), log_lines(prog)
    plugin.send({"ID": "UpdateOpenFiles", "files": []})
    plugin.wait_for_id("UpdateOpenFiles")
    assert prog.stderr == "", prog.stderr
