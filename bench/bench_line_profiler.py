"""Cost of line profiling.

1. A CPU-bound program under pydevd, started as the IDE starts it (`tessaly pydev_proxy <pydevd>
   ...`, the Python tracer), its file open in the IDE (the fake plug-in receives the events) and
   its work function traced (a breakpoint in it whose condition is never true), with profiling on
   against the same run with profiling off. Goal: at most 1.25x. The program times its own work
   loop, so start-up is not counted.
2. One sampling pass that folds 20,000 samples (of 50 frames) and sends their events, in this
   process, the events built into the payloads the IDE link sends. Goal: under 20 ms.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

from debugged_run import PYDEVD, PYTHON, REPO, TREE  # noqa: E402,F401  (puts tests/ on the path)
from fake_ide import FakeIde  # noqa: E402
from fake_plugin import FakePlugin  # noqa: E402

RUNS = int(os.environ.get("RUNS", "5"))
RATIO_GOAL = 1.25
PASS_GOAL_MS = 20.0

PROGRAM = """\
import time

def small(a, b):
    return a + b if a < b else a - b

def work(n):
    total = 0  # 7: the breakpoint that is never hit
    for i in range(n):
        total = small(total % 97, i)
        for j in range(3):
            total += j
    return total

start = time.perf_counter()
for _ in range(20):
    work(5_000)
print("ELAPSED", time.perf_counter() - start, flush=True)
"""


def one_run(folder: Path, profiling: bool) -> float:
    plugin = FakePlugin()
    try:
        with FakeIde(timeout=300) as ide:
            options = [PYDEVD, "--port", str(ide.port), "--client", "127.0.0.1", "--file", "app.py"]
            env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(folder / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1",
                       PYDEVD_USE_CYTHON="NO", QZ_PRINTLOGO="0", QZ_PROFILING_ENABLED="1" if profiling else "0",
                       QZ_ACTIVEFILES=str(folder / "app.py"), **plugin.env)
            proc = subprocess.Popen([PYTHON, "-m", "tessaly", "pydev_proxy", *options], cwd=folder, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            ide.accept()
            ide.handshake()
            ide.set_break(folder / "app.py", 7, func_name="work", condition="False")
            ide.run()
            out, _ = proc.communicate(timeout=300)
        line = next(line for line in out.splitlines() if line.startswith("ELAPSED"))
        if profiling and not any(m["ID"] == "LineProfile" for m in plugin.messages):
            raise SystemExit("no LineProfile events: the profiler did not sample the program")
        return float(line.split()[1])
    finally:
        plugin.close()


def program_ratio():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "home").mkdir()
        (folder / "app.py").write_text(PROGRAM)
        off, on = [], []
        for _ in range(RUNS):
            off.append(one_run(folder, False))
            on.append(one_run(folder, True))
    ratio = min(on) / min(off)
    print(f"program under pydevd, profiling on / off: best {min(on) * 1e3:.1f} ms / {min(off) * 1e3:.1f} ms, "
          f"median {statistics.median(on) * 1e3:.1f} / {statistics.median(off) * 1e3:.1f} ms: {ratio:.2f}x "
          f"(goal at most {RATIO_GOAL}x: {'met' if ratio <= RATIO_GOAL else 'NOT met'})")


def one_frame(manager, thread, lines):
    frame = sys._getframe()
    manager.on_call(thread, frame)
    for _ in range(lines):
        manager.on_line(thread, frame)
        manager.on_line(thread, frame)
    manager.on_return(thread, frame)


def pass_time():
    sys.path.insert(0, str(TREE))
    from tessaly.vexil import settings as settings_module
    from tessaly.vexil.profiler import line_profiler as lp

    real = settings_module.get_settings

    def unit():
        s = real()
        s.test_kind = "unit"  # made, not started: the bench runs the passes itself
        return s

    settings_module.get_settings = unit
    sent = []
    ide = types.SimpleNamespace(active_files={__file__}, send_event=lambda e: sent.append(e.to_dict()))
    manager = lp.LineProfilerManager(types.SimpleNamespace(ide=ide), enabled=True)
    thread = threading.current_thread()
    thread.__pydevd_id__ = "pid_1_id_1"  # as under the debugger: the payload takes the debugger's id
    best = float("inf")
    for _ in range(RUNS * 4):
        for _ in range(50):
            one_frame(manager, thread, 199)  # 400 samples a frame
        assert sum(len(s) for s in manager.samples.values()) == 20_000
        sent.clear()
        start = time.perf_counter()
        manager.profiling()
        best = min(best, time.perf_counter() - start)
        assert len(sent) == 50
    ms = best * 1e3
    print(f"one pass folding 20,000 samples and sending 50 events: best {ms:.2f} ms "
          f"(goal under {PASS_GOAL_MS:.0f} ms: {'met' if ms < PASS_GOAL_MS else 'NOT met'})")


if __name__ == "__main__":
    pass_time()
    program_ratio()
