"""The program's threads while a reload applies: held from its first action to its last (to the
end of its rollback when it fails), so that they run either the old version or the new one; and
what the engine prints never decides a reload."""
from __future__ import annotations

import pytest

from live import Launcher, requires_reload, save

pytestmark = requires_reload


@pytest.fixture
def launch(project):
    launch = Launcher(project)
    yield launch
    launch.stop_all()


def module_text(version: int) -> str:
    # Each save renames the helper and changes the caller and `other` in place: a thread that
    # saw one of them before the others would get a NameError or a mixed triple.
    return f"""
        def helper_{version}():
            return {version}


        def other():
            return {version}


        def caller():
            return (helper_{version}(), other(), {version})
        """


BUSY_APP = """
import threading
import time
import mod

lock = threading.Lock()
errors = {}
mixed = []


def work():
    while True:
        try:
            triple = mod.caller()
        except Exception as e:
            with lock:
                errors[type(e).__name__] = errors.get(type(e).__name__, 0) + 1
            continue
        if len(set(triple)) != 1:
            with lock:
                mixed.append(triple)


for _ in range(8):
    threading.Thread(target=work, daemon=True).start()
print("READY", flush=True)
last = None
while True:
    version = mod.caller()[2]
    if version != last:
        with lock:
            print(f"VERSION {version} errors={sorted(errors.items())} mixed={len(mixed)} {mixed[:3]}", flush=True)
        last = version
    time.sleep(0.002)
"""

SAVES = 40


def test_busy_threads_never_see_a_reload_half_applied(project, launch):
    live = launch({"mod.py": module_text(0), "app.py": BUSY_APP})
    for version in range(1, SAVES + 1):
        start = live.mark()
        save(project.folder / "mod.py", module_text(version), "rename" if version % 2 else "in_place")
        live.wait_line(f"VERSION {version} ", start, timeout=30)
    last = live.lines[live.wait_line(f"VERSION {SAVES} ")]
    assert f"VERSION {SAVES} errors=[] mixed=0 " in last, live.output
