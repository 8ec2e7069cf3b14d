"""Save-to-applied time while the program's threads keep the interpreter lock busy.

The program starts BUSY threads that never wait (each runs `sum(range(2000))` in a loop) and
then checks `mod.value()` every 5 ms, printing the moment (system-wide monotonic clock) it first
sees a new result. The bench saves `mod.py` (temporary file renamed over the source, as editors
save) DELAY seconds after the program said it was ready (3 s by default: the engine's watching
has started by then, and the save is the run's first), then saves it a second time, and takes
each difference. Each figure is the best of RUNS runs (a shared machine's load only adds).

The merge period (50 ms) is part of every figure. With no busy thread the road takes about a
tenth of a second; the goal is that six busy threads do not push the first save past one second.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
RUNS = int(os.environ.get("RUNS", "3"))
DELAY = float(os.environ.get("DELAY", "3"))
GOAL = 1.0
BUSY_GOAL = 6

APP = """
import os, threading, time
import mod

def spin():
    while True:
        sum(range(2000))

for _ in range(int(os.environ["BUSY"])):
    threading.Thread(target=spin, daemon=True).start()
print("READY", flush=True)
last = mod.value()
while last != 3:
    now = mod.value()
    if now != last:
        print(f"SEEN {now} {time.monotonic()}", flush=True)
        last = now
    time.sleep(0.005)
"""


def module_text(version):
    return f"def value():\n    return {version}\n"


def save(path, text):
    tmp = path.with_name(path.name + ".tmp~")
    tmp.write_text(text)
    os.replace(tmp, path)
    return time.monotonic()


def seen(proc, version):
    for line in proc.stdout:
        parts = line.split()
        if parts[:2] == ["SEEN", str(version)]:
            return float(parts[2])
    raise RuntimeError(f"the program ended before version {version} was seen")


def one_run(work, busy):
    (work / "app.py").write_text(APP)
    (work / "mod.py").write_text(module_text(1))
    env = dict(os.environ, BUSY=str(busy), PYDEVD_DISABLE_FILE_VALIDATION="1", QZ_PRINTLOGO="0",
               PYTHONPATH=str(TREE))
    proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=work, env=env, text=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for line in proc.stdout:
            if line.startswith("READY"):
                break
        time.sleep(DELAY)
        saved = save(work / "mod.py", module_text(2))
        first = seen(proc, 2) - saved
        time.sleep(0.5)
        saved = save(work / "mod.py", module_text(3))
        return first, seen(proc, 3) - saved
    finally:
        proc.kill()
        proc.wait(10)


def main():
    met = True
    print(f"load: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; save {DELAY:.0f} s after the start, best of {RUNS}")
    with tempfile.TemporaryDirectory() as base:
        for busy in (0, BUSY_GOAL):
            runs = []
            for i in range(RUNS):
                work = Path(base) / f"b{busy}-{i}"
                work.mkdir()
                runs.append(one_run(work, busy))
            first = min(r[0] for r in runs)
            second = min(r[1] for r in runs)
            line = (f"{busy} busy threads: first save applied {first * 1000:7.1f} ms after it, "
                    f"second save {second * 1000:7.1f} ms")
            if busy == BUSY_GOAL:
                ok = first < GOAL and second < GOAL
                met = met and ok
                line += f" (goal: both under {GOAL * 1000:.0f} ms) -> {'met' if ok else 'NOT met'}"
            print(line)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
