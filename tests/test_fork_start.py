"""Forks at any moment of the engine's start: from the program's first line, from its main
thread and from another, with the standard logging loaded before the engine's watches load it
or not. A child that then imports and uses what the watches' start imports must not hang on a
lock the parent's engine threads held at the fork, and the parent goes on reloading."""
from __future__ import annotations

import os
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")

# Each form runs this many programs; a form whose programs hang one run in five would pass
# unseen with a chance of 0.8 ** RUNS (under 1 in 60).
RUNS = 20
# The loop forks for this long: well past the watches' start (a tenth of a second in, or later
# while the program imports) and the end of the imports they make.
FORK_SECONDS = 1.5

PROGRAM = """\
{first}
import os, sys, threading, time

def storm():
    count = 0
    deadline = time.monotonic() + {seconds}
    while time.monotonic() < deadline:
        pid = os.fork()
        if pid == 0:
            # What the watches' start imports, used in the child; then a fork of its own.
            import logging, queue, selectors
            logging.getLogger("child").addHandler(logging.NullHandler())
            logging.getLogger("child").info("in the child")
            inner = os.fork()
            if inner == 0:
                os._exit(0)
            os.waitpid(inner, 0)
            os._exit(3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 3, status
        count += 1
    print("forks", count, flush=True)

if {in_thread}:
    t = threading.Thread(target=storm)
    t.start()
    t.join()
else:
    storm()
"""

FORMS = {
    "main thread": {"first": "", "in_thread": False},
    "main thread, logging first": {"first": "import logging", "in_thread": False},
    "other thread": {"first": "", "in_thread": True},
    "other thread, logging first": {"first": "import logging", "in_thread": True},
}


@pytest.mark.parametrize("form", list(FORMS))
def test_forks_from_the_first_line_never_hang(project, form):
    project.write("app.py", PROGRAM.format(seconds=FORK_SECONDS, **FORMS[form]))

    def one_run(_):
        try:
            return project.run("run", "app.py", timeout=30 + FORK_SECONDS)
        except Exception as error:  # a hang: the time-out
            return error

    with ThreadPoolExecutor(max_workers=5) as pool:
        results = list(pool.map(one_run, range(RUNS)))
    hung = [r for r in results if isinstance(r, Exception)]
    assert not hung, f"{len(hung)} of {RUNS} runs hung: {hung[0]}"
    for res in results:
        assert res.returncode == 0, res.stderr
        assert res.stdout.startswith("forks "), res.stdout
        assert int(res.stdout.split()[1]) > 10
        assert "Exception ignored" not in res.stderr and "internal error" not in res.stderr, res.stderr


def test_the_parent_reloads_after_forking_through_its_start(project):
    project.write("lib.py", "def value():\n    return 1\n")
    project.write("app.py", PROGRAM.format(seconds=FORK_SECONDS, first="import logging", in_thread=False)
                  + "import lib\nprint('ready', flush=True)\nwhile True:\n"
                    "    print('value', lib.value(), flush=True)\n    time.sleep(0.1)\n")
    prog = project.start("run", "app.py")
    prog.wait_for("value 1", timeout=30)
    prog.edit("lib.py", "def value():\n    return 2\n")
    prog.wait_for("value 2", timeout=30)
    assert "internal error" not in prog.stderr
