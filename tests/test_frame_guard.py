"""The frame guard that instrumented code enters: the thread stacks of running try statements, the
mementos, the frame contexts and the exception interception, the frame marks, the stub debugger
and the quick configuration's listeners. Programs run with `tessaly run` under the developer's
stub debugger (frame contexts on, no breakpoints) or under pydevd with a fake IDE."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import _thread
from pathlib import Path

import pytest

from conftest import PYTHON, engine_env, stub_debugger_code

sys.path.insert(0, str(Path(__file__).parent))

from tessaly.vexil.frames import memento, thread_stacks as ts  # noqa: E402


# ---------------------------------------------------------------------------------------------
# Thread stacks

@pytest.fixture
def stacks():
    saved = ts.ThreadStackScope.stacks
    made = ts.ThreadStacks()
    ts.ThreadStackScope.stacks = made
    yield made
    ts.ThreadStackScope.stacks = saved


def here():
    return threading.current_thread()


@pytest.mark.parametrize("entries, exception, handled", [
    ((KeyError,), KeyError("k"), True),
    ((KeyError,), ValueError(), False),
    ((LookupError,), KeyError(), True),                        # a subclass matches
    (((KeyError, IndexError),), IndexError(), True),           # a tuple entry matches as in except
    ((BaseException,), SystemExit(), True),                    # a bare handler
    ((lambda: OSError,), FileNotFoundError(), True),           # a handler expression handed over unevaluated
    ((lambda: (KeyError, OSError),), PermissionError(), True),
    ((lambda: KeyError,), ValueError(), False),
    ((lambda: undefined_name,), ValueError(), True),           # python raises at that clause: not unhandled  # noqa: F821
    ((KeyError,), KeyError, True),                             # a class is asked as python would raise it
])
def test_a_scope_handles_what_its_except_clauses_would(stacks, entries, exception, handled):
    assert not stacks.is_handled(here(), exception)
    with ts.ThreadStackScope(*entries) as target:
        assert target is None
        assert stacks.is_handled(here(), exception) is handled
    assert not stacks.is_handled(here(), exception)
    assert stacks.open_scopes == 0


def test_the_question_leaves_the_exception_as_it_was(stacks):
    try:
        raise KeyError("k")
    except KeyError as caught:
        error = caught
    trace, context = error.__traceback__, error.__context__
    with ts.ThreadStackScope(KeyError):
        assert stacks.is_handled(here(), error)
    assert error.__traceback__ is trace and error.__context__ is context


def test_nested_scopes_list_in_order_and_each_leaves_only_its_own(stacks):
    with ts.ThreadStackScope(KeyError):
        with ts.ThreadStackScope(OSError, ValueError):
            assert stacks.entries(here()) == [KeyError, OSError, ValueError]
            assert stacks.by_thread[here()] == [KeyError, OSError, ValueError]
        assert stacks.entries(here()) == [KeyError]


def test_an_exception_passes_through_a_scope_unchanged(stacks):
    with pytest.raises(ValueError) as info:
        with ts.ThreadStackScope(ValueError):
            raise ValueError("v")
    assert str(info.value) == "v" and stacks.open_scopes == 0


def suspended_in_try(kind):
    try:
        with ts.ThreadStackScope(kind):
            yield "in"
            yield "again"
    except kind:
        pass


def test_a_generator_suspended_in_a_try_counts_only_while_it_runs(stacks):
    outer = suspended_in_try(ValueError)
    assert next(outer) == "in"
    # Suspended: its try handles nothing of the code that runs now.
    assert not stacks.is_handled(here(), ValueError())
    seen = []

    def probe():
        with ts.ThreadStackScope(KeyError):
            seen.append(stacks.is_handled(here(), ValueError()))
            seen.append(stacks.is_handled(here(), KeyError()))
    probe()
    assert seen == [False, True]
    outer.close()
    assert stacks.open_scopes == 0


def test_generators_closing_out_of_order_remove_only_their_own(stacks):
    first, second = suspended_in_try(KeyError), suspended_in_try(OSError)
    next(first), next(second)
    assert stacks.open_scopes == 2
    first.close()
    assert stacks.open_scopes == 1
    with ts.ThreadStackScope(IndexError):
        assert stacks.entries(here()) == [IndexError]
    second.close()
    assert stacks.open_scopes == 0


def test_a_generator_resumed_in_another_thread_counts_there(stacks):
    def asks():
        try:
            with ts.ThreadStackScope(KeyError):
                yield stacks.is_handled(threading.current_thread(), KeyError())
                yield stacks.is_handled(threading.current_thread(), KeyError())
        except KeyError:
            pass

    gen = asks()
    got = [next(gen)]
    box = []
    worker = threading.Thread(target=lambda: box.append((next(gen), stacks.is_handled(here(), KeyError()))))
    worker.start()
    worker.join()
    got.append(box[0][0])
    assert got == [True, True]
    # While the worker ran it, this thread's stack did not hold it.
    assert not stacks.is_handled(here(), KeyError())
    gen.close()
    assert stacks.open_scopes == 0


def test_threads_started_through_the_low_level_module_and_ended_threads(stacks):
    answers = []
    done = threading.Event()

    def low_level():
        with ts.ThreadStackScope(KeyError):
            answers.append(stacks.is_handled(threading.current_thread(), KeyError()))
        done.set()

    _thread.start_new_thread(low_level, ())
    assert done.wait(10)
    assert answers == [True]
    for _ in range(50):
        t = threading.Thread(target=lambda: ts.ThreadStackScope(OSError).__enter__())
        t.start()
        t.join()
    # Scopes left open by ended threads are not asked for any thread that runs now.
    assert stacks.by_thread == {}


def test_a_scope_without_stacks_does_nothing(stacks):
    ts.ThreadStackScope.stacks = None
    with ts.ThreadStackScope(KeyError):
        pass
    assert stacks.open_scopes == 0


# ---------------------------------------------------------------------------------------------
# Mementos

def test_mementos_text_equality_and_kinds():
    assert repr(memento.Memento("a.b")) == "Memento" and repr(memento.AsyncMemento("a.b")) == "AsyncMemento"
    assert memento.Memento("a.b") == memento.Memento("a.b") != memento.Memento("a.c")
    assert not isinstance(memento.AsyncMemento("a"), memento.Memento)
    with pytest.raises(TypeError):
        {memento.Memento("a")}


def test_memento_steps_log_once_and_async_ones_only_when_awaited(captured):
    from tessaly.vexil.report_sanitizer import sanitizer

    assert memento.Memento("a.b").clean_up() is None
    pending = memento.AsyncMemento("c.d").create()
    named = sanitizer.sanitize_dotted_name
    assert [r.getMessage() for r in captured if "memento" in r.getMessage()] == [f'Cleaning up memento for "{named("a.b")}"']
    asyncio.run(_await(pending))
    assert [r.getMessage() for r in captured if "async" in r.getMessage()] == [f'Creating async memento for "{named("c.d")}"']


async def _await(awaitable):
    return await awaitable


# ---------------------------------------------------------------------------------------------
# The quick configuration

def test_a_listener_that_raises_does_not_stop_the_later_ones(captured):
    from tessaly.vexil.core.quick_config import QuickConfigHub

    hub, got = QuickConfigHub(), []
    hub.subscribe(lambda values: got.append(("first", values)))
    hub.subscribe(lambda values: 1 / 0)
    hub.subscribe(lambda values: got.append(("last", values)))
    hub.notify({"error_handling_mode": "Always"})
    assert got == [("first", {"error_handling_mode": "Always"}), ("last", {"error_handling_mode": "Always"})]
    assert any(r.getMessage() == "Error in defensive code" for r in captured)


# ---------------------------------------------------------------------------------------------
# Programs under the stub debugger

def run_stub(folder: Path, mode: str | None = "BreakpointPresent", before: str = "", timeout: float = 120,
             python: bool = False) -> subprocess.CompletedProcess:
    env = {"HOME": str(folder / "home"), "PYDEVD_DISABLE_FILE_VALIDATION": "1"}
    if mode:
        env["QZ_QUICKCONFIG"] = json.dumps({"error_handling_mode": mode})
    (folder / "home").mkdir(exist_ok=True)
    cmd = [PYTHON, "app.py"] if python else [PYTHON, "-c", stub_debugger_code(before=before)]
    return subprocess.run(cmd, cwd=folder, env=engine_env(env), capture_output=True, text=True, timeout=timeout)


def write(folder: Path, text: str, name="app.py"):
    (folder / name).write_text(textwrap.dedent(text))


def test_the_stub_debugger_turns_frame_contexts_on_only_with_the_frame_machinery(tmp_path):
    write(tmp_path, """\
        core = __qz__.__qz_core__
        d = core.debugger
        print(d.enabled, core.frame_contexts is not None, d.breakpoints_in_file("f", 1, 2, "g"))
        print(type(getattr(__qz__, "__frame_context__", None)).__name__)
    """)
    on = run_stub(tmp_path)
    assert on.returncode == 0, on.stderr
    assert on.stdout.splitlines() == ["True True False", "FrameContextEntry"]
    off = run_stub(tmp_path, before="sys.modules['tessaly.fast.frame_injector'] = None")
    assert off.returncode == 0, off.stderr
    assert off.stdout.splitlines()[0] == "False False False"


# Exceptions the interpreter catches itself, and ones a try further out catches: under the mode
# "Always" none of them holds its frame (a held frame would never end under the stub debugger).
NOT_HELD = """\
import threading, _thread

class Countdown:
    def __init__(self):
        self.n = 3
    def __iter__(self):
        return self
    def __next__(self):
        self.n -= 1
        if self.n < 0:
            raise StopIteration
        return self.n

class Lazy:
    @property
    def value(self):
        raise AttributeError("not yet")
    def __getattr__(self, name):
        raise AttributeError(name)

class Described:
    def __get__(self, obj, owner):
        raise AttributeError("described")

class Holder:
    d = Described()

def compute(x):
    return 1 / x

def caught():
    try:
        return compute(0)
    except ZeroDivisionError:
        return "caught"

class Falsy(Exception):
    def __bool__(self):
        return False

def raises_falsy():
    raise Falsy("falsy")

async def agen():
    for i in range(2):
        yield i

async def collect():
    return [i async for i in agen()]

import asyncio
results = [list(Countdown()), hasattr(Lazy(), "value"), getattr(Lazy(), "other", "default"),
           hasattr(Holder(), "d"), caught(), asyncio.run(collect())]
try:
    raises_falsy()
except Falsy as e:
    results.append(str(e))
done = threading.Event()
def in_low_level_thread():
    results.append(caught())
    done.set()
_thread.start_new_thread(in_low_level_thread, ())
done.wait(10)
print(results)
"""


def test_exceptions_that_are_caught_are_never_held(tmp_path):
    write(tmp_path, NOT_HELD)
    plain = run_stub(tmp_path, python=True)
    engine = run_stub(tmp_path, mode="Always", timeout=60)
    assert engine.returncode == plain.returncode == 0, engine.stderr
    assert engine.stdout == plain.stdout
    assert "[[2, 1, 0], False, 'default', False, 'caught', [0, 1], 'falsy', 'caught']" in engine.stdout


def test_no_reload_statements_run_once_each_on_first_execution(tmp_path):
    # Once per execution of the statement: a marked statement in a loop runs on every pass.
    write(tmp_path, """\
        print("marked")  # tessaly: no_reload
        print("marked")  # tessaly: no_reload
        count = 1  # tessaly: no_reload
        def f():
            x = 5  # tessaly: no_reload
            for i in range(3):
                print("in f", i)  # tessaly: no_reload
            return x
        for i in range(3):
            print("pass", i)  # tessaly: no_reload
            total = i  # tessaly: no_reload
        print(count, total, f(), f(), __qz__.__qz__should_execute_no_reload__)
    """)
    plain = run_stub(tmp_path, python=True)
    engine = run_stub(tmp_path)
    assert engine.returncode == 0, engine.stderr
    assert engine.stdout.count("marked") == plain.stdout.count("marked") == 2
    assert [line for line in engine.stdout.splitlines() if line.startswith(("pass", "in f"))] == \
        [line for line in plain.stdout.splitlines() if line.startswith(("pass", "in f"))]
    assert engine.stdout.count("in f") == 6 and engine.stdout.count("pass") == 3
    assert "1 2 5 5 <" in engine.stdout


def test_frame_marks_answer_per_root_frame(tmp_path):
    write(tmp_path, """\
        ask = __qz__.__qz__should_execute_no_reload__
        root = __qz__.__qz__get_root_assign_target__
        first = [ask(7), ask(7), ask(8)]  # an execution that is not a restart runs its regions each time
        value = 41
        def body():
            local = "mine"
            return [ask(7), ask(7), root("local"), root("never_bound")]
        print(first, root("value"), body(), body())
    """)
    engine = run_stub(tmp_path)
    assert engine.returncode == 0, engine.stderr
    assert engine.stdout.strip() == ("[True, True, True] 41 [True, True, 'mine', None] "
                                     "[True, True, 'mine', None]")


def test_short_threads_with_try_statements_leave_nothing_behind(tmp_path):
    write(tmp_path, """\
        import gc, threading, resource

        def work(table):
            try:
                return table["k"]
            except KeyError:
                return None

        def batch(n):
            for _ in range(n):
                t = threading.Thread(target=work, args=({},))
                t.start()
                t.join()

        def footprint():
            gc.collect()
            return len(gc.get_objects()), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

        # Two windows of 5,000 threads each: what grows with the threads grows in both, while the
        # engine's own work made once meanwhile (a module's model built while the program runs)
        # falls into one of them.
        batch(1000)
        objects0, rss0 = footprint()
        batch(5000)
        objects1, rss1 = footprint()
        batch(5000)
        objects2, rss2 = footprint()
        print("GROWTH", min(objects1 - objects0, objects2 - objects1), min(rss1 - rss0, rss2 - rss1))
    """)
    engine = run_stub(tmp_path, timeout=300)
    assert engine.returncode == 0, engine.stderr
    objects, rss_kb = map(int, engine.stdout.split("GROWTH")[1].split())
    assert objects < 200, engine.stdout
    assert rss_kb < 4096, engine.stdout


# ---------------------------------------------------------------------------------------------
# Under pydevd with a breakpoint in range

PYDEVD = "/usr/lib/python3/dist-packages/pydevd.py"

TRACED = """\
import asyncio

class Maker:
    def make_function_memento(self, fullname, coroutine):
        return Step(fullname)
    def make_module_memento(self, fullname):
        return None
    async def make_async_memento(self, fullname):
        await asyncio.sleep(0)
        return AsyncStep(fullname)

class Step:
    def __init__(self, name):
        self.name = name
    def clean_up(self):
        print("clean", self.name.split(".")[-1], flush=True)

class AsyncStep(Step):
    async def clean_up(self):
        await asyncio.sleep(0)
        print("async clean", self.name.split(".")[-1], flush=True)

listener = __qz__.__qz_core__.listener
listener.memento_makers += [Maker(), Maker()]

def traced(n):
    def inner():
        return len(locals().get("__mementos__", []))
    kept = len(locals()["__mementos__"])
    return kept, inner()
    never = 0  # the breakpoint: in range, never reached

def untraced():
    return "__mementos__" in locals()

async def coro():
    got = len(locals().get("__mementos__", []))
    return got
    never = 0  # the breakpoint

print("RESULT", traced(1), untraced(), asyncio.run(coro()), flush=True)
"""


def breakpoint_line(text, after):
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(after))
    return next(i for i in range(start, len(lines)) if "# the breakpoint" in lines[i]) + 1


def run_under_pydevd(tmp_path, text, breaks, engine=True, during=None):
    """Runs app.py under pydevd (through the engine, or plain), with a breakpoint in each function
    of `breaks`; `during(ide)` runs once the program was let go."""
    from fake_ide import FakeIde

    write(tmp_path, text)
    (tmp_path / "home").mkdir(exist_ok=True)
    with FakeIde(timeout=600) as ide:
        env = engine_env({"HOME": str(tmp_path / "home"), "PYDEVD_DISABLE_FILE_VALIDATION": "1",
                          "PYDEVD_USE_CYTHON": "NO"})
        options = [PYDEVD, "--port", str(ide.port), "--client", "127.0.0.1", "--file", "app.py"]
        cmd = [PYTHON, "-m", "tessaly", "pydev_proxy", *options] if engine else [PYTHON, *options]
        proc = subprocess.Popen(cmd, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ide.accept()
        ide.handshake()
        for name in breaks:
            ide.set_break(tmp_path / "app.py", breakpoint_line(text, name), func_name=name.split()[-1])
        ide.run()
        if during:
            during(ide)
        out, err = proc.communicate(timeout=900)
    assert proc.returncode == 0, err
    return out, err


def test_frames_with_breakpoints_get_contexts_and_mementos(tmp_path):
    out, err = run_under_pydevd(tmp_path, TRACED, ("def traced", "async def coro"))
    # Two makers' mementos in the traced function and in the function defined in it (traced
    # because its parent was), none for a function without a breakpoint; the coroutine awaited its
    # makers; each frame cleaned its mementos up in maker order at its end.
    assert "RESULT (2, 2) False 2" in out, out + err
    cleans = [line for line in out.splitlines() if "clean" in line]
    assert cleans == ["clean inner", "clean inner", "clean traced", "clean traced",
                      "async clean coro", "async clean coro"], out


# Whether a call got a frame context: the maker's memento is then in its locals.
TABLE_FOLLOWED = """\
import os, time

class Maker:
    def make_function_memento(self, fullname, coroutine):
        return Kept()
    def make_module_memento(self, fullname):
        return None

class Kept:
    def clean_up(self):
        pass

__qz__.__qz_core__.listener.memento_makers.append(Maker())
bridge = __qz__.__qz_core__.debugger

def marked():
    return "__mementos__" in locals()
    never = 0  # the breakpoint

def unmarked():
    return "__mementos__" in locals()

def late():
    return "__mementos__" in locals()
    never = 0  # the breakpoint, set while the program runs

def wanted():
    return "__mementos__" in locals()

print("START", marked(), unmarked(), late(), wanted(), flush=True)
# A breakpoint test put on the bridge itself is the one asked.
bridge.breakpoints_in_file = lambda file, first, last, name: name == "wanted"
print("REPLACED", marked(), unmarked(), wanted(), flush=True)
del bridge.breakpoints_in_file
print("RESTORED", marked(), wanted(), flush=True)
open("asked", "w").close()
while not os.path.exists("go"):
    time.sleep(0.05)
deadline = time.monotonic() + 120
while not late() and time.monotonic() < deadline:
    time.sleep(0.05)
print("LATE", late(), unmarked(), flush=True)
"""


def test_each_call_asks_the_debuggers_breakpoints_as_they_are_then(tmp_path):
    def add_breakpoint(ide):
        deadline = time.monotonic() + 300
        while not (tmp_path / "asked").exists():
            assert time.monotonic() < deadline, "the program did not get to the new breakpoint"
            time.sleep(0.05)
        ide.set_break(tmp_path / "app.py", breakpoint_line(TABLE_FOLLOWED, "def late"), func_name="late")
        (tmp_path / "go").write_text("")

    out, err = run_under_pydevd(tmp_path, TABLE_FOLLOWED, ("def marked",), during=add_breakpoint)
    assert "START True False False False" in out, out + err
    assert "REPLACED False False True" in out, out + err
    assert "RESTORED True False" in out, out + err
    assert "LATE True False" in out, out + err


# The call events pydevd's tracer hears while a function that holds no breakpoint is called: the
# engine's frame context around each call must add none (pydevd's own names included).
TRACER_EVENTS = """\
import collections, sys

def never():
    return 0  # the breakpoint

def step(value):
    return value * 2 + 1

def loop(n):
    return sum(step(i) for i in range(n))

heard = collections.Counter()
tracer_class = type(sys.gettrace())
original = tracer_class.__call__

def counting(self, frame, event, arg):
    heard[frame.f_code.co_name, event] += 1
    return original(self, frame, event, arg)

loop(10)
tracer_class.__call__ = counting
loop(200)
tracer_class.__call__ = original
print("HEARD", sorted(heard.items()), flush=True)
"""


def test_a_passing_frame_context_adds_no_event_to_the_debuggers_tracer(tmp_path):
    heard = {}
    for engine in (False, True):
        folder = tmp_path / ("engine" if engine else "plain")
        folder.mkdir()
        out, err = run_under_pydevd(folder, TRACER_EVENTS, ("def never",), engine=engine)
        heard[engine] = out.split("HEARD")[1].strip()
    assert "('step', 'call'), 200" in heard[False], heard
    assert heard[True] == heard[False]


ENTRY_LINES = """\
import asyncio, sys

def caller_line():
    caller = sys._getframe(2)
    return caller.f_code.co_name, caller.f_lineno

class Maker:
    def make_function_memento(self, name, is_coroutine):
        print("entry", *caller_line(), flush=True)

    async def make_async_memento(self, name):
        await asyncio.sleep(0)
        print("entry", *caller_line(), flush=True)

__qz__.__qz_core__.listener.memento_makers.append(Maker())

def keep(function):
    return function

@keep
def traced():
    line = sys._getframe().f_lineno
    return line
    never = 0  # the breakpoint

async def coro():
    line = sys._getframe().f_lineno
    return line
    never = 0  # the breakpoint

print("body", traced(), asyncio.run(coro()), flush=True)
"""


def test_a_frame_inside_its_contexts_entry_is_at_its_first_line(tmp_path):
    # What runs inside the entry (here the memento makers) sees the user's frame at its first
    # line (a decorated function's first decorator), the line python gives a frame at its start,
    # as a debugger stopping there would; once in the body the frame's line is its statement's.
    lines = ENTRY_LINES.splitlines()
    first = {"traced": lines.index("@keep") + 1, "coro": lines.index("async def coro():") + 1}
    out, err = run_under_pydevd(tmp_path, ENTRY_LINES, ("def traced", "async def coro"))
    assert f"entry traced {first['traced']}" in out and f"entry coro {first['coro']}" in out, out + err
    assert f"body {first['traced'] + 2} {first['coro'] + 1}" in out, out + err


# The footprint of `work(n)` under the debugger. Two windows of COUNT rounds: what grows with the
# rounds grows in both, while the engine's own work done once meanwhile (a module of the IDE link
# loaded late) falls into one of them.
# The growth of a round is the least over several: what the engine and pydevd load once in the
# first seconds of a run (the file watcher, what a first reload needs) lands in one or two of
# them, wherever the machine's load puts it; what each call leaves behind lands in every one.
FOOTPRINT = """
import gc, resource

def footprint():
    gc.collect()
    return len(gc.get_objects()), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

work(5000)
marks = [footprint()]
for _ in range(5):
    work(COUNT)
    marks.append(footprint())
growth = [(after[0] - before[0], after[1] - before[1]) for before, after in zip(marks, marks[1:])]
print("GROWTH", min(g[0] for g in growth), min(g[1] for g in growth), flush=True)
"""

# Each round gives a frame and its callers the debugger's trace (a traced call at its entry; in
# the mode Always, an exception that a caller catches): pydevd's global dispatch would make and
# keep two tracer objects each time under the engine, the thread's own tracer none.
FLAT = {
    "calls of a function with a breakpoint in range": ("""\
def traced_cheap(i):
    return 1
    never = 0  # the breakpoint

def work(n):
    total = 0
    for i in range(n):
        total += traced_cheap(i)
    return total
""", ("def traced_cheap",)),
    "exceptions caught by a caller": ("""\
def fails(i):
    raise KeyError(i)

def work(n):
    for i in range(n):
        try:
            fails(i)
        except KeyError:
            pass
""", ()),
}


@pytest.mark.parametrize("name", sorted(FLAT))
def test_many_rounds_under_the_debugger_stay_flat(tmp_path, name):
    count = int(os.environ.get("FRAME_GUARD_CALLS", "20000"))  # a million calls: FRAME_GUARD_CALLS=1000000
    program, breaks = FLAT[name]
    out, err = run_under_pydevd(tmp_path, program + FOOTPRINT.replace("COUNT", str(count)), breaks)
    objects, rss_kb = map(int, out.split("GROWTH")[1].split())
    assert objects < 500, out
    assert rss_kb < 8192, out


# ---------------------------------------------------------------------------------------------
# The guard's own operations, with small doubles of its neighbours

class Recorder:
    """A double of a neighbour: keeps every call made of it, answers from `answers`."""

    def __init__(self, **answers):
        self.calls, self.answers = [], answers

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self.answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer
        return call


@pytest.fixture
def guard(monkeypatch):
    from types import SimpleNamespace as NS

    from tessaly.vexil.frames.frame_guard import FrameGuard
    from tessaly.vexil.injected_names import injected_holder

    saved = dict(vars(injected_holder))
    record = NS(thread=here(), fullname="app.traced", symbol=NS(children={}), set_trace=lambda: None,
                is_module_frame=lambda: False, is_coroutine=lambda: False, back_frame=lambda: None)
    manager = Recorder(get_or_create=lambda frame: record)
    ide = Recorder()
    ide.active_files = set()

    def set_active_files(files, add_breakpoints):
        ide.active_files = set(files)
    ide.answers["set_active_files"] = set_active_files
    debugger = NS(hooks=NS(on_line=[], on_suspend=[], on_resume=[], on_return=[], on_call=[]), suspended_frames={},
                  breakpoints_in_file=lambda path, first, last, name: name == "traced")
    core = NS(quick_config=Recorder(), ide=ide, fast_debug=None, listener=NS(memento_makers=[]))
    made = FrameGuard(core=core, debugger=debugger, frame_manager=manager)
    yield made
    for name in list(vars(injected_holder)):
        if name not in saved:
            delattr(injected_holder, name)
    for name, value in saved.items():
        setattr(injected_holder, name, value)


def test_a_traced_call_adds_its_file_to_the_active_files_only_once(guard):
    ide = guard.core.ide
    for _ in range(3):
        with guard.frame_context("/p/app.py", 1, 5, "traced", {}):
            pass
        with guard.frame_context("/p/app.py", 7, 9, "untraced", {}):
            pass
    assert ide.active_files == {"/p/app.py"}
    assert [name for name, _, _ in ide.calls] == ["set_active_files"]
    assert [name for name, _, _ in guard.frame_manager.calls].count("get_or_create") == 3


def test_ignoring_thread_lets_go_of_the_thread_however_the_block_ends(guard):
    with pytest.raises(ValueError):
        with guard.ignoring_thread(here()):
            assert here().ident in guard.ignored_threads
            raise ValueError()
    assert guard.ignored_threads == set()
    with guard.ignoring_thread(threading.Thread(target=print)):  # not started: no ident
        assert guard.ignored_threads == set()


def test_an_accepted_exception_is_known_by_its_mark_not_its_address(guard):
    from types import SimpleNamespace as NS

    first = ValueError("first")
    guard.frame_manager.answers["thread_error"] = lambda thread: NS(exception=first)
    assert not guard.is_exception_accepted(first)
    guard.accept_exception(here())
    assert guard.is_exception_accepted(first)
    assert ("clear_thread_error", (here(),), {}) in guard.frame_manager.calls
    del first
    later = ValueError("later")  # may take the freed address
    assert not guard.is_exception_accepted(later)
    guard.frame_manager.answers["thread_error"] = lambda thread: None
    guard.accept_exception(here())  # a thread that holds no error: nothing to accept
    assert not guard.is_exception_accepted(later)


def test_the_error_handling_mode_follows_the_quick_configuration(guard):
    from tessaly.vexil.frames.frame_guard import ErrorHandlingMode

    assert guard.error_handling_mode is ErrorHandlingMode.Always
    guard.apply_quick_config({"profiler": "Time"})
    assert guard.error_handling_mode is ErrorHandlingMode.Always
    guard.apply_quick_config({"error_handling_mode": "BreakpointPresent"})
    assert guard.error_handling_mode is ErrorHandlingMode.BreakpointPresent
