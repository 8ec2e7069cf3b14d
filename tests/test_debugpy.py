"""The engine under Debian's debugpy (built on the same pydevd, whose files it links into a
folder of its own): started through debugpy's own entry, the engine starts under the debugger and
installs its wrappers, the program runs as under debugpy alone, pydevd's modules are loaded once
whatever the spelling of their path, and a breakpoint stops in the user's frames, also after a
reload. The client side speaks the Debug Adapter Protocol (tests/dap_client.py)."""
from __future__ import annotations

import os
import socket
import subprocess
import textwrap
import time
from pathlib import Path

import pytest

from conftest import PYTHON, engine_env
from live import save

pytest.importorskip("debugpy", reason="debugpy is not installed")
from dap_client import DapClient  # noqa: E402

WORK = "def f(x):\n    y = x + 1\n    return y * 2\n"

# What the program reports of the debugger and, under the engine, of the engine: whether the
# bridge is on and how many of its points are not the engine's, and the pydevd or debugpy files
# that two module objects were loaded from.
REPORT = textwrap.dedent("""\
    import collections, os, sys
    def loaded_twice():
        seen = collections.defaultdict(dict)
        for name, m in list(sys.modules.items()):
            f = getattr(m, "__file__", None)
            if f and ("pydev" in f or "debugpy" in f):
                seen[os.path.realpath(f)][id(m)] = name
        return {k: sorted(v.values()) for k, v in seen.items() if len(v) > 1}
    def engine_report():
        access = sys.modules.get("tessaly.vexil.core_access")
        if access is None or not access.core_accessor.is_ready():
            return
        core_accessor = access.core_accessor
        from tessaly.vexil.utils.globals_registry import globals_registry
        from _pydevd_bundle.pydevd_frame import PyDBFrame
        from _pydevd_bundle import pydevd_utils
        bridge = core_accessor.core.debugger
        d = bridge.debugger
        points = [d._do_wait_suspend, d.process_internal_commands, d.writer.add_command,
                  pydevd_utils.get_non_pydevd_threads]
        # debugpy loads pydevd before the engine, with its compiled tracer: the Python tracer's
        # class is not in use and is left as it is.
        tracer = globals_registry.is_registered(PyDBFrame.__dict__["trace_dispatch"])
        print("ENGINE", bridge.enabled, [globals_registry.is_registered(p) for p in points].count(False),
              sys.modules["pydevd"].USING_CYTHON, tracer, flush=True)
    """)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def under_debugpy(folder: Path, home: Path, engine: bool, target: str, *debugpy_options: str) -> list[str]:
    run = ["-m", "tessaly", "run", target] if engine else [target]
    return [PYTHON, "-m", "debugpy", "--listen", f"127.0.0.1:{free_port()}", *debugpy_options, *run]


def test_started_by_debugpy_the_program_runs_as_under_debugpy_alone(project):
    project.write("work.py", WORK)
    project.write("app.py", REPORT + textwrap.dedent("""\
        import work
        engine_report()
        print("twice", loaded_twice())
        print("value", work.f(3))
        """))
    outputs = {}
    for engine in (False, True):
        res = subprocess.run(under_debugpy(project.folder, project.home, engine, "app.py"), cwd=project.folder,
                             env=engine_env({"HOME": str(project.home)}), stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)
        assert res.returncode == 0, res.stderr
        outputs[engine] = res.stdout.splitlines()
    assert outputs[True][0] == "ENGINE True 0 True False"  # on, with every point its own but the tracer
    assert outputs[True][1:] == outputs[False] == ["twice {}", "value 8"]


def test_under_debugpy_a_breakpoint_stops_in_the_users_frames_also_after_a_reload(project):
    project.write("work.py", WORK)
    app = project.write("app.py", REPORT + textwrap.dedent("""\
        import os, threading, time
        import work
        threading.Thread(target=time.sleep, args=(60,), name="user-worker", daemon=True).start()
        print("READY", flush=True)
        while not os.path.exists("stop"):
            if os.path.exists("go"):
                os.remove("go")
                print("VALUE", work.f(3), flush=True)
            time.sleep(0.05)
        print("twice", loaded_twice(), flush=True)
        """))
    out, err = project.folder / "out.txt", project.folder / "err.txt"
    cmd = under_debugpy(project.folder, project.home, True, "app.py", "--wait-for-client")
    port = int(cmd[4].rsplit(":", 1)[1])
    # The streams go to files: the debugger holds the program while the test reads the client.
    with open(out, "w") as o, open(err, "w") as e:
        proc = subprocess.Popen(cmd, cwd=project.folder, env=engine_env({"HOME": str(project.home)}),
                                stdin=subprocess.DEVNULL, stdout=o, stderr=e)
    client = None
    try:
        client = DapClient(port)
        client.request("initialize", adapterID="tests", clientID="tests", pathFormat="path",
                       linesStartAt1=True, columnsStartAt1=True)
        client.send("attach", justMyCode=False)
        client.event("initialized")
        client.request("setBreakpoints", source={"path": str(project.folder / "work.py")}, breakpoints=[{"line": 3}])
        client.request("configurationDone")

        def stop_in_f():
            (project.folder / "go").write_text("")
            stopped = client.event("stopped")["body"]
            assert stopped["reason"] == "breakpoint"
            frames = client.request("stackTrace", threadId=stopped["threadId"])["body"]["stackFrames"]
            threads = [t["name"] for t in client.request("threads")["body"]["threads"]]
            client.request("continue", threadId=stopped["threadId"])
            return [(f["name"], Path(f["source"]["path"]).name, f["line"]) for f in frames], threads

        frames, threads = stop_in_f()
        call_line = app.read_text().splitlines().index('        print("VALUE", work.f(3), flush=True)') + 1
        assert frames == [("f", "work.py", 3), ("<module>", "app.py", call_line)]
        assert "user-worker" in threads and not [t for t in threads if t.startswith("tessaly")], threads
        save(project.folder / "work.py", "def f(x):\n    y = x + 10\n    return y * 2\n")
        deadline = time.monotonic() + 30
        while "Update Function: f" not in out.read_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        frames, _ = stop_in_f()
        assert frames[0] == ("f", "work.py", 3)
        (project.folder / "stop").write_text("")
        assert proc.wait(60) == 0, err.read_text()
    finally:
        if client:
            client.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    lines = out.read_text().splitlines()
    assert [l for l in lines if l.startswith(("VALUE", "twice"))] == ["VALUE 8", "VALUE 26", "twice {}"], lines
