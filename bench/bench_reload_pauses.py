"""Pauses a reload imposes on the running program: 150 saves of a one-function edit of a
10,000-line module, each save by rename as editors save.

The program runs a ticker thread that wakes every millisecond and keeps the longest gap between
two of its wake-ups since the last save; the main thread reports, for every new result of
`target()`, the moment it saw it and that longest gap. A gap is what the program's threads could
not run: the engine's event-handler thread held the interpreter lock (building and applying the
reload, or a collection of the cyclic collector that the reload's garbage set off).

Printed: the reload (save to live, less the merge period) as a median, the pauses' p50, p90, p99
and the longest, and the collector's passes in the program (generation, count, longest).
Goal: the longest pause at most 2x the median reload, measured in the same run.

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_reload_pauses.py
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_save_latency import module_text, save  # noqa: E402

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
SAVES = int(os.environ.get("SAVES", "150"))
LINES = int(os.environ.get("LINES", "10000"))
MERGE = 0.05
GOAL = 2.0

APP = """
import gc, sys, threading, time
import big

gap = [0.0]
passes = {}
started = {}

def on_gc(phase, info):
    if phase == "start":
        started[threading.get_ident()] = time.perf_counter()
    else:
        took = time.perf_counter() - started.pop(threading.get_ident(), time.perf_counter())
        n, longest = passes.get(info["generation"], (0, 0.0))
        passes[info["generation"]] = (n + 1, max(longest, took))

gc.callbacks.append(on_gc)

def ticker():
    last = time.perf_counter()
    while True:
        time.sleep(0.001)
        now = time.perf_counter()
        gap[0] = max(gap[0], now - last)
        last = now

threading.Thread(target=ticker, daemon=True).start()
print("READY", flush=True)
last = big.target()
while True:
    now = big.target()
    if now != last:
        # The longest gap since the previous new result, then a fresh count.
        print(f"SEEN {now} {time.monotonic()} {gap[0]}", flush=True)
        gap[0] = 0.0
        if now == SAVES:
            print("GC " + repr(passes), flush=True)
        last = now
    time.sleep(0.0005)
"""


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "home").mkdir()
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(work / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1",
                   QZ_MERGEEVENTSPERIOD=str(MERGE))
        big = work / "big.py"
        big.write_text(module_text(LINES, 0))
        (work / "app.py").write_text(APP.replace("SAVES", str(SAVES)))
        proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=work, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, bufsize=1)
        reloads, pauses, passes = [], [], None
        try:
            while "READY" not in proc.stdout.readline():
                if proc.poll() is not None:
                    raise RuntimeError("the program ended early")
            time.sleep(0.5)
            for version in range(1, SAVES + 1):
                save(big, module_text(LINES, version))
                saved = time.monotonic()
                seen = None
                while seen is None:
                    line = proc.stdout.readline()
                    if not line:
                        raise RuntimeError("the program ended")
                    seen = re.search(r"SEEN (\d+) (\d+\.\d+) (\d+\.\d+(?:e-?\d+)?)", line)
                if int(seen.group(1)) != version:
                    raise RuntimeError(f"unexpected output {line!r}")
                reloads.append(float(seen.group(2)) - saved - MERGE)
                # The gap reported now is the longest since the previous save: it takes in the
                # previous reload's tail (its collections) as well.
                if version > 1:
                    pauses.append(float(seen.group(3)))
                # Long enough for any collection a reload sets off to run before the next save.
                time.sleep(0.15)
            # One more save reports the gap after the last one.
            save(big, module_text(LINES, SAVES + 1))
            while True:
                line = proc.stdout.readline()
                if not line:
                    raise RuntimeError("the program ended")
                if line.startswith("GC "):
                    passes = line[3:].strip()
                seen = re.search(r"SEEN (\d+) (\d+\.\d+) (\d+\.\d+(?:e-?\d+)?)", line)
                if seen and int(seen.group(1)) == SAVES + 1:
                    pauses.append(float(seen.group(3)))
                    break
        finally:
            proc.kill()
            proc.wait()
    median = statistics.median(reloads)
    longest = max(pauses)
    print(f"{LINES}-line module, {SAVES} saves: reload (save to live less the {MERGE * 1000:.0f} ms merge period) "
          f"median {median * 1000:.1f} ms, p90 {percentile(reloads, 0.9) * 1000:.1f} ms")
    print(f"pauses of the program's threads per save: p50 {percentile(pauses, 0.5) * 1000:.1f} ms, "
          f"p90 {percentile(pauses, 0.9) * 1000:.1f} ms, p99 {percentile(pauses, 0.99) * 1000:.1f} ms, "
          f"longest {longest * 1000:.1f} ms")
    print(f"collector passes in the program (generation: (count, longest s)): {passes}")
    ratio = longest / median
    print(f"longest pause / median reload = {ratio:.2f} (goal <= {GOAL}): {'goal met' if ratio <= GOAL else 'goal NOT met'}")


if __name__ == "__main__":
    main()
