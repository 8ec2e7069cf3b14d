"""Stress run: 200 saves of a module while the program's threads call the reloaded functions.

The program (`tessaly run app.py`) has four worker threads that call `mod.handle(1)` and a
`Service` instance's `run(1)` without pause, and a main thread that counts requests in the
module global `mod.HITS` (its own run-time state: the source's `HITS = 0` line never changes).
Each save is generated: `VERSION` goes up by one, the helper that `handle` and `run` call is
renamed every few saves, the `functools.lru_cache` function they call gets a new constant, and
other functions, classes (with methods) and globals are added, changed, deleted and renamed
(the stress test's generated edits).
Saves are made in place, by rename over the source and by delete-and-create, in turn at random.

Printed, each beside its goal:
- saves reflected: the program sees the save's version and, within 5 s, `handle(1)` and
  `Service().run(1)` giving exactly what that version computes (the renamed helper and the
  emptied cache included) - goal 200 / 200;
- exceptions the program did not raise itself, seen by any thread, with the save they came at
  (a call of a helper that a reload renamed, an engine error) - goal 0;
- run-time state kept: `mod.HITS` equals the main thread's own count at every step, and the
  instance's call counter equals the workers' count - goal: kept;
- also the median save-to-live time (merge period included), for scale.
"""
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
SAVES = int(os.environ.get("SAVES", "200"))
SEED = int(os.environ.get("SEED", "7"))
MERGE = 0.05
LIVE_TIMEOUT = 15.0

# The generated edits and the editors' save styles are the stress test's own.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from live import save  # noqa: E402
from test_reload_stress import Model as EditModel  # noqa: E402

APP = r'''
import sys, threading, time, traceback
import mod

def say(text):
    # One write per line: the engine's own lines never land inside it.
    sys.stdout.write(text + "\n")
    sys.stdout.flush()

def expected(version):
    return (version, 1 + version, 10 + version)

svc = mod.Service()
svc.calls = 0
worker_calls = [0] * 4
lock = threading.Lock()

def worker(n):
    while True:
        try:
            mod.handle(1)
            with lock:
                worker_calls[n] += 1
                svc.run(1)
        except Exception as e:
            say(f"EXC {mod.VERSION} {type(e).__name__}: {e}")
            time.sleep(0.01)
        time.sleep(0.0002)

for n in range(4):
    threading.Thread(target=worker, args=(n,), daemon=True).start()

say("READY")
hits = 0
version = None
live = None
since = 0.0
state_lost = 0
while True:
    try:
        if mod.HITS != hits:
            state_lost += 1
            say(f"STATE {mod.VERSION} HITS {mod.HITS} != {hits}")
            hits = mod.HITS
        mod.HITS += 1
        hits += 1
        with lock:
            if svc.calls != sum(worker_calls):
                state_lost += 1
                say(f"STATE {mod.VERSION} calls {svc.calls} != {sum(worker_calls)}")
                svc.calls = sum(worker_calls)
        now = mod.VERSION
        if now != version:
            version, since = now, time.monotonic()
        if live != version:
            got = mod.handle(1)
            run = mod.Service().run(1)
            if got == expected(version) and run == (version, 2 * (1 + version)):
                live = version
                say(f"LIVE {version} {time.monotonic()}")
            elif time.monotonic() - since > 5:
                say(f"STALE {version} {got} {run}")
                live = version
    except Exception as e:
        say(f"EXC {mod.VERSION} main {type(e).__name__}: {e}")
        time.sleep(0.01)
    time.sleep(0.001)
'''


class Program:
    """The module's source: the fixed request path, then the generated edits of the stress test's
    model (functions, classes with methods, globals), whose `VERSION` line the request path reads."""

    def __init__(self, rng):
        self.rng = rng
        self.model = EditModel(rng)
        self.helper = self.model.fresh("helper")

    @property
    def version(self):
        return self.model.version

    def next_source(self):
        """The next version's text; `self.done` says what it changed, for the report."""
        before, helper = dict(self.model.items), self.helper
        if self.model.version:
            for _ in range(self.rng.randint(1, 2)):
                self.model.step()
            if self.rng.random() < 0.35:
                self.helper = self.model.fresh("helper")
        after = self.model.items
        done = [f"helper renamed {helper} -> {self.helper}"] if helper != self.helper else []
        done += [f"added {k} ({after[k][0]})" for k in after if k not in before]
        done += [f"deleted {k} ({before[k][0]})" for k in before if k not in after]
        done += [f"changed {k} ({after[k][0]})" for k in after if k in before and before[k] != after[k]]
        self.done = ", ".join(done) or "VERSION only"
        rest = self.model.source()
        v, h = self.model.version, self.helper
        lines = ["import functools", "HITS = 0", "",
                 f"def {h}(x):", f"    return x + {v}", "",
                 "@functools.lru_cache(maxsize=None)", "def priced(x):", f"    return x * 10 + {v}", "",
                 "def handle(x):", f"    return (VERSION, {h}(x), priced(x))", "",
                 "class Service:", "    def run(self, x):", "        self.calls = getattr(self, 'calls', 0) + 1",
                 f"        return (VERSION, {h}(x) * 2)", ""]
        return "\n".join(lines) + "\n" + rest


class Output:
    """The program's merged output, read by a thread; lines kept with the save they came after."""

    def __init__(self, proc):
        import threading
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        self.save = 0
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        ansi = re.compile(r"\x1b\[[0-9;]*m")
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((self.save, ansi.sub("", line.rstrip("\n"))))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            index = 0
            while True:
                while index < len(self.lines):
                    found = re.search(pattern, self.lines[index][1])
                    if found:
                        return found
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.1))


def main():
    rng = random.Random(SEED)
    model = Program(rng)
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        (base / "home").mkdir()
        work = base / "work"
        work.mkdir()
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(base / "home"), PYDEVD_DISABLE_FILE_VALIDATION="1",
                   QZ_MERGEEVENTSPERIOD=str(MERGE), QZ_PRINTLOGO="0")
        mod = work / "mod.py"
        mod.write_text(model.next_source())
        (work / "app.py").write_text(APP)
        proc = subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, bufsize=1)
        out = Output(proc)
        reflected, latencies, stale = 0, [], []
        what = {0: "before the first save"}
        try:
            if out.wait(r"^READY", 60) is None or out.wait(r"LIVE 1 ", 30) is None:
                raise RuntimeError("the program did not start:\n" + "\n".join(t for _, t in out.lines))
            for _ in range(SAVES):
                text = model.next_source()
                how = rng.choice(["in_place", "rename", "rename", "recreate"])
                v = model.version
                what[v] = f"{how}: {model.done}"
                with out.cond:
                    out.save = v
                saved = time.monotonic()
                save(mod, text, how)
                found = out.wait(rf"(LIVE|STALE) {v} (\S+)", LIVE_TIMEOUT)
                if found and found.group(1) == "LIVE":
                    reflected += 1
                    latencies.append(float(found.group(2)) - saved)
                elif found:
                    stale.append(f"save {v}: {found.group(0)}")
                else:
                    stale.append(f"save {v}: not seen within {LIVE_TIMEOUT:.0f} s")
                time.sleep(rng.choice([0.0, 0.05, 0.2]))
            time.sleep(1.0)
        finally:
            proc.kill()
            proc.wait()
        lines = out.lines
    exceptions = [(n, t) for n, t in lines if t.startswith("EXC ") or "internal error" in t or "Traceback" in t]
    state = [(n, t) for n, t in lines if t.startswith("STATE ")]
    failed = [(n, t) for n, t in lines if "rolled back" in t]
    kinds = {}
    for _, t in exceptions:
        key = t.split(":")[0].split(" ", 2)[-1] if t.startswith("EXC ") else t[:60]
        kinds[key] = kinds.get(key, 0) + 1
    print(f"saves reflected: {reflected} / {SAVES} (goal: {SAVES} / {SAVES})"
          f" -> {'met' if reflected == SAVES else 'NOT met'}")
    for text in stale[:10]:
        print(f"    {text}")
    print(f"exceptions the program did not raise: {len(exceptions)} (goal: 0)"
          f" -> {'met' if not exceptions else 'NOT met'}")
    for key, count in sorted(kinds.items(), key=lambda kv: -kv[1]):
        print(f"    {count} x {key}")
    by_save = {}
    for n, t in exceptions:
        by_save.setdefault(n, []).append(t)
    for n, texts in sorted(by_save.items()):
        print(f"    save {n} ({what[n]}): {len(texts)} x {texts[0][:120]}")
    print(f"run-time state kept: {'yes' if not state else 'no'} ({len(state)} steps saw a counter written back)"
          f" (goal: kept) -> {'met' if not state else 'NOT met'}")
    for n, t in state:
        print(f"    save {n} ({what[n]}): {t}")
    if failed:
        print(f"reloads rolled back: {len(failed)}")
        for n, t in failed[:5]:
            print(f"    after save {n}: {t}")
    if latencies:
        print(f"save to live: median {statistics.median(latencies) * 1000:.1f} ms, longest "
              f"{max(latencies) * 1000:.1f} ms ({MERGE * 1000:.0f} ms merge period included; for scale)")
    return 0 if reflected == SAVES and not exceptions and not state else 1


if __name__ == "__main__":
    sys.exit(main())
