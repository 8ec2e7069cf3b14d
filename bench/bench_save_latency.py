"""Save-to-live latency: from a file's save to the first call of the new code, less the merge
period, for a one-function edit in a module of 1,000 lines (and of 10,000 lines).

The program calls `target()` of the big module every half millisecond and prints the moment
(system-wide monotonic clock) it first sees a new result; the bench saves the module with a new
`target` (temporary file renamed over the source, as editors save) and takes the difference.
For scale, the time plain Python takes to run the module again (importlib.reload) is shown too.

Goal: under 20 ms (median of 20 saves) for the 1,000-line module.

Also measured: a bad save (a syntax error) reported with its file and line, from the save to the
report's arrival on the program's output, merge period included. Goal: within 200 ms.

And a slow writer: the 10,000-line module saved in place by a writer that truncates the file and
writes the text 100-200 ms later. Every save must go live with nothing lost (the program never
finds a definition missing), and save-to-live, from the end of the write, within the merge
period plus the reload's own processing (what a save by rename of the same module takes beyond
the merge period, measured in the same run), with 20% and 10 ms of slack for a shared machine.
"""
import random
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
SAVES = int(os.environ.get("SAVES", "20"))
MERGE = 0.05
GOAL = 0.020
BAD_GOAL = 0.200
BAD_SAVES = int(os.environ.get("BAD_SAVES", "5"))

APP = """
import sys, time
import big
print("READY", flush=True)
last = big.target()
while True:
    try:
        now = big.target()
    except Exception as e:
        print(f"LOST {type(e).__name__}", flush=True)
        time.sleep(0.0005)
        continue
    if now != last:
        print(f"SEEN {now} {time.monotonic()}", flush=True)
        last = now
    time.sleep(0.0005)
"""

RELOAD = """
import importlib, statistics, sys, time
import big
times = []
for _ in range(10):
    start = time.perf_counter()
    importlib.reload(big)
    times.append(time.perf_counter() - start)
print(statistics.median(times))
"""


def module_text(lines, version):
    body = ["import math", ""]
    n = 0
    while len(body) < lines - 3:
        body += [f"def helper_{n}(x):", f"    y = x * {n} + 1", f"    return math.sqrt(abs(y)) + {n}", ""]
        n += 1
    body += ["def target():", f"    return {version}", ""]
    return "\n".join(body) + "\n"


def save(path, text):
    tmp = path.with_name(path.name + ".tmp~")
    tmp.write_text(text)
    os.replace(tmp, path)


def start_program(work, env, lines):
    """The program under the engine with big.py of `lines` lines, once it runs and has settled."""
    (work / "big.py").write_text(module_text(lines, 0))
    (work / "app.py").write_text(APP)
    proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=work, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, bufsize=1)
    while "READY" not in proc.stdout.readline():
        if proc.poll() is not None:
            raise RuntimeError("the program ended early")
    time.sleep(0.5)
    return proc


def measure(work, env, lines):
    big = work / "big.py"
    proc = start_program(work, env, lines)
    latencies = []
    reports = []
    try:
        for version in range(1, SAVES + 1):
            text = module_text(lines, version)
            save(big, text)
            saved = time.monotonic()
            # The engine's own lines (the actions it applied) come on the same stream, from
            # another thread: the program's line may start in the middle of one of them, and
            # one of them may end up between its text and its line end.
            seen = None
            while seen is None:
                text = proc.stdout.readline()
                if not text:
                    raise RuntimeError("the program ended")
                seen = re.search(r"SEEN (\d+) (\d+\.\d+)", text)
            if int(seen.group(1)) != version:
                raise RuntimeError(f"unexpected output {text!r}")
            latencies.append(float(seen.group(2)) - saved - MERGE)
            time.sleep(0.05)
        version = SAVES
        for _ in range(BAD_SAVES):
            broken = module_text(lines, version) + "def broken(:\n    pass\n"
            where = f'big.py", line {broken.count(chr(10)) - 1}'
            save(big, broken)
            saved = time.monotonic()
            read_until(proc, lambda text: where in text)
            reports.append(time.monotonic() - saved)
            version += 1
            save(big, module_text(lines, version))
            read_until(proc, lambda text: f"SEEN {version} " in text)
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait()
    done = subprocess.run([PYTHON, "-c", RELOAD], cwd=work, env=env, capture_output=True, text=True, check=True)
    return statistics.median(latencies), float(done.stdout), statistics.median(reports)


SLOW_SAVES = int(os.environ.get("SLOW_SAVES", "10"))


def measure_slow_writer(work, env, lines):
    """Median save-to-live from the end of each slow write, and the number of moments the program
    found its code missing."""
    big = work / "big.py"
    proc = start_program(work, env, lines)
    latencies, lost = [], 0
    rng = random.Random(7)
    try:
        for version in range(1, SLOW_SAVES + 1):
            text = module_text(lines, version)
            with open(big, "w") as f:
                time.sleep(rng.uniform(0.1, 0.2))
                f.write(text)
            written = time.monotonic()
            while True:
                line = proc.stdout.readline()
                if not line:
                    raise RuntimeError("the program ended")
                lost += "LOST" in line
                seen = re.search(r"SEEN (\d+) (\d+\.\d+)", line)
                if seen and int(seen.group(1)) == version:
                    break
                if seen:
                    raise RuntimeError(f"unexpected output {line!r}")
            latencies.append(float(seen.group(2)) - written)
            time.sleep(0.3)
    finally:
        proc.kill()
        proc.wait()
    return statistics.median(latencies), lost


def read_until(proc, found):
    while True:
        text = proc.stdout.readline()
        if not text:
            raise RuntimeError("the program ended")
        if found(text):
            return


def main():
    met = True
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        (base / "home").mkdir()
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(base / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1",
                   QZ_MERGEEVENTSPERIOD=str(MERGE))
        processing = {}
        for lines in (1000, 10000):
            work = base / f"m{lines}"
            work.mkdir()
            latency, plain, report = measure(work, env, lines)
            processing[lines] = latency
            goal = f"goal: under {GOAL * 1000:.0f} ms" if lines == 1000 else "reported"
            ok = latency < GOAL or lines != 1000
            met = met and ok
            print(f"{lines:>6}-line module: save to live {latency * 1000:7.2f} ms less the {MERGE * 1000:.0f} ms "
                  f"merge period (median of {SAVES}); plain importlib.reload {plain * 1000:.2f} ms "
                  f"(ratio {latency / plain:.1f}) ({goal})" + (f" -> {'met' if ok else 'NOT met'}" if lines == 1000 else ""))
            met = met and report < BAD_GOAL
            print(f"{lines:>6}-line module: bad save reported with file and line {report * 1000:7.2f} ms after the "
                  f"save, merge period included (median of {BAD_SAVES}) (goal: within {BAD_GOAL * 1000:.0f} ms) -> "
                  f"{'met' if report < BAD_GOAL else 'NOT met'}")
        work = base / "slow"
        work.mkdir()
        slow, lost = measure_slow_writer(work, env, 10000)
        goal = MERGE + processing[10000]
        ok = lost == 0 and slow <= goal * 1.2 + 0.010
        met = met and ok
        print(f" 10000-line module, slow writer (truncate, write 100-200 ms later): save to live {slow * 1000:7.2f} ms "
              f"after the write (median of {SLOW_SAVES}); goal: merge period + reload processing = "
              f"{MERGE * 1000:.0f} + {processing[10000] * 1000:.2f} = {goal * 1000:.2f} ms (ratio {slow / goal:.2f}); "
              f"moments the program found its code missing: {lost} (goal: 0) -> {'met' if ok else 'NOT met'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
