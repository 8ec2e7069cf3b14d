"""Events of real reloads reach the IDE, and the IDE's own text of a file is what is reloaded."""
from __future__ import annotations

import importlib.util
import json
import os
import textwrap
import threading

import pytest


# The road of a changed file: the file watcher and the reload run.
pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(name) is None
        for name in ("tessaly.vexil.core.watcher", "tessaly.vexil.symbols.reload_run")),
    reason="the engine is built without the reload road")

APP = """\
    import time
    import mod
    print("ready", flush=True)
    last = None
    for _ in range(1000):
        value = mod.value()
        if value != last:
            print(f"value {value}", flush=True)
            last = value
        time.sleep(0.02)
    """


# The project folder named in UTF-8, and by bytes that are not (the IDE gets its name as the
# program's text of it).
@pytest.mark.parametrize("folder", [b"", b"proj\xff"], ids=["utf8", "not-utf8"])
def test_reload_events_in_order(project, plugin, folder):
    if folder:
        project.folder = project.folder / os.fsdecode(folder)
        project.folder.mkdir()
    project.write("mod.py", "def value():\n    return 1\n")
    project.write("app.py", APP)
    prog = project.start("run", "app.py", env={**plugin.env, "QZ_IDE_TYPE": ""})
    prog.wait_for("value 1")
    mod = str(project.folder / "mod.py")
    plugin.wait_for(lambda ms: any(m["ID"] == "WatchingPaths" and mod in m["paths"] for m in ms),
                    what="the watched module")

    prog.edit("mod.py", "def value():\n    return 2\n")
    prog.wait_for("value 2")
    update = plugin.wait_for_id("ModuleUpdate")[0]
    assert update["path"] == mod and list(update) == ["ID", "actions", "path"]
    assert {"name": "Update", "obj": "mod.value", "line_start": 1, "line_end": 2, "blink": True} in update["actions"]

    prog.edit("mod.py", "def value(:\n    return 3\n")
    error = plugin.wait_for_id("UserError")[0]
    assert error["path"] == mod and error["line"] == 1 and error["msg"].startswith("SyntaxError: ")
    ids = [m["ID"] for m in plugin.messages if m["ID"] in ("WatchingPaths", "ClearErrors", "ModuleUpdate",
                                                            "UserError")]
    first = ids.index("ClearErrors")
    assert "WatchingPaths" in ids[:first]
    assert ids[first:] == ["ClearErrors", "ModuleUpdate", "ClearErrors", "UserError"]
    assert all(m == {"ID": "ClearErrors", "path": mod} for m in plugin.messages if m["ID"] == "ClearErrors")


def test_reload_file_uses_the_ide_text(project, plugin):
    project.write("mod.py", "def value():\n    return 1\n")
    project.write("app.py", APP)
    # Under the IDE the engine watches no files itself: the IDE says what changed.
    prog = project.start("run", "app.py", env=plugin.env)
    prog.wait_for("value 1")
    mod = project.folder / "mod.py"
    plugin.wait_for_id("Handshake")
    plugin.send({"ID": "ReloadFile", "file": str(mod), "content": "def value():\n    return 'from the IDE'\n"})
    assert plugin.wait_for_id("ReloadFile")[0] == {"ID": "ReloadFile"}
    prog.wait_for("value from the IDE")
    assert mod.read_text() == "def value():\n    return 1\n"
    # A file that is not watched is refused: nothing is answered and nothing changes.
    outside = project.folder.parent / "outside.py"
    outside.write_text("x = 1\n")
    plugin.send({"ID": "ReloadFile", "file": str(outside), "content": "x = 2\n"})
    plugin.send({"ID": "ReloadFile", "file": str(project.folder / "sub" / ".." / "mod.py"), "content": "x = 3\n"})
    # A path the system refuses and a text no file can hold are refused too, not met later as
    # the engine's own fault.
    plugin.send({"ID": "ReloadFile", "file": str(mod) + "\0x", "content": "def value():\n    return 4\n"})
    plugin.send({"ID": "ReloadFile", "file": str(mod) + "\ud800", "content": "def value():\n    return 5\n"})
    plugin.send({"ID": "ReloadFile", "file": str(mod), "content": "def value():\n    return '\ud800'\n"})
    plugin.send({"ID": "UpdateOpenFiles", "files": []})
    plugin.wait_for_id("UpdateOpenFiles")
    # Reloads run in arrival order: this one's answer comes after the refusals.
    plugin.send({"ID": "ReloadFile", "file": str(mod), "content": "def value():\n    return 'after'\n"})
    prog.wait_for("value after")
    assert len(plugin.wait_for_id("ReloadFile", count=2)) == 2
    assert "internal error" not in prog.stdout + prog.stderr, prog.stderr
    # A text that does not compile is reported with its own line, not the line of the file on
    # disk (the interpreter reads that one back for a SyntaxError).
    plugin.send({"ID": "ReloadFile", "file": str(mod), "content": "def value(:\n    return 6\n"})
    plugin.wait_for_id("UserError")
    prog.wait_for("def value(:", stream="stderr")
    assert "    def value():\n" not in prog.stderr, prog.stderr


# A thread of the program that runs all along, beside the main loop: the reload's gate parks it.
BUSY_APP = APP.replace("    import mod\n", """\
    import mod, threading
    def spin():
        while True:
            sum(range(100))
    threading.Thread(target=spin, daemon=True).start()
""")


def test_failing_commands_beside_reloads(project, plugin):
    # Each "DropFrame" of a frame that does not exist fails, and its thread tells the user so
    # while the saves are reloaded: the engine's report and the reloads take turns holding the
    # program's threads, and every reload still comes through.
    project.write("mod.py", "def value():\n    return 0\n")
    project.write("app.py", BUSY_APP)
    prog = project.start("run", "app.py", env={**plugin.env, "QZ_IDE_TYPE": ""})
    prog.wait_for("value 0")
    plugin.wait_for_id("Handshake")
    failing = (json.dumps({"ID": "DropFrame", "frame_id": 12345}) + "\n").encode()
    done = threading.Event()

    def send_failing():
        try:
            while not done.wait(0.002):
                plugin.send_raw(failing)
        except OSError:
            pass  # the program is gone: the waits below say so

    sender = threading.Thread(target=send_failing, daemon=True)
    sender.start()
    try:
        for number in range(1, 11):
            prog.edit("mod.py", f"def value():\n    return {number}\n")
            prog.wait_for(f"value {number}", timeout=30)
    finally:
        done.set()
        sender.join(5)
    assert prog.proc.poll() is None, prog.stderr


def test_completions_beside_the_first_reloads(tmp_path, plugin):
    # The first save's reload and the completions of a burst both make the engine's first
    # module symbols, each on its own thread: every reload applies. Programs of their own, run
    # side by side, as the first of everything is made once per process.
    from conftest import Program
    programs = []
    for number in range(4):
        folder = tmp_path / f"p{number}"
        folder.mkdir()
        (folder / "mod.py").write_text("def value():\n    return 0\n")
        (folder / "app.py").write_text(textwrap.dedent(APP))
        programs.append(Program(folder, ["run", "app.py"], {**plugin.env, "QZ_IDE_TYPE": "", "HOME": str(tmp_path)}))
        # Started one by one: the plug-in's connections come in the programs' order.
        plugin.wait_for(lambda ms: sum(m["ID"] == "Handshake" for m in ms) == len(programs), what="the handshake")
    try:
        for prog in programs:
            prog.wait_for("value 0")
        for edit in (1, 2):
            for prog, conn in zip(programs, plugin.all_connections()):
                request = {"ID": "GetLocalCompletion", "file": str(prog.folder / "app.py"), "mode": 0,
                           "prompt_line": 6, "prompt": "va"}
                conn.sendall((json.dumps(request) + "\n").encode() * 60)
                prog.edit("mod.py", f"def value():\n    return {edit}\n")
            for prog in programs:
                prog.wait_for(f"value {edit}\n", timeout=30)
                assert "is not updated" not in prog.stderr, prog.stderr
    finally:
        for prog in programs:
            prog.kill()
