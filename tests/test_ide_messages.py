"""Wire and log forms of the IDE link's messages and events."""
from __future__ import annotations

import json
import math
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

import pytest

from tessaly.vexil import ide
from tessaly.vexil.ide import messages
from tessaly.vexil.ide.events import event_base, event_classes
from tessaly.vexil.report_sanitizer import sanitizer


@dataclass
class Payloaded(messages.IdeMessage):
    ID = "X"
    data: dict = field(default_factory=dict)

    def payload(self):
        return dict(self.data)


@pytest.mark.parametrize("payload, wire", [
    ({"a": 1, "b": [1, 2]}, '{"ID": "X", "a": 1, "b": [1, 2]}'),
    ({}, '{"ID": "X"}'),
    ({"ID": "Y", "a": 1}, '{"ID": "Y", "a": 1}'),
    ({"p": Path("/a/b.py"), "s": {1}, "t": (1, 2)}, '{"ID": "X", "p": "/a/b.py", "s": "{1}", "t": [1, 2]}'),
    ({"e": "é\U0001F600\n"}, '{"ID": "X", "e": "\\u00e9\\ud83d\\ude00\\n"}'),
    ({"n": math.nan, 1: 2, None: 3}, '{"ID": "X", "n": NaN, "1": 2, "null": 3}'),
])
def test_wire_text_of_a_message(payload, wire):
    message = Payloaded(payload)
    text = message.to_json(message.to_dict())
    assert text == wire
    assert text.isascii() and "\n" not in text


def test_wire_text_failures_and_defaults():
    message = Payloaded({(1, 2): 1})
    with pytest.raises(TypeError):
        message.to_json(message.to_dict())
    assert Payloaded.log_full is True and Payloaded().log_payload() == {}

    @dataclass
    class NoPayload(messages.IdeMessage):
        ID = "Z"

    with pytest.raises(NotImplementedError):
        NoPayload().to_dict()
    # A changed dictionary is what goes on the wire.
    d = Payloaded({"a": 1}).to_dict()
    d["ID"] = "Other"
    assert Payloaded().to_json(d) == '{"ID": "Other", "a": 1}'


# ---------------------------------------------------------------------------------------------
# Event kinds

@dataclass
class PathX(event_base.PathEvent):
    ID = "X"


@dataclass
class PathMore(event_base.PathEvent):
    ID = "X"

    def payload(self):
        p = super().payload()
        p["n"] = 3
        return p


@dataclass
class ThreadX(event_base.ThreadEvent):
    ID = "X"


@dataclass
class FrameX(event_base.FrameEvent):
    ID = "X"


def fake_frame(**extra):
    base = dict(path="/w/app.py", frame_id=1234, fullname="app.work", thread=threading.current_thread())
    base.update(extra)
    return SimpleNamespace(**base)


def test_event_kinds_wire_and_log_fields():
    @dataclass
    class PlainX(event_base.PlainEvent):
        ID = "X"

    plain = PlainX()
    assert plain.to_json(plain.to_dict()) == '{"ID": "X"}' and plain.log_payload() == {}

    path = PathX("/home/me/secret.py")
    assert path.to_json(path.to_dict()) == '{"ID": "X", "path": "/home/me/secret.py"}'
    assert path.log_payload() == {"path": sanitizer.sanitize_path("/home/me/secret.py")}
    assert "secret" not in json.dumps(path.log_payload())
    assert PathMore("/a.py").log_payload() == {"path": sanitizer.sanitize_path("/a.py"), "n": 3}

    frame = FrameX(fake_frame())
    assert list(frame.to_dict()) == ["ID", "frame_id", "fullname", "path"]
    assert frame.to_dict()["path"] == "/w/app.py" and frame.to_dict()["frame_id"] == 1234
    assert frame.log_payload() == {"frame_id": 1234, "fullname": sanitizer.sanitize_dotted_name("app.work"),
                                   "path": sanitizer.sanitize_path("/w/app.py")}

    # Two builds are two dictionaries.
    a, b = path.to_dict(), path.to_dict()
    assert a == b and a is not b


def test_thread_event_ids():
    t = threading.Thread(target=lambda: None)
    t.start()
    t.join()
    t.__pydevd_id__ = "pid_1"
    ev = ThreadX(t)
    assert ev.to_dict()["thread_id"] == "pid_1" and ev.log_payload() == {"thread_id": t.ident}

    plain_thread = threading.current_thread()
    started = time.monotonic()
    wire = ThreadX(plain_thread).to_dict()
    assert wire["thread_id"] == plain_thread.ident
    assert time.monotonic() - started >= 0.05  # it waited for a debugger id that never came


# ---------------------------------------------------------------------------------------------
# Concrete events

class Symbol:
    def __init__(self, name):
        self.name = name

    def fullname(self):
        return self.name


def action(kind_cls, name, obj, lines, blink=True):
    a = kind_cls()
    a.name, a.symbol, a.start_line, a.end_line, a.blink = name, Symbol(obj), lines[0], lines[1], blink
    return a


class FunctionSymbol:
    class Move:
        pass


class Update:
    pass


class MoveSubclass(FunctionSymbol.Move):
    pass


def test_module_update_event():
    actions = [action(Update, "Update", "app.f", (3, 5)), action(FunctionSymbol.Move, "Move", "app.g", (7, 9)),
               action(MoveSubclass, "Move", "app.h", (1, 2)), action(Update, "Add", "app.k", (10, 11), blink=False)]
    ev = ide.ModuleUpdateEvent("/w/app.py", actions=actions)
    wire = ev.to_dict()
    assert list(wire) == ["ID", "actions", "path"]
    assert wire["actions"] == [
        {"name": "Update", "obj": "app.f", "line_start": 3, "line_end": 5, "blink": True},
        {"name": "Add", "obj": "app.k", "line_start": 10, "line_end": 11, "blink": False}]
    assert [list(a) for a in wire["actions"]][0] == ["name", "obj", "line_start", "line_end", "blink"]
    log = ev.log_payload()
    assert log["path"] == sanitizer.sanitize_path("/w/app.py")
    assert [a["obj"] for a in log["actions"]] == [sanitizer.sanitize_dotted_name("app.f"),
                                                  sanitizer.sanitize_dotted_name("app.k")]
    assert ide.ModuleUpdateEvent("/a.py", actions=[actions[1]]).to_dict()["actions"] == []
    # A module symbol names itself by a text; a symbol without a name of its own by its source symbol.
    by_text, by_source = action(Update, "Update", "x", (1, 1)), action(Update, "Update", "x", (1, 1))
    by_text.symbol = SimpleNamespace(fullname="app")
    by_source.symbol = SimpleNamespace(symbol=SimpleNamespace(fullname="app.inner"))
    wire = ide.ModuleUpdateEvent("/a.py", actions=[by_text, by_source]).to_dict()
    assert [a["obj"] for a in wire["actions"]] == ["app", "app.inner"]


def user_error(path="/w/app.py", line=4, message="ValueError: card 4111 1111 is bad"):
    return SimpleNamespace(path=path, line=line, message=message, exception=ValueError("card 4111 1111 is bad"))


def test_error_events():
    err = user_error()
    ev = ide.UserErrorEvent(exception=err)
    assert ev.to_json(ev.to_dict()) == ('{"ID": "UserError", "line": 4, "msg": "ValueError: card 4111 1111 is bad", '
                                        '"path": "/w/app.py"}')
    log = ev.log_payload()
    assert log["path"] == sanitizer.sanitize_path("/w/app.py") and log["line"] == 4
    assert "4111" not in json.dumps(log)  # the user's text stays out of the log

    t = threading.Thread(target=lambda: None)
    t.start()
    t.join()
    t.__pydevd_id__ = "pid_7"
    te = ide.ThreadErrorEvent(exception=err, frame=fake_frame(thread=t, frame_id=99))
    assert te.thread is t and te.path == "/w/app.py"
    wire = te.to_dict()
    assert list(wire) == ["ID", "frame_id", "line", "msg", "path", "thread_id"]
    assert wire["thread_id"] == "pid_7" and wire["frame_id"] == 99
    log = te.log_payload()
    assert list(log) == ["frame_id", "line", "msg", "path", "thread_id"]
    assert log["thread_id"] == t.ident and log["path"] == sanitizer.sanitize_path("/w/app.py")

    clear = ide.ClearThreadErrorEvent(t)
    assert clear.to_dict() == {"ID": "ClearThreadError", "thread_id": "pid_7"}


class FrameManager:
    """Threads and frames as the frame manager gives them."""

    def __init__(self, tops, known=(), stale=(), finished=()):
        self.tops, self.known, self.stale, self.finished = tops, dict(known), set(stale), set(finished)

    def thread_frames(self):
        return self.tops

    def frame_by_id(self, f):
        return self.known.get(id(f))

    def is_finished(self, f):
        return id(f) in self.finished


def test_stack_update_event_sends_changes_only(monkeypatch):
    import sys
    monkeypatch.setattr(event_classes.StackUpdateEvent, "last_sent", {})
    here = sys._getframe()
    known = SimpleNamespace(py_frame=here, fullname="tests.known", is_stale=lambda: False, mode=None)
    t = threading.current_thread()
    manager = FrameManager({t: SimpleNamespace(py_frame=here)}, known={id(here): known})
    first = ide.StackUpdateEvent(manager).to_dict()
    entries = first["content"][t.ident]
    assert entries[0] == {"frame_id": id(here), "path": str(Path(here.f_code.co_filename).absolute()),
                          "fullname": "tests.known", "reloadable": True}
    assert all(e["reloadable"] is False for e in entries[1:])
    assert ide.StackUpdateEvent(manager).to_dict() is None
    assert ide.StackUpdateEvent(manager).log_payload() == {"entries": 1}
    # A frame that a restart or drop has sent into its reload handler (its mode set), and a
    # finished frame, are left out, while the frames around them stay.
    known.mode = "Restart"
    waiting = ide.StackUpdateEvent(manager).to_dict()
    assert [e["frame_id"] for e in waiting["content"][t.ident]] == [e["frame_id"] for e in entries[1:]]
    known.mode = None
    monkeypatch.setattr(event_classes.StackUpdateEvent, "last_sent", {})
    manager.finished.add(id(here))
    changed = ide.StackUpdateEvent(manager).to_dict()
    assert [e["frame_id"] for e in changed["content"][t.ident]] == [e["frame_id"] for e in entries[1:]]
    empty = FrameManager({})
    assert ide.StackUpdateEvent(empty).to_dict() == {"ID": "StackUpdate", "content": {}}
    assert ide.StackUpdateEvent(empty).to_dict() is None


@pytest.mark.parametrize("standing, errored, error_line, line_end", [
    (12, False, None, 12), (25, False, None, 20), (12, True, 15, 15), (25, True, -1, -1)])
def test_frame_dropped_lines(standing, errored, error_line, line_end):
    frame = fake_frame(first_lineno=10, lineno=standing, errored=lambda: errored,
                       error=SimpleNamespace(line=error_line),
                       symbol=SimpleNamespace(typed_node=SimpleNamespace(end_line=20)))
    ev = ide.FrameDroppedEvent(frame)
    assert ev.to_dict() == {"ID": "FrameDropped", "path": "/w/app.py", "line_start": 10, "line_end": line_end}
    assert ev.log_payload()["path"] == sanitizer.sanitize_path("/w/app.py")


def test_watching_profile_and_plain_events(monkeypatch):
    w = ide.WatchingPathsEvent(["/a.py", Path("/b.py"), "/c.py"])
    assert w.to_json(w.to_dict()) == '{"ID": "WatchingPaths", "paths": ["/a.py", "/b.py", "/c.py"]}'
    assert w.log_payload() == {"paths_n": 3}
    assert ide.WatchingPathsEvent([]).log_payload() == {"paths_n": 0}
    for cls, wire in [(ide.WatchingConcludedEvent, {"ID": "WatchingConcluded"}),
                      (ide.UpdateDebuggerEvent, {"ID": "UpdateDebugger"})]:
        assert cls().to_dict() == wire and cls().log_payload() == {}

    traced = ide.LinesTracedEvent("/a.py", 5, 9)
    assert list(traced.to_dict().items()) == [("ID", "LinesTraced"), ("path", "/a.py"), ("line_start", 5),
                                              ("line_end", 9)]

    t = threading.current_thread()
    profile = ide.LineProfileEvent(path="/a.py", frame_uuid=7, thread=t, memory_values={4: 10},
                                   time_values={4: 1200, 7: 300}, pointer=None, partial=False)
    text = profile.to_json(profile.to_dict())
    assert list(json.loads(text)) == ["ID", "path", "thread_id", "frame_uuid", "memory_values", "time_values",
                                      "pointer", "partial"]
    assert '"time_values": {"4": 1200, "7": 300}' in text and '"pointer": null' in text
    assert profile.log_payload() == {"path": "/a.py", "pointer": None} and profile.log_full is False
    from tessaly.vexil import settings as settings_module
    real = settings_module.get_settings

    def harness_settings():
        s = real()
        s.test_kind = "e2e"
        return s

    monkeypatch.setattr(settings_module, "get_settings", harness_settings)
    assert "memory_values" not in profile.to_dict()

    clear = ide.LineProfileClearEvent("/a.py", [(3, 8), (12, 20)])
    assert clear.to_json(clear.to_dict()) == '{"ID": "LineProfileClear", "ranges": [[3, 8], [12, 20]], "path": "/a.py"}'
    assert clear.log_payload() == {"ranges": [(3, 8), (12, 20)], "path": sanitizer.sanitize_path("/a.py")}

    assert ide.HandshakeEvent("1.5.1").to_dict() == {"ID": "Handshake", "version": "1.5.1"}
    dialog = ide.ShowDialogEvent("T", "M")
    assert dialog.to_dict() == {"ID": "ShowDialog", "title": "T", "message": "M"} and dialog.log_payload() == {}


def test_event_classes_export_list():
    assert event_classes.__all__ == [
        "HandshakeEvent", "ClearThreadErrorEvent", "ThreadErrorEvent", "LineProfileEvent", "LinesTracedEvent",
        "LineProfileClearEvent", "WatchingPathsEvent", "UserErrorEvent", "StackUpdateEvent", "UpdateDebuggerEvent",
        "ClearErrorsEvent", "ModuleUpdateEvent", "FrameDroppedEvent", "WatchingConcludedEvent", "ShowDialogEvent"]
    assert "FileErrorEvent" not in event_classes.__all__
