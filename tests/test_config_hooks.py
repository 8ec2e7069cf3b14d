"""Configuration hooks around a reload that do not return: the reload and every later one go
on after the bound that the option comments' before-reload functions have, the user hears once
which hook it was, and the hook's own thread ends when the hook does."""
from __future__ import annotations

import pytest

BOUND = 5.0

CONFIG = """\
import threading, time
from tessaly.vexil.core.config import BaseConfig
calls = []
class Config(BaseConfig):
    def {hook}(self, *args):
        calls.append(1)
        if len(calls) == 1:
            time.sleep({first_call})   # past the bound, then it ends on its own
            print("first hook call ended", flush=True)
        elif len(calls) == 2:
            threading.Event().wait()    # never returns
"""

PROGRAM = """\
import time, lib
while True:
    print("value", lib.value(), flush=True)
    time.sleep(0.1)
"""


@pytest.mark.parametrize("hook", ["before_reload", "after_reload"])
def test_a_hook_that_does_not_return_leaves_reloading_going_on(project, hook):
    project.write("tessaly_config.py", CONFIG.format(hook=hook, first_call=BOUND + 3))
    project.write("lib.py", "def value():\n    return 1\n")
    project.write("app.py", PROGRAM)
    prog = project.start("run", "app.py")
    prog.wait_for("value 1")
    # Each hook call is waited for at most the bound; three saves, of which two meet a hook
    # that is still running past it.
    for value in (2, 3, 4):
        prog.edit("lib.py", f"def value():\n    return {value}\n")
        prog.wait_for(f"value {value}", timeout=BOUND + 30)
    prog.wait_for("first hook call ended", timeout=30)
    told = [line for line in prog.stderr.splitlines() if "is still running after" in line]
    assert len(told) == 1, prog.stderr
    assert f"tessaly_config.py: Config.{hook} is still running after {BOUND} seconds" in told[0]
    assert "internal error" not in prog.stderr and "Traceback" not in prog.stderr


def test_a_hook_that_returns_is_waited_for_and_its_error_printed(project):
    project.write("tessaly_config.py", """\
        import time
        from tessaly.vexil.core.config import BaseConfig
        class Config(BaseConfig):
            def before_reload(self, path):
                time.sleep(0.5)
                print("before", path.name, flush=True)
            def after_reload(self, path, actions):
                raise ValueError("after hook broke")
        """)
    project.write("lib.py", "def value():\n    return 1\n")
    project.write("app.py", PROGRAM)
    prog = project.start("run", "app.py")
    prog.wait_for("value 1")
    prog.edit("lib.py", "def value():\n    return 2\n")
    out = prog.wait_for("value 2", timeout=30)
    # The reload came after the before hook had returned.
    assert out.index("before lib.py") < out.index("value 2")
    prog.wait_for("ValueError: after hook broke", stream="stderr")
    prog.edit("lib.py", "def value():\n    return 3\n")
    prog.wait_for("value 3", timeout=30)
    assert "is still running" not in prog.stderr
