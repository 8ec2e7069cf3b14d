"""The command base and the frame commands, built from received objects."""
from __future__ import annotations

import os
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from tessaly.vexil import ide
from tessaly.vexil.ide.commands import basic_commands
from tessaly.vexil.report_sanitizer import sanitizer
from tessaly.vexil.utils import platform_info


def make(cls, **data):
    return cls(core=SimpleNamespace(frame_contexts=None), ide=None, data={"ID": cls.ID, **data})


@pytest.mark.parametrize("given, expected", [(123, 123), ("123", 123), (" -4 ", -4), (123.9, 123), (True, 1)])
def test_frame_id_conversion(given, expected):
    assert make(ide.DropFrameCommand, frame_id=given).frame_id == expected


@pytest.mark.parametrize("data, error", [({}, KeyError), ({"frame_id": "x"}, ValueError),
                                         ({"frame_id": None}, TypeError)])
def test_frame_command_needs_a_frame_id(data, error):
    with pytest.raises(error):
        make(ide.RestartFrameCommand, **data)


def test_file_commands_and_logs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cmd = make(ide.ReloadFileCommand, file="a/b.py", content="secret text", other=1)
    assert cmd.file == tmp_path / "a" / "b.py"
    assert make(ide.ReloadFileCommand, file="/x/../y.py", content="").file == Path("/x/../y.py")
    assert make(ide.ReloadFileCommand, file="", content="").file == tmp_path
    log = cmd.log_payload()
    assert log == {"ID": "ReloadFile", "file": sanitizer.sanitize_path("a/b.py"), "other": 1}
    assert cmd.data["content"] == "secret text"
    with pytest.raises(KeyError):
        make(ide.ReloadFileCommand, file="a.py")
    quick = make(ide.QuickConfigCommand, content={"a": 1})
    copied = quick.log_payload()
    copied["x"] = 1
    assert "x" not in quick.data
    files = make(ide.UpdateOpenFilesCommand, files=["/p/a.py", "/p/a.py"])
    assert files.log_payload() == {"files": [sanitizer.sanitize_path("/p/a.py")] * 2}


def test_restart_commands_fail(tmp_path):
    for cls in (ide.RestartFrameCommand, ide.RestartFunctionFramesCommand):
        with pytest.raises(NotImplementedError):
            make(cls, frame_id=1).execute()


def test_find_frame():
    here = sys._getframe()
    assert make(ide.DropFrameCommand, frame_id=id(here)).find_frame() is here
    assert make(ide.DropFrameCommand, frame_id=1).find_frame() is None


class Frame:
    """A reloadable frame as the frame manager gives it; `caller` is the next one outward."""

    def __init__(self, frame_id, caller=None, dropped=None):
        self.frame_id, self.caller, self.dropped = frame_id, caller, dropped

    def back_frames(self):
        f = self
        while f is not None:
            yield f
            f = f.caller

    def drop(self, suppress_suspend):
        self.dropped.append((self.frame_id, suppress_suspend))


def planner_with(chain_ids, dropped):
    frame = None
    for fid in reversed(chain_ids):
        frame = Frame(fid, frame, dropped)
    manager = SimpleNamespace(thread_frames=lambda: {"thread": frame})
    return SimpleNamespace(frame_manager=manager)


@pytest.mark.parametrize("named, drops", [(1, [(1, False)]), (3, [(1, True), (2, True), (3, False)])])
def test_drop_frame(named, drops):
    dropped = []
    cmd = make(ide.DropFrameCommand, frame_id=named)
    cmd.core.frame_contexts = planner_with([1, 2, 3, 4], dropped)
    assert cmd.execute().to_dict() == {"ID": "Return"}
    assert dropped == drops


def test_drop_frame_failures(monkeypatch):
    with pytest.raises(AssertionError):
        make(ide.DropFrameCommand, frame_id=1).execute()
    dropped = []
    cmd = make(ide.DropFrameCommand, frame_id=9)
    cmd.core.frame_contexts = planner_with([1, 2], dropped)
    with pytest.raises(RuntimeError, match="^Frame 9 not found$"):
        cmd.execute()
    assert dropped == []

    sent = []
    monkeypatch.setattr(platform_info, "is_py310_or_later", False, raising=False)
    old = make(ide.DropFrameCommand, frame_id=1)
    old.core.frame_contexts = planner_with([1], dropped)
    old.ide = SimpleNamespace(send_event=sent.append)
    assert old.execute().to_dict() == {"ID": "Return"} and dropped == []
    assert sent[0].to_dict() == {"ID": "ShowDialog", "title": "Python version is too low",
                                 "message": "Dropping frames is only supported for Python versions >= 3.10"}


def test_registered_commands():
    assert sorted(ide.IdeConnection.commands) == sorted([
        "QuickConfig", "RestartFrame", "RestartFunctionFrames", "DropFrame", "ReloadFile", "UpdateOpenFiles",
        "GetGlobalCompletion", "GetLocalCompletion", "GetFrameCompletion", "GetImportCompletion",
        "GetFromImportCompletion"])
    assert basic_commands.__all__ == ["QuickConfigCommand", "RestartFrameCommand", "RestartFunctionFramesCommand",
                                      "DropFrameCommand", "ReloadFileCommand", "UpdateOpenFilesCommand"]
