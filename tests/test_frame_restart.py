"""Running frames follow the edit: a function stopped under the debugger is edited and saved, and
its frame starts again with the same arguments, its mementos and the new body; a module body
stopped at a module-level breakpoint runs again from its top; the IDE's "DropFrame" runs a call
again; a thread the debugger does not hold keeps its old body until it returns; a frame update
that fails is told to the terminal and the IDE, and the reload stands.

Programs run as the IDE starts them (`tessaly pydev_proxy <pydevd's script> ... --file app.py`)
against the fake IDE debug server and the fake IDE plug-in, and are edited on disk while stopped."""
from __future__ import annotations

import re
import subprocess
import textwrap
import time

import pytest

from conftest import PYTHON
from fake_ide import CMD_THREAD_SUSPEND, FakeIde
from fake_plugin import FakePlugin
from live import save
from test_debugger_bridge import PYDEVD_SCRIPT, Debugged, frames_of

pytestmark = pytest.mark.skipif(not __import__("pathlib").Path(PYDEVD_SCRIPT).exists(),
                                reason="Debian's pydevd is not installed")

# The user's after_reload hook prints the public kinds of the actions it receives. The hook's
# thread and the program print at the same time: each line that a test reads is one write.
CONFIG = """\
from tessaly.vexil.core.config import BaseConfig


class Config(BaseConfig):
    def after_reload(self, path, actions):
        print(f"HOOK {sorted(type(a).__name__ for a in actions)}\\n", end="", flush=True)
"""

# The program calls work.run() once the file "go" exists, prints its result and waits for "stop".
# Each line is written as one text, its line end included: the engine's lines come on the same
# stream from its own thread, and may fall between the pieces of a print.
APP = """\
import os
import time

import work


def main():
    while not os.path.exists("go"):
        time.sleep(0.05)
    print("START", flush=True)
    print(f"RESULT {work.run()}\\n", end="", flush=True)
    while not os.path.exists("stop"):
        time.sleep(0.05)


main()
"""

BOX = """\
class Box:
    def __init__(self, n):
        self.n = n

    def f(self, m):
        c = self.n * m
        return ("old", c)


def run():
    return Box(3).f(4)
"""
BOX_BASE = "class Base:\n    def f(self, m):\n        return 100\n\n\n"

# Each case: work.py, the line of its breakpoint (in the function to restart) and its function's
# name, the edit (old text, new text) and the result the caller prints after the restart. Several
# lines are breakpoints without a function name.
CASES = {
    "plain function": ("""\
        def f(a, b):
            c = a + b
            return ("old", c)


        def run():
            return f(2, 3)
        """, 2, "f", ('("old", c)', '("new", c * 10)'), "('new', 50)"),
    "positional-only, *args, keyword-only, **kwargs": ("""\
        def f(a, /, b, *rest, k, **more):
            c = (a, b, rest, k, sorted(more.items()))
            return ("old", c)


        def run():
            return f(1, 2, 3, 4, k=5, z=6)
        """, 2, "f", ('("old", c)', '("new", c)'), "('new', (1, 2, (3, 4), 5, [('z', 6)]))"),
    "a method": (BOX, 6, "f", ('("old", c)', '("new", c + 1)'), "('new', 13)"),
    # The live method had no __class__ cell: the restarted call runs the new body through the
    # closure the update built, super() finding the live class.
    "a method that now calls super()": (BOX_BASE + BOX.replace("class Box:", "class Box(Base):"), 11, "f",
                                        ('("old", c)', '("new", c + super().f(m))'), "('new', 112)"),
    # Breakpoints on every line of the nested body, as the IDE sets them (no function name): the
    # reload's engine thread runs code compiled under this file's name (the closure's new code is
    # built there), and must stop at none of them.
    "a nested function": ("""\
        def outer(k):
            def f(a):
                c = a + k
                d = c * 2
                return ("old", d)
            return f


        def run():
            return outer(10)(5)
        """, (3, 4, 5), "f", ('("old", d)', '("new", d + 1)'), "('new', 31)"),
    # The restart leaves the old call's `with` blocks through their exits: the lock is free for
    # the new call, which takes it again.
    "a `with` body holding a lock": ("""\
        import threading

        lock = threading.Lock()


        def f(a):
            with lock:
                c = a + 1
                return ("old", c)


        def run():
            return (f(1), lock.locked())
        """, 8, "f", ('("old", c)', '("new", c)'), "(('new', 2), False)"),
    "nested `with` bodies: a re-entrant lock and a class's exit": ("""\
        import threading

        lock = threading.RLock()
        scopes = [0]


        class Scope:
            def __enter__(self):
                scopes[0] += 1

            def __exit__(self, *exc):
                scopes[0] -= 1


        def f(a):
            with lock:
                with Scope():
                    c = a + 1
                    return ("old", c)


        def run():
            return (f(1), lock._is_owned(), scopes[0])
        """, 18, "f", ('("old", c)', '("new", c)'), "(('new', 2), False, 0)"),
    "an `async with` body holding an asyncio lock": ("""\
        import asyncio


        async def f(lock, a):
            async with lock:
                c = a + 1
                await asyncio.sleep(0)
                return ("old", c)


        async def main():
            lock = asyncio.Lock()
            return (await f(lock, 1), lock.locked())


        def run():
            return asyncio.run(main())
        """, 6, "f", ('("old", c)', '("new", c)'), "(('new', 2), False)"),
    "a coroutine in an event loop": ("""\
        import asyncio


        async def f(x):
            c = x * 2
            await asyncio.sleep(0)
            return ("old", c)


        def run():
            return asyncio.run(f(21))
        """, 5, "f", ('("old", c)', '("new", c)'), "('new', 42)"),
}


class Run:
    """One program under pydevd and the engine, with the fake IDE and the fake plug-in."""

    def __init__(self, project, app: str, work: str | None = None, breakpoints=(), env: dict | None = None,
                 plugin: bool = True, config: str = CONFIG):
        project.write("app.py", app)
        project.write("tessaly_config.py", config)
        if work is not None:
            project.write("work.py", work)
        self.project = project
        self.plugin = FakePlugin()
        self.ide = FakeIde(timeout=90)
        # With no IDE type the engine watches the files itself (the plug-in does not save for it).
        self.debugged = Debugged(project.folder, project.home, self.ide, engine=True,
                                 env={**(self.plugin.env if plugin else {}), "QZ_IDE_TYPE": "", **(env or {})})
        if plugin:
            self.plugin.wait_connected(60)
            self.plugin.wait_for_id("Handshake", timeout=60)
        for file, line, name in breakpoints:
            self.ide.set_break(project.folder / file, line, func_name=name)
        time.sleep(1)

    def go(self):
        (self.project.folder / "go").write_text("")
        self.debugged.wait_output("START")

    def out(self) -> str:
        return "".join(self.debugged.out)

    def err(self) -> str:
        return "".join(self.debugged.err)

    def edit(self, name: str, old: str, new: str):
        path = self.project.folder / name
        text = path.read_text()
        assert old in text
        save(path, text.replace(old, new))

    def resume_all_from(self, first: int):
        """Resumes every suspension from the `first` on, as they come, until the program prints
        its result (the restarted call stops again at its breakpoint)."""
        seen = first
        deadline = time.monotonic() + 60
        while "RESULT" not in self.out():
            assert time.monotonic() < deadline, f"no result; stdout:\n{self.out()}\nstderr:\n{self.err()}"
            if len(self.ide.suspensions) > seen:
                self.ide.resume(self.ide.suspensions[seen].thread_id)
                seen += 1
            time.sleep(0.05)

    def close(self):
        self.debugged.kill()
        print("stdout:\n" + self.out() + "\nstderr:\n" + self.err())  # shown when the test fails
        self.ide.close()
        self.plugin.close()


@pytest.fixture
def run(project):
    started = []

    def start(*args, **kw):
        started.append(Run(project, *args, **kw))
        return started[-1]

    yield start
    for r in started:
        r.close()


def plugin_stacks(messages: list[dict]) -> list[list[dict]]:
    """The stacks of the program's one thread that the plug-in got, in order."""
    return [next(iter(m["content"].values())) for m in messages if m["ID"] == "StackUpdate"]


def assert_plugin_stack_as_deep_as_first(r):
    """Once the restarted call (or body) runs, the plug-in's stack is as deep as at the first stop:
    the old frame that waits below it in its reload handler is not in it."""
    first = plugin_stacks(r.plugin.messages)[0]
    newer = r.plugin.wait_for(lambda ms: [s for s in plugin_stacks(ms) if s[0]["frame_id"] != first[0]["frame_id"]],
                              20, "the stack of the restarted frame")
    assert len(newer[-1]) == len(first), newer[-1]


def first_body_line(text: str, name: str, below: int) -> int:
    """The line of the first statement of the function `name` in `text` whose `def` is the last one
    above line `below` (one-line `def`s only): a base class may define a method of the same name."""
    lines = text.splitlines()
    defs = [n for n, line in enumerate(lines, 1) if re.match(rf"\s*(async )?def {name}\(", line) and n < below]
    return defs[-1] + 1


def result_line(out: str) -> str:
    return re.search(r"^RESULT (.*)$", out, re.M).group(1)


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_a_stopped_function_edited_and_saved_restarts_with_the_new_body(run, project, case):
    work, line, name, (old, new), expected = CASES[case]
    work = textwrap.dedent(work)
    breakpoints = [("work.py", line, name)] if isinstance(line, int) else [("work.py", n, "None") for n in line]
    r = run(APP, work, breakpoints=breakpoints)
    r.go()
    first = r.ide.next_suspension(0)
    assert frames_of(first)[0][:2] == (name, "work.py")
    r.edit("work.py", old, new)
    # The restarted call stops at the first line of its new body, as a restarted frame does in
    # an IDE. The IDE sees the stack that python has running the new body: the same calls as at
    # the first stop, without the old frame that waits in its reload handler below the new one.
    again = r.ide.next_suspension(1, timeout=20)
    stop = line if isinstance(line, int) else min(line)
    assert frames_of(again) == [(name, "work.py", first_body_line(work, name, stop))] + frames_of(first)[1:]
    assert_plugin_stack_as_deep_as_first(r)
    r.resume_all_from(1)
    assert result_line(r.out()) == expected, r.err()
    assert {s.thread_id for s in r.ide.suspensions} == {first.thread_id}
    assert "UpdateFrame" in re.search(r"^HOOK (.*)$", r.out(), re.M).group(1)
    update = r.plugin.wait_for_id("ModuleUpdate")[0]
    assert any(a["name"] == "UpdateFrame" for a in update["actions"]), update
    assert re.search(r"Update Frame function: work\.[\w.]*f\(", r.out())
    # The same program with the new text under plain python gives the same result.
    (project.folder / "go").write_text("")
    (project.folder / "stop").write_text("")
    plain = subprocess.run([PYTHON, "-c", "import work; print('RESULT', work.run())"], cwd=project.folder,
                           capture_output=True, text=True, timeout=60)
    assert result_line(plain.stdout) == expected


def test_a_restarted_frame_saved_again_restarts_again_with_the_newest_body(run):
    # The first restart leaves the old frame in its reload handler below the new call: the second
    # save restarts the new call, the frame that runs the function now.
    work, line, name, _, _ = CASES["plain function"]
    r = run(APP, textwrap.dedent(work), breakpoints=[("work.py", line, name)])
    r.go()
    r.ide.next_suspension(0)
    for n, (old, new) in enumerate([('("old", c)', '("one", c)'), ('("one", c)', '("two", c + 1)')], start=1):
        r.edit("work.py", old, new)
        again = r.ide.next_suspension(n, timeout=20)
        assert frames_of(again)[0][:3] == (name, "work.py", line)
        assert frames_of(again) == frames_of(r.ide.suspensions[0])
    r.resume_all_from(2)
    assert result_line(r.out()) == "('two', 6)", r.err()
    assert len(re.findall(r"Update Frame function: work\.f\(", r.out())) == 2


# Stopped at a breakpoint inside f's body, the user saves a fix: the restarted call stops at the
# first line of f's new body, as a restarted frame does in an IDE, so that the IDE's next step
# steps it. The steps go on through the new body line by line.
STEPPED_WORK = """\
def f(a):
    b = a + 1
    c = b * 2
    return ("old", c)


def run():
    return f(1)
"""


def test_a_step_after_a_save_restarted_the_stopped_frame_steps_the_new_body(run, project):
    r = run(APP, STEPPED_WORK, breakpoints=[("work.py", 3, "f")])
    r.go()
    first = r.ide.next_suspension(0)
    assert frames_of(first)[0] == ("f", "work.py", 3)
    r.edit("work.py", "    b = a + 1\n", "    b = a + 10\n    b += 1\n")
    restarted = r.ide.next_suspension(1, timeout=30)
    assert frames_of(restarted) == [("f", "work.py", 2)] + frames_of(first)[1:]
    assert "RESULT" not in r.out()
    lines = []
    for n in range(2, 5):
        r.ide.step_over(restarted.thread_id)
        lines.append(frames_of(r.ide.next_suspension(n, timeout=30))[0])
    assert lines == [("f", "work.py", 3), ("f", "work.py", 4), ("f", "work.py", 5)], lines
    r.ide.resume(restarted.thread_id)
    r.debugged.wait_output("RESULT")
    assert result_line(r.out()) == "('old', 24)", r.err()
    assert {s.thread_id for s in r.ide.suspensions} == {first.thread_id}


HELD_APP = """\
import os
import time


def compute(a, b):
    return a / b


def main():
    while not os.path.exists("go"):
        time.sleep(0.05)
    print("START", flush=True)
    print(f"RESULT {compute(6, 0)}\\n", end="", flush=True)
    print("AFTER", flush=True)


main()
"""


def test_a_held_exception_fixed_by_a_save_restarts_and_ends_as_the_fixed_program(run, project):
    r = run(HELD_APP)
    r.go()
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit("app.py", "return a / b", "return a / (b + 3)")
    r.debugged.wait_output("AFTER")
    code, out = r.debugged.finish()
    r.plugin.wait_for_id("ClearThreadError", timeout=30)
    # The fixed program under plain python.
    (project.folder / "go").write_text("")
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    assert (code, result_line(out)) == (plain.returncode, result_line(plain.stdout)) == (0, "2.0")


# Each case: work.py, whose f raises in a call from work.run(), and the save that fixes it. A
# fix that adds or removes lines above the raising one also moves run's lines: run, whose body is
# the same, is not restarted (its call line returns: it could not be). In a recursion the outer
# calls cannot be set back to their call lines, which return: the innermost call restarts.
HELD_CASES = {
    "recursion": ("""\
        def f(n):
            if n == 0:
                return 1 / 0
            return f(n - 1) + 1


        def run():
            return f(4)
        """, ("1 / 0", "1 / 1")),
    "lines added above": ("""\
        def f(a):
            c = a + 1
            return c / 0


        def run():
            return f(1)
        """, ("    return c / 0", "    c = c * 10\n    c += 1\n    return c / 3")),
    "lines removed above": ("""\
        def f(a):
            c = a + 1
            c = c * 10
            d = c / 0
            return d


        def run():
            return f(1)
        """, ("    c = c * 10\n    d = c / 0\n", "    d = c / 2\n")),
}


@pytest.mark.parametrize("case", list(HELD_CASES), ids=list(HELD_CASES))
def test_a_held_exception_in_a_called_function_fixed_by_a_save_ends_as_the_fixed_program(run, project, case):
    work, (old, new) = HELD_CASES[case]
    r = run(APP, textwrap.dedent(work))
    r.go()
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit("work.py", old, new)
    r.debugged.wait_output("RESULT")
    r.plugin.wait_for_id("ClearThreadError", timeout=30)
    (project.folder / "stop").write_text("")
    code, out = r.debugged.finish()
    plain = subprocess.run([PYTHON, "-c", "import work; print('RESULT', work.run())"], cwd=project.folder,
                           capture_output=True, text=True, timeout=60)
    assert (code, result_line(out)) == (0, result_line(plain.stdout)), out + r.err()
    assert "cannot be dropped" not in out + r.err().split("The call of")[0] and "internal error" not in out + r.err()
    assert len(re.findall(r"Update Frame function: work\.f\(", out)) == 1, out
    if case == "recursion":
        assert ('The call of "work.f" at line 4 cannot restart' in r.err()
                and 'The newer call of "work.f" restarts with the new code instead' in r.err()), r.err()


PARAMETER_WORK = """\
def f(a, b):
    return a / b


def run():
    return f(1, 0)
"""


def test_a_restart_whose_new_signature_refuses_the_old_arguments_holds_the_caller_as_python_reports_it(run, project):
    # The fix drops f's second parameter: the restarted call, made with the old arguments, fails
    # in run's call line, where python's traceback shows it (no line of the engine's own code);
    # run is held there, and a fix of its call restarts it.
    r = run(APP, PARAMETER_WORK)
    r.go()
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit("work.py", "def f(a, b):\n    return a / b", "def f(a):\n    return a / 2")
    r.plugin.wait_for_id("ThreadError", timeout=60, count=2)
    deadline = time.monotonic() + 30
    while "takes 1 positional argument" not in r.err():
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    plain = subprocess.run([PYTHON, "-c", "import work; work.run()"], cwd=project.folder, capture_output=True,
                           text=True, timeout=60)
    held = re.sub(r"\x1b\[[\d;]*m", "", r.err())
    held = held[held.rindex("Traceback"):held.index("TypeError", held.rindex("Traceback"))]
    assert re.findall(r'line (\d+), in (\w+)', held) == re.findall(r'line (\d+), in (\w+)', plain.stderr)[-1:] == [("6", "run")]
    r.edit("work.py", "f(1, 0)", "f(1)")
    r.debugged.wait_output("RESULT")
    (project.folder / "stop").write_text("")
    code, out = r.debugged.finish()
    assert (code, result_line(out)) == (0, "0.5"), out + r.err()


# A lambda has no handler of its own: its exception holds the frame whose call raised, and the
# lambda's frame has ended. A fix of the lambda restarts that frame, which calls the fixed lambda.
# Each case: work.py, the fix, and the function whose frame holds the exception.
LAMBDA_HOLDS = {
    "a module's lambda called by run": ("""\
        g = lambda x: 10 / x


        def run():
            return g(0)
        """, ("10 / x", "10 / (x + 1)"), "run"),
    "a module's lambda handed to a function that calls it": ("""\
        g = lambda x: 10 / x


        def call(h, v):
            w = v * 2
            return h(w)


        def run():
            return call(g, 0)
        """, ("10 / x", "10 / (x + 4)"), "call"),
    "a lambda made by a function that has returned": ("""\
        def make(k):
            return lambda x: k / x


        g = make(10)


        def run():
            return g(0)
        """, ("k / x", "k / (x + 5)"), "run"),
    "a lambda of a class": ("""\
        class Box:
            part = lambda self, x: 10 / x


        def run():
            return Box().part(0)
        """, ("10 / x", "10 / (x + 2)"), "run"),
}


@pytest.mark.parametrize("case", list(LAMBDA_HOLDS), ids=list(LAMBDA_HOLDS))
def test_a_fixed_lambda_restarts_the_frame_whose_call_raised(run, project, case):
    work, (old, new), holder = LAMBDA_HOLDS[case]
    r = run(APP, textwrap.dedent(work))
    r.go()
    held = r.ide.next_suspension(0)
    assert frames_of(held)[0][0] == holder, frames_of(held)
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit("work.py", old, new)
    r.debugged.wait_output("RESULT")
    r.plugin.wait_for_id("ClearThreadError", timeout=30)
    (project.folder / "stop").write_text("")
    code, out = r.debugged.finish()
    plain = subprocess.run([PYTHON, "-c", "import work; print('RESULT', work.run())"], cwd=project.folder,
                           capture_output=True, text=True, timeout=60)
    assert (code, result_line(out)) == (0, result_line(plain.stdout)), out + r.err()
    assert len(re.findall(rf"Update Frame function: work\.{holder}\(", out)) == 1, out
    assert "stays held" not in r.err() and "internal error" not in out + r.err()


# Held exceptions away from the main thread's plain calls: each case is work.py (run() gives the
# result), the file and the fix, and the number of threads held at once. The fix restarts each
# held frame and the program ends as the fixed program does under python.
HELD_PLACES = {
    "two threads of the program at once": ("""\
        import threading


        def f(x):
            return 10 / x


        def run():
            out = []
            ts = [threading.Thread(target=lambda: out.append(f(0))) for _ in range(2)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            return out
        """, "work.py", ("10 / x", "10 / (x + 1)"), 2),
    "an asyncio task": ("""\
        import asyncio


        async def f(x):
            await asyncio.sleep(0)
            return 10 / x


        async def main():
            return await asyncio.create_task(f(0))


        def run():
            return asyncio.run(main())
        """, "work.py", ("10 / x", "10 / (x + 1)"), 1),
    "__del__": ("""\
        import gc


        class K:
            def __del__(self):
                print(f"DEL {10 / self.x}\\n", end="", flush=True)


        def run():
            k = K()
            k.x = 0
            del k
            gc.collect()
            return "done"
        """, "work.py", ("10 / self.x", "10 / (self.x + 1)"), 1),
    "an imported module's top level": ("""\
        def run():
            import conf
            return conf.V
        """, "conf.py", ("V = 10 / 0", "V = 10 / 2"), 1),
}


@pytest.mark.parametrize("case", list(HELD_PLACES), ids=list(HELD_PLACES))
def test_a_held_exception_away_from_the_main_calls_is_restarted_by_its_fix(run, project, case):
    work, file, (old, new), threads = HELD_PLACES[case]
    project.write("conf.py", "import os\nA = 1\nV = 10 / 0\nB = 2\n")
    r = run(APP, textwrap.dedent(work))
    r.go()
    r.plugin.wait_for_id("ThreadError", timeout=60, count=threads)
    r.edit(file, old, new)
    r.debugged.wait_output("RESULT")
    (project.folder / "stop").write_text("")
    code, out = r.debugged.finish()
    plain = subprocess.run([PYTHON, "-c", "import work; print('RESULT', work.run())"], cwd=project.folder,
                           capture_output=True, text=True, timeout=60)
    assert (code, result_line(out)) == (0, result_line(plain.stdout)), out + r.err()
    assert re.findall(r"^DEL .*$", out, re.M) == re.findall(r"^DEL .*$", plain.stdout, re.M)
    assert len(re.findall(r"Update Frame (function|module): ", out)) == threads, out
    assert len(r.ide.suspensions) == threads and "internal error" not in out + r.err()


# A generator held at an error in the middle of its items: the fix restarts its frame, and the
# consumer goes on from the item it stood at, with the new code's items from there on (it does not
# get the items it already took again). Each case: work.py, the fix, and the result run() gives:
# the old code's items before the error, then the new call's items past as many.
HELD_GENERATORS = {
    # Old items -5.0, -10.0, then 10 / 0; new items -6.66.., -20.0, 20.0, 6.66.., 4.0.
    "a for loop": ("""\
        def numbers(x):
            for i in range(5):
                yield 10 / (i - x)


        def run():
            out = []
            for v in numbers(2):
                out.append(v)
            return out
        """, ("10 / (i - x)", "10 / (i - x + 0.5)"), "[-5.0, -10.0, 20.0, 6.666666666666667, 4.0]"),
    # The items handed out through `yield from` count as well: 0, 1, then -10.0 were taken.
    "items of yield from": ("""\
        def numbers(x):
            yield from range(2)
            for i in range(3):
                yield 10 / (i - x)


        def run():
            return list(numbers(1))
        """, ("10 / (i - x)", "10 / (i - x + 0.5)"), "[0, 1, -10.0, 20.0, 6.666666666666667]"),
    # The new code has fewer items than the consumer took: the restarted call ends, with the new
    # code's return value.
    "a fix with fewer items than were taken": ("""\
        def numbers(x):
            for i in range(4):
                yield 10 / (i - x)
            return "old end"


        def collect():
            end = yield from numbers(2)
            yield end


        def run():
            return list(collect())
        """, ("range(4):\n        yield 10 / (i - x)\n    return \"old end\"",
              "range(1):\n        yield 10 / (i - x + 0.5)\n    return \"new end\""),
        "[-5.0, -10.0, 'new end']"),
    "an async generator": ("""\
        import asyncio


        async def numbers(x):
            for i in range(4):
                await asyncio.sleep(0)
                yield 10 / (i - x)


        async def main():
            return [v async for v in numbers(1)]


        def run():
            return asyncio.run(main())
        """, ("10 / (i - x)", "10 / (i - x + 0.5)"), "[-10.0, 20.0, 6.666666666666667, 4.0]"),
}


@pytest.mark.parametrize("case", list(HELD_GENERATORS), ids=list(HELD_GENERATORS))
def test_a_held_generator_restarted_by_its_fix_goes_on_from_the_consumers_item(run, project, case):
    work, (old, new), expected = HELD_GENERATORS[case]
    r = run(APP, textwrap.dedent(work))
    r.go()
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit("work.py", old, new)
    r.debugged.wait_output("RESULT")
    (project.folder / "stop").write_text("")
    code, out = r.debugged.finish()
    assert (code, result_line(out)) == (0, expected), out + r.err()
    assert len(re.findall(r"Update Frame function: work\.numbers\(", out)) == 1, out
    assert "internal error" not in out + r.err()


def test_a_fix_that_raises_holds_the_restarted_frame_again(run, project):
    r = run(APP, "def f(x):\n    return 10 / x\n\n\ndef run():\n    return f(0)\n")
    r.go()
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit("work.py", "10 / x", "10 / undefined_name")
    again = r.ide.next_suspension(1, timeout=30)
    assert frames_of(again)[0][:2] == ("f", "work.py")
    r.plugin.wait_for_id("ThreadError", timeout=60, count=2)
    r.ide.resume(again.thread_id)
    code, _ = r.debugged.finish()
    plain = subprocess.run([PYTHON, "-c", "import work; work.run()"], cwd=project.folder, capture_output=True,
                           text=True, timeout=60)
    assert code == plain.returncode == 1
    assert "NameError: name 'undefined_name' is not defined" in r.err() and "ZeroDivisionError" in r.err()
    assert "RESULT" not in r.out()


# Saves that change no function running on the held thread's stack, nor the code its exception
# came out of: a value of another file that f reads.
UNCHANGED_HOLDS = {
    "another file": ({"conf.py": "D = 0\n", "work.py": "import conf\n\n\ndef f():\n    return 10 / conf.D\n\n\n"
                      "def run():\n    return f()\n"}, ("conf.py", "D = 0", "D = 2"), "work.f"),
}


@pytest.mark.parametrize("case", list(UNCHANGED_HOLDS), ids=list(UNCHANGED_HOLDS))
def test_a_save_that_restarts_no_held_frame_says_the_frame_stays_held(run, project, case):
    files, edit, held_name = UNCHANGED_HOLDS[case]
    for name, text in files.items():
        project.write(name, text)
    r = run(APP)
    r.go()
    held = r.ide.next_suspension(0)
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit(*edit)
    deadline = time.monotonic() + 60
    while "stays held" not in r.err():
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    assert f'The frame of "{held_name}" stays held at its exception' in r.err(), r.err()
    assert "resume the debugger to let the exception go on" in r.err()
    assert "Update Frame" not in r.out() and "RESULT" not in r.out() and r.debugged.proc.poll() is None
    # Resumed, the exception goes on and ends the program as under python.
    r.ide.resume(held.thread_id)
    code, _ = r.debugged.finish()
    assert code == 1 and r.err().count("stays held") == 1, r.err()
    assert "internal error" not in r.out() + r.err()


# A thread the debugger does not hold runs f's old body to its end; its next call runs the new one.
WORKER_APP = """\
import os
import threading
import time

import work


def loop():
    while not os.path.exists("stop"):
        print(f"CALL {work.f()}\\n", end="", flush=True)


main = threading.Thread(target=loop)
main.start()
main.join()
"""
WORKER = """\
import os
import time


def f():
    while not os.path.exists("next"):
        time.sleep(0.02)
    os.remove("next")
    return "old"
"""


def test_a_thread_not_held_keeps_the_old_body_until_it_returns(run, project):
    r = run(WORKER_APP, WORKER)
    time.sleep(2)
    r.edit("work.py", 'return "old"', 'return "new"')
    deadline = time.monotonic() + 60
    while "Update Function" not in r.out():
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    (project.folder / "next").write_text("")
    while r.out().count("CALL") < 1:
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    (project.folder / "next").write_text("")
    while r.out().count("CALL") < 2:
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    (project.folder / "stop").write_text("")
    (project.folder / "next").write_text("")
    assert re.findall(r"^CALL (\w+)$", r.out(), re.M)[:2] == ["old", "new"]
    assert "Update Frame" not in r.out()


# Each caller steps off its call line before the drop sets it back there: the calls stand alone.
DROP_APP = """\
import os
import time

calls = []


def c(n):
    calls.append(n)
    return n * 2


def b(n):
    x = c(n)
    return x + 1


def a(n):
    y = b(n)
    return y + 1


def main():
    while not os.path.exists("go"):
        time.sleep(0.05)
    print("START", flush=True)
    result = a(5)
    print(f"RESULT {result} {calls}\\n", end="", flush=True)


main()
"""
CALL_LINE = DROP_APP.splitlines().index("    result = a(5)") + 1


def frame_ids(ide, suspension_number: int) -> dict[str, int]:
    """The frame ids by function name of the IDE's n-th thread-suspended message."""
    texts = [text for cmd, text in ide.received if cmd == CMD_THREAD_SUSPEND]
    return {name: int(ident) for ident, name in re.findall(r'<frame id="(\d+)" name="([^"]*)"', texts[suspension_number])}


def test_drop_frame_from_the_ide_runs_the_call_line_again(run, project):
    r = run(DROP_APP, breakpoints=[("app.py", 8, "c")])
    r.go()
    first = r.ide.next_suspension(0)
    assert [f[0] for f in frames_of(first)[:4]] == ["c", "b", "a", "main"]
    r.plugin.send({"ID": "DropFrame", "frame_id": frame_ids(r.ide, 0)["a"]})
    # One suspension after the last of the three drops: in main, on the line of the call.
    after = r.ide.next_suspension(1)
    assert frames_of(after)[0][:3] == ("main", "app.py", CALL_LINE)
    dropped = [m for m in r.plugin.messages if m["ID"] == "FrameDropped"]
    assert len(dropped) == 3
    time.sleep(1)
    assert len(r.ide.suspensions) == 2
    r.ide.resume(after.thread_id)
    # The call runs again and stops at the breakpoint once more.
    again = r.ide.next_suspension(2)
    assert frames_of(again)[0][0] == "c"
    r.ide.resume(again.thread_id)
    r.debugged.wait_output("RESULT")
    assert result_line(r.out()) == "12 [5]"


# b's call of c stands on the line that returns: once c returns, b has no line left at which
# the debugger could set it back, so c cannot be dropped.
RETURNING_APP = DROP_APP.replace("    x = c(n)\n    return x + 1\n", "    return c(n) + 1\n")


def test_a_drop_whose_caller_returns_on_the_call_line_is_refused_before_anything_moves(run, project):
    r = run(RETURNING_APP, breakpoints=[("app.py", 8, "c")])
    r.go()
    first = r.ide.next_suspension(0)
    r.plugin.send({"ID": "DropFrame", "frame_id": frame_ids(r.ide, 0)["c"]})
    deadline = time.monotonic() + 30
    while "cannot be dropped" not in r.out() + r.err():
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    assert 'its caller "__main__.b" returns on line 13' in r.out() + r.err()
    # Nothing moved: no drop announced, the thread still suspended in c, which then returns its
    # own result to b.
    time.sleep(1)
    assert [m for m in r.plugin.messages if m["ID"] == "FrameDropped"] == []
    assert len(r.ide.suspensions) == 1
    r.ide.resume(first.thread_id)
    r.debugged.wait_output("RESULT")
    assert result_line(r.out()) == "12 [5]"
    assert "internal error" not in r.out() + r.err()


CALLER = """\
def g(n):
    m = n + 1
    return m


def f(n):
    k = g(n)
    return ("old", k)


def run():
    return f(1)
"""


def test_a_changed_caller_restarts_once_its_callee_is_dropped(run, project):
    # Stopped in g; the edit changes only f, which called it.
    r = run(APP, CALLER, breakpoints=[("work.py", 2, "g")])
    r.go()
    first = r.ide.next_suspension(0)
    assert [f[0] for f in frames_of(first)[:2]] == ["g", "f"]
    r.edit("work.py", '("old", k)', '("new", k * 100)')
    r.resume_all_from(1)
    assert result_line(r.out()) == "('new', 200)"
    assert "Update Frame function: work.f(" in r.out()
    assert len([m for m in r.plugin.messages if m["ID"] == "FrameDropped"]) == 1


def test_a_changed_caller_whose_call_line_returns_keeps_its_old_code_and_the_reload_stands(run, project):
    # Stopped in g; f's call of g stands on its return line, so g cannot be dropped and f not
    # restarted: the update fails before anything moves, and the next call of f runs the new code.
    caller = CALLER.replace("    k = g(n)\n    return (\"old\", k)\n", "    return (\"old\", g(n))\n")
    r = run(TWICE_APP, caller, breakpoints=[("work.py", 2, "g")])
    r.go()
    first = r.ide.next_suspension(0)
    r.edit("work.py", '("old", g(n))', '("new", g(n) * 100)')
    deadline = time.monotonic() + 60
    while "goes on with its old code" not in r.err():
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    assert 'Could not drop the frame of "work.g" to restart "work.f"' in r.err()
    assert "cannot be dropped" in r.err()
    r.ide.resume(first.thread_id)
    second = r.ide.next_suspension(1)  # the second call stops in g too
    r.ide.resume(second.thread_id)
    r.debugged.wait_output("SECOND")
    assert result_line(r.out()) == "('old', 2)"
    assert re.search(r"^SECOND (.*)$", r.out(), re.M).group(1) == "('new', 200)"
    assert [m for m in r.plugin.messages if m["ID"] == "FrameDropped"] == []
    assert "internal error" not in r.out() + r.err()


# The frame restart's fault switch, turned on from the user's configuration: the settings are
# read through their module at each use.
FAILING_CONFIG = CONFIG + """
import tessaly.vexil.settings as _settings

_made = _settings.get_settings


def _failing():
    made = _made()
    made.testing.fail_frame_reload = True
    return made


_settings.get_settings = _failing
"""


TWICE_APP = APP.replace('    print(f"RESULT {work.run()}\\n", end="", flush=True)\n',
                        '    print(f"RESULT {work.run()}\\n", end="", flush=True)\n'
                        '    print(f"SECOND {work.run()}\\n", end="", flush=True)\n')
assert TWICE_APP != APP


def test_a_frame_update_that_fails_is_reported_and_the_reload_stands(run, project):
    work, line, name, (old, new), _ = CASES["plain function"]
    r = run(TWICE_APP, textwrap.dedent(work), breakpoints=[("work.py", line, name)], config=FAILING_CONFIG)
    r.go()
    first = r.ide.next_suspension(0)
    r.edit("work.py", old, new)
    deadline = time.monotonic() + 60
    while "Could not restart the running frame" not in r.err():
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    # The frame goes on with its old code; the next call runs the new one, which the reload kept.
    r.ide.resume(first.thread_id)
    r.debugged.wait_output("RESULT")
    second = r.ide.next_suspension(1)  # the second call stops at the breakpoint too
    r.ide.resume(second.thread_id)
    r.debugged.wait_output("SECOND")
    assert result_line(r.out()) == "('old', 5)"
    assert re.search(r"^SECOND (.*)$", r.out(), re.M).group(1) == "('new', 50)"
    assert "Update Frame" not in r.out() and "UpdateFrame" not in re.search(r"^HOOK (.*)$", r.out(), re.M).group(1)
    assert "rolled back" not in r.out() + r.err()
    # The IDE hears of the failure as of a reload's: a user error on the frame's file at the
    # frame's line.
    error = next(m for m in r.plugin.messages if m["ID"] == "UserError")
    assert (error["path"], error["line"]) == (str(project.folder / "work.py"), line), error
    assert "Could not restart the running frame of \"work.f\"" in error["msg"], error
    assert "Frame Reload Error" in error["msg"], error


# The call line calls g twice: after the first call is dropped, the step over its line stops at
# g's breakpoint in the second call, so the caller never leaves the line and the drop fails.
TWO_CALLS = CALLER.replace("    k = g(n)\n", "    k = g(n) + g(n)\n")


def test_a_frame_updates_failed_drop_is_told_to_the_ide_and_leaves_the_thread_held(run, project):
    r = run(APP, TWO_CALLS, breakpoints=[("work.py", 2, "g")])
    r.go()
    r.ide.next_suspension(0)
    r.edit("work.py", '("old", k)', '("new", k)')
    deadline = time.monotonic() + 60
    while "Could not drop the frame" not in r.err():
        assert time.monotonic() < deadline, r.out() + r.err()
        time.sleep(0.05)
    assert 'Could not drop the frame of "work.g" to restart "work.f"' in r.err()
    r.plugin.wait_for_id("UserError", timeout=30)
    ids = [m["ID"] for m in r.plugin.messages]
    error = next(m for m in r.plugin.messages if m["ID"] == "UserError")
    assert (error["path"], error["line"]) == (str(project.folder / "work.py"), 7), error
    assert 'Could not drop the frame of "work.g"' in error["msg"], error
    assert ids.index("FrameDropped") < ids.index("UserError")  # the drop was announced before it ran
    # The IDE's last stack is the one the thread stands in: the second call of g on top.
    stacks = plugin_stacks(r.plugin.messages)
    assert [e["fullname"] for e in stacks[-1][:2]] == ["work.g", "work.f"], stacks[-1]
    assert stacks[-1][0]["frame_id"] != stacks[0][0]["frame_id"]
    # The debugger's IDE is told again that the thread is held, where the steps left it (the
    # drop withheld that suspension's message), so that it shows the thread and can resume it.
    held = r.ide.next_suspension(1, timeout=30)
    assert frames_of(held)[0][0] == "g", frames_of(held)
    # Nobody resumed the thread: the caller has not run on.
    time.sleep(1)
    assert "RESULT" not in r.out() and "Update Frame" not in r.out()
    assert "rolled back" not in r.out() + r.err()
    # Resumed, the caller (its old code: the frame update failed) is set back to the call line as
    # it leaves it, and runs both calls again: it never goes on with the dropped call's
    # placeholder as its value, and ends as plain python ends the old text.
    r.resume_all_from(1)
    plain = subprocess.run([PYTHON, "-c", TWO_CALLS + "print('RESULT', run())"], capture_output=True, text=True, timeout=60)
    assert result_line(r.out()) == result_line(plain.stdout) == "('old', 4)", r.out() + r.err()


# A script stopped at a module-level breakpoint; the save changes a later line. Its `no_reload`
# statements (one in a loop, which runs every pass on the first execution) run only once, and
# `started` keeps its first-run value in the restarted body.
MODULE_APP = """\
import os
import time

print("FIRST RUN", flush=True)  # tessaly: no_reload
started = time.monotonic()  # tessaly: no_reload
for n in range(3):
    print("PASS", n, flush=True)  # tessaly: no_reload
while not os.path.exists("go"):
    time.sleep(0.05)
print(f"START {started}", flush=True)
value = 7
print(f"RESULT {value}", flush=True)
"""
MODULE_BREAK = MODULE_APP.splitlines().index("value = 7") + 1


# The same body as a module that the script imports: stopped in its body, it runs again from
# its top and the import goes on.
IMPORTING_APP = """\
import os
import time

while not os.path.exists("go"):
    time.sleep(0.05)
import body

print(f"IMPORTED {body.value}", flush=True)
print("ENGINE NAMES", sorted(n for n in vars(body) if n.startswith("__qz_")), flush=True)
"""
MODULE_CASES = {
    "the script": ("app.py", MODULE_APP, None),
    "a module it imports": ("body.py", IMPORTING_APP, MODULE_APP.replace('while not os.path.exists("go"):\n'
                                                                         '    time.sleep(0.05)\n', "")),
}


@pytest.mark.parametrize("case", list(MODULE_CASES), ids=list(MODULE_CASES))
def test_a_module_body_stopped_and_edited_runs_again_from_its_top(run, project, case):
    name, app, body = MODULE_CASES[case]
    if body is not None:
        project.write(name, body)
    text = (project.folder / name).read_text() if body is not None else app
    line = text.splitlines().index("value = 7") + 1
    r = run(app, breakpoints=[(name, line, "None")])
    if body is None:
        r.go()
    else:
        (project.folder / "go").write_text("")
    first = r.ide.next_suspension(0)
    assert frames_of(first)[0][1:] == (name, line)
    # A save that does not parse, or does not compile, restarts nothing: the file's reload takes
    # the patcher's road (a syntax error is reported there), and the body stays where it stands.
    path = project.folder / name
    for count, bad in enumerate(("value = (7", "value = 7\nbreak"), 1):
        save(path, text.replace("value = 7", bad))
        r.plugin.wait_for_id("ClearErrors", timeout=30, count=count)
        time.sleep(1)
        assert len(r.ide.suspensions) == 1 and "Update Frame" not in r.out(), r.out() + r.err()
    assert any(m["ID"] == "UserError" and "never closed" in m["msg"] for m in r.plugin.messages)
    save(path, text.replace("{value}", "{value * 10}"))
    # The new body stops at its first line, as a restarted frame does in an IDE; resumed, it stops
    # at the same breakpoint again, having run the lines above it; then the restarted body
    # restarts once more. The IDE sees the stack that python has running the new body: that of
    # the first stop, without the old body's frame that waits below it in its reload handler.
    assert frames_of(r.ide.next_suspension(1, timeout=30)) == [("<module>", name, 1)] + frames_of(first)[1:]
    r.ide.resume(first.thread_id)
    assert frames_of(r.ide.next_suspension(2, timeout=30)) == frames_of(first)
    assert_plugin_stack_as_deep_as_first(r)
    r.edit(name, "{value * 10}", "{value * 100}")
    assert frames_of(r.ide.next_suspension(3, timeout=30)) == [("<module>", name, 1)] + frames_of(first)[1:]
    r.ide.resume(first.thread_id)
    again = r.ide.next_suspension(4, timeout=30)
    assert frames_of(again) == frames_of(first)
    r.ide.resume(again.thread_id)
    code, out = r.debugged.finish()
    # Each of the program's lines is one write; the engine's printed action may come between two.
    lines = re.findall(r"(FIRST RUN|PASS \d|START [\d.]+|RESULT \d+|IMPORTED \d+)", re.sub(r"\x1b\[[\d;]*m", "", out))
    starts = [line for line in lines if line.startswith("START ")]
    assert lines[:8] == ["FIRST RUN", "PASS 0", "PASS 1", "PASS 2"] + [starts[0]] * 3 + ["RESULT 700"], out + r.err()
    assert lines[8:] == ([] if body is None else ["IMPORTED 7"]), out
    # The restart leaves no name of its own in the module.
    assert body is None or "ENGINE NAMES []" in out, out
    assert code == 0, r.err()
    # (The save that does not compile went through the patcher, as an update of the module.)
    assert re.findall(r"^HOOK (.*)$", out, re.M)[-2:] == ["['UpdateFrame']"] * 2, out
    assert len(re.findall(r"Update Frame module: ", out)) == 2, out
    updates = [[a["name"] for a in u["actions"]] for u in r.plugin.wait_for_id("ModuleUpdate")]
    assert updates[-2:] == [["UpdateFrame"]] * 2 and updates.count(["UpdateFrame"]) == 2, updates
    # The new text under plain python prints the same, once.
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    assert plain.returncode == code
    assert re.findall(r"(RESULT \d+|IMPORTED \d+)", plain.stdout) == lines[7:]


# The mementos of the listener's two makers are offered their restore, in maker order, before
# the new body runs: the new body reads what the restores recorded.
MEMENTO_WORK = """\
import builtins

RESTORED = []


class Maker:
    def __init__(self, tag):
        self.tag = tag

    def make_function_memento(self, fullname, coroutine):
        return Step(self.tag) if fullname.endswith(".f") else None

    def make_module_memento(self, fullname):
        return None

    async def make_async_memento(self, fullname):
        return None


class Step:
    def __init__(self, tag):
        self.tag = tag

    def restore(self):
        RESTORED.append(self.tag)

    def clean_up(self):
        pass


builtins.__qz__.__qz_core__.listener.memento_makers += [Maker("first"), Maker("second")]


def f(a):
    c = a + 1
    return ("old", c)


def run():
    return f(1)
"""


def test_a_restarted_frame_hands_its_mementos_to_the_restart_in_maker_order(run, project):
    line = MEMENTO_WORK.splitlines().index("    c = a + 1") + 1
    r = run(APP, MEMENTO_WORK, breakpoints=[("work.py", line, "f")])
    r.go()
    r.ide.next_suspension(0)
    r.edit("work.py", '("old", c)', '("new", c, list(RESTORED))')
    r.ide.next_suspension(1, timeout=20)
    r.resume_all_from(1)
    assert result_line(r.out()) == "('new', 2, ['first', 'second'])", r.err()


# An exception that no `try` catches, held in the script's body: the fix restarts the body.
HELD_MODULE = """\
import os
import time

print("FIRST", flush=True)  # tessaly: no_reload
while not os.path.exists("go"):
    time.sleep(0.05)
print("START", flush=True)
value = 6 / 0
print(f"RESULT {value}", flush=True)
"""


def test_an_exception_held_in_a_module_body_and_fixed_restarts_the_body(run, project):
    r = run(HELD_MODULE)
    r.go()
    r.plugin.wait_for_id("ThreadError", timeout=60)
    r.edit("app.py", "6 / 0", "6 / 3")
    code, out = r.debugged.finish()
    r.plugin.wait_for_id("ClearThreadError", timeout=30)
    lines = re.findall(r"^(FIRST|START|RESULT .*)$", re.sub(r"\x1b\[[\d;]*m", "", out), re.M)
    assert (code, lines) == (0, ["FIRST", "START", "START", "RESULT 2.0"]), out + r.err()
    assert r.err().count("ZeroDivisionError") == 1
