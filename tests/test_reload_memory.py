"""What a reload lets go (the previous reload's steps, the source models they replaced, the model
of a save that was rolled back) is freed at once: in a program whose cyclic collector is off, the
engine's source models and reload steps stay as many, however many edits are saved."""
from __future__ import annotations

import re
import time

import pytest

from live import requires_reload

pytestmark = requires_reload

EDITS = 14

APP = '''
import gc, sys, time
gc.disable()
import mod

KINDS = {"SourceModule", "SourceFunction", "SourceClass", "FunctionNode", "ClassNode", "ModuleUpdateAction"}

def engine_objects():
    return sum(1 for o in gc.get_objects() if type(o).__name__ in KINDS)

# The models the import road left for later are made while the program idles, once: the edits
# start after that, so that only what the reloads keep is counted.
import builtins
watcher = builtins.__qz__.__qz_core__.import_watcher
while not watcher.prepared:
    time.sleep(0.05)

last = None
print("READY", flush=True)
while True:
    now = mod.version()
    if now != last:
        time.sleep(0.3)  # the reload lets go after its new code runs
        sys.stdout.write(f"V {now} {engine_objects()}\\n")
        sys.stdout.flush()
        last = now
    time.sleep(0.01)
'''


def wait_until(done, timeout: float = 30):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, "the failed save was not reported"
        time.sleep(0.02)


def module_text(version: int, kind: str) -> str:
    helpers = "".join(f"def helper_{n}(x):\n    return x + {n}\n\n\n" for n in range(40))
    classes = "".join(f"class Shape{n}:\n    def area(self):\n        return {n}\n\n\n" for n in range(10))
    changed = {
        "function": f"def version():\n    return {version}\n",
        "method": f"class Changing:\n    def value(self):\n        return {version}\n\n\ndef version():\n    return Changing().value()\n",
        "added": "".join(f"def extra_{n}():\n    return {n}\n\n\n" for n in range(version % 3))
                 + f"def version():\n    return {version}\n",
    }[kind]
    return helpers + classes + changed


@pytest.mark.parametrize("kind", ["function", "method", "added", "bad save between"])
def test_engine_objects_stay_as_many_over_edits(project, kind):
    shape = "function" if kind == "bad save between" else kind
    project.write("mod.py", module_text(0, shape))
    project.write("app.py", APP)
    prog = project.start("run", "app.py")
    prog.wait_for("READY", timeout=60)
    counts = []
    for version in range(1, EDITS + 1):
        if kind == "bad save between":
            reported = (prog.stdout + prog.stderr).count('mod.py", line')
            prog.edit("mod.py", module_text(version, shape) + "def broken(:\n    pass\n")
            wait_until(lambda: (prog.stdout + prog.stderr).count('mod.py", line') > reported)
        prog.edit("mod.py", module_text(version, shape))
        out = prog.wait_for(f"V {version} ", timeout=30)
        counts.append(int(re.search(rf"^V {version} (\d+)$", out, re.M).group(1)))
    # The first reloads still meet the model of the import (the program's code registry keeps it);
    # the module's own size repeats every third edit where functions are added.
    assert all(counts[i] == counts[i - 3] for i in range(6, EDITS)), counts
