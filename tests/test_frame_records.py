"""Frame records and their registry, in the test's own process over real running frames.

A module's text is written to a temporary folder, compiled with that file name and run; its
source model is built from the text the way the loader builds it. A function counts as
instrumented when its code holds the mode local's name among its constants, which every
function of these modules does through the line `MARK`, unless it is meant to be plain.
The Core that the records reach is a small stand-in holding the model and recording what the
records send to the IDE and the run session."""
from __future__ import annotations

import ast
import builtins
import gc
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import pytest

from tessaly.fast import module_registry as fast_registry
from tessaly.fast.source_analysis import symbol_collector
from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
from tessaly.vexil.errors import UserCodeError
from tessaly.vexil.frames import frame_manager as fm
from tessaly.vexil.injected_names import InjectedNames
from tessaly.vexil.source_analysis import options, source_symbols

MARK = '"__qz_mode__" in locals()'


def source_model(text: str, name: str, path: Path):
    text = options.preprocess_option_comments(text)
    tree = ast.parse(text)
    lines = text.splitlines(keepends=True)
    registry = fast_registry.FastModuleRegistry(types.SimpleNamespace(fast_debug=None, root=str(path.parent)))
    module = source_symbols.SourceModule(
        trace=SymbolTrace([SymbolKey(name)]), registry=registry, path=str(path), key=SymbolKey(name),
        source_node=source_symbols.ModuleNode(node=tree, lines=lines))
    groups = options.OptionGroupVisitor(lines)
    groups.start(tree)
    module.option_groups = groups.option_groups
    symbol_collector.SymbolCollector(module, registry).collect(tree)
    module.sort_children()
    return module


class FakeBridge:
    """The debugger bridge as the records use it: hook lists, pydevd's breakpoint table, the
    frame each thread was last suspended at."""

    def __init__(self):
        self.hooks = types.SimpleNamespace(on_return=[], on_line=[])
        self.table = {}
        self.suspended = {}

    def debugger_breakpoints(self):
        return self.table

    def thread_state(self, thread):
        return self.suspended.get(thread.ident)


class Rig:
    """One module of user code, its model, the stand-in Core and a frame manager."""

    def __init__(self, folder: Path, text: str, name: str = "app", model: str | None = None):
        self.path = folder / f"{name}.py"
        self.name = name
        self.events = []
        self.telemetry = []
        session = types.SimpleNamespace(run=types.SimpleNamespace(add_event=self.telemetry.append))
        self.core = types.SimpleNamespace(
            module_registry=types.SimpleNamespace(get_module_symbol=self.module_symbol),
            source_registry=types.SimpleNamespace(get_module_info=self.module_info),
            ide=types.SimpleNamespace(send_event=self.events.append),
            run_session=session)
        self.bridge = FakeBridge()
        self.manager = fm.FrameManager(core=self.core, debugger=self.bridge, ide=self.core.ide)
        self.namespace = {"__name__": name, "probe": self.probe, "stale_me": self.stale_me}
        self.seen = []
        self.on_probe = None
        self.load(text, model)

    def load(self, text: str, model_text: str | None = None):
        """Runs `text`; the model is built from `model_text` (the file as edited since) or the same."""
        text = textwrap.dedent(text).replace("MARK", MARK)
        self.path.write_text(text)
        self.remodel(model_text if model_text is not None else text)
        exec(compile(text, str(self.path), "exec"), self.namespace)

    def remodel(self, text: str):
        self.model = source_model(textwrap.dedent(text).replace("MARK", MARK), self.name, self.path)

    def module_symbol(self, path):
        assert Path(path) == self.path, path
        return self.model

    def module_info(self, path, fullname):
        return types.SimpleNamespace(fullname=fullname, path=path)

    def probe(self, *, hold: threading.Event | None = None):
        """Called from user code: records the caller's frame, runs the test's `on_probe` with it
        while it runs, and waits when asked."""
        frame = sys._getframe(1)
        self.seen.append(frame)
        if self.on_probe is not None:
            self.on_probe(frame)
        if hold is not None:
            hold.wait(30)

    def stale_me(self):
        self.manager.get_or_create(sys._getframe(1)).apply_locals()

    def __getattr__(self, name):
        return self.namespace[name]


@pytest.fixture
def rig(tmp_path):
    holder = builtins.__qz__
    before = getattr(holder, InjectedNames.core, None)
    made = []

    def make(text, **kw):
        r = Rig(tmp_path, text, **kw)
        holder.install(InjectedNames.core, r.core)
        made.append(r)
        return r

    yield make
    holder.install(InjectedNames.core, before)


def record_of(r: Rig, frame, thread=None):
    return r.manager.get_or_create(frame, thread)


# ---------------------------------------------------------------------------------------------
# Records of one frame

def test_a_record_is_made_once_per_frame_and_follows_its_frame(rig):
    r = rig("""
        def work(n):
            MARK
            probe()
            total = n + 1
            probe()
            return total
        """)
    records = []
    r.on_probe = lambda frame: records.append(record_of(r, frame))
    r.work(1)
    rec, again = records
    first, second = r.seen
    assert first is second and rec is again and rec.last_lineno == 6
    assert rec == fm.ReloadableFrame(**{f: getattr(rec, f) for f in ("module", "py_obj", "symbol", "core",
                                                                     "frame_manager", "debugger", "thread")})
    assert hash(rec) == hash(first) and rec != object() and rec != first
    assert (rec.name, rec.func_name, rec.first_lineno, rec.handler_lineno) == ("work", "work", 2, 10002)
    assert rec.path == r.path and rec.py_frame is first is rec.frame and rec.frame_id == id(first)
    assert str(rec).startswith("work<") and rec.fullname == "app.work" and not rec.is_module_frame()
    assert rec.thread is threading.current_thread() and rec.module.fullname == "app"
    assert rec.symbol.module is r.model
    # the file's model made anew (a reload): a new call's record takes its symbol from it
    r.remodel(r.path.read_text())
    r.work(2)
    assert records[-1].symbol.module is r.model and records[-1].symbol is not rec.symbol


def test_a_module_body_frame(rig):
    records = []
    r = rig("x = 1\n")
    r.on_probe = lambda frame: records.append(record_of(r, frame))
    r.load("""
        MARK
        probe()
        """)
    (rec,) = records
    assert rec.is_module_frame() and rec.name == "<module>" and rec.handler_lineno == rec.first_lineno == 1
    assert isinstance(rec.symbol, source_symbols.SourceModule) and rec.fullname == "app"


def test_uninstrumented_code_and_unknown_names_make_no_record(rig):
    r = rig("""
        def plain():
            probe()

        def known():
            MARK
            probe()
        """)
    def check(frame):
        with pytest.raises(fm.FrameError, match=r'^Code is not reloadable, cannot create a frame "\w+"$'):
            record_of(r, frame)
    r.on_probe = check
    r.plain()
    r.remodel("def other():\n    pass\n")  # the file no longer defines `known`
    def check_unknown(frame):
        with pytest.raises(fm.FrameError, match=r'^Cannot retrieve symbol for frame "\w+:5"$'):
            record_of(r, frame)
    r.on_probe = check_unknown
    r.known()
    assert r.manager.frames == {} and len(r.seen) == 2


def test_last_line_moves_only_inside_the_body(rig):
    # the file was edited shorter since the function was compiled: its last line lies past the end
    r = rig("""
        def work():
            MARK
            probe()
            probe()
        """, model="""
        def work():
            MARK
            probe()
        """)
    seen = []

    def check(frame):
        rec = record_of(r, frame)
        if not seen:
            seen.append((rec.last_lineno, rec.last_lineno_if_moved))
            rec.last_lineno = rec.first_lineno
            seen.append(rec.last_lineno_if_moved)
        else:
            seen.append((rec.last_lineno, rec.is_past_end(), rec.is_in_body()))
    r.on_probe = check
    r.work()
    assert seen == [(4, 4), None, (2, True, False)]


def test_locals_and_mementos(rig):
    r = rig("""
        def work():
            MARK
            gone = 2
            probe()
            return gone, locals().get("__mementos__")
        """)

    def check(frame):
        rec = record_of(r, frame)
        assert rec.mementos() == [] and rec.mementos() is not rec.mementos()
        assert not rec.is_stale() and rec.mode is None and not rec.is_at_entry()
        rec.update_locals({"__mementos__": ["m"], "gone": 3})
        assert rec.mementos() is frame.f_locals["__mementos__"]
    r.on_probe = check
    assert r.work() == (3, ["m"])


# ---------------------------------------------------------------------------------------------
# The registry over threads

THREADS = """
    def outer(hold, finish):
        MARK
        inner(hold)
        probe(hold=finish)

    def inner(hold):
        MARK
        probe(hold=hold)

    def plain(hold):
        probe(hold=hold)
    """
# inner as the file has it now: it ends before the line the running call stands on
THREADS_MODEL = THREADS.replace("        MARK\n        probe(hold=hold)\n", "        MARK\n", 1)


@pytest.fixture
def parked(rig):
    """One thread parked in outer -> inner, one in uninstrumented code."""
    r = rig(THREADS, model=THREADS_MODEL)
    hold, finish, plain_hold = threading.Event(), threading.Event(), threading.Event()
    user = threading.Thread(target=r.outer, args=(hold, finish), name="user")
    other = threading.Thread(target=r.plain, args=(plain_hold,), name="plain")
    user.start()
    other.start()
    deadline = time.monotonic() + 30
    while len(r.seen) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    inner_frame = next(f for f in r.seen if f.f_code.co_name == "inner")
    r.parked = types.SimpleNamespace(user=user, other=other, inner=inner_frame, outer=inner_frame.f_back,
                                     hold=hold, finish=finish)
    yield r
    for e in (hold, finish, plain_hold):
        e.set()
    user.join(30)
    other.join(30)


def test_thread_frames_top_frame_and_callee(parked):
    r, p = parked, parked.parked
    tops = r.manager.thread_frames()
    assert p.other not in tops and threading.current_thread() not in tops
    inner = tops[p.user]
    assert inner.py_frame is p.inner and inner.thread is p.user
    assert r.manager.frame_by_id(p.outer) is None  # only the newest one was registered
    assert r.manager.top_frame(p.user) is inner and inner.is_top_frame()
    outer = inner.back_frame()
    assert r.manager.frame_by_id(p.outer) is outer and outer.thread is p.user and not outer.is_top_frame()
    assert r.manager.callee_of(outer) is inner and outer.callee() is inner
    assert r.manager.callee_of(inner) is None
    started = time.monotonic()
    with pytest.raises(KeyError):
        r.manager.top_frame(p.other)
    assert time.monotonic() - started >= 0.18


def test_a_finished_frame_gives_way_to_its_caller(parked):
    r, p = parked, parked.parked
    inner = r.manager.thread_frames()[p.user]
    outer = inner.back_frame()
    r.manager.mark_finished(p.user, p.outer)  # a return inside the body does not finish a frame
    assert not r.manager.is_finished(p.outer) and not outer.finished
    r.manager.mark_finished(p.user, p.inner)  # one from a line past its source's end does
    assert r.manager.is_finished(p.inner) and inner.finished
    assert r.manager.thread_frames()[p.user] is outer
    assert r.manager.thread_frames(skip_finished=False)[p.user] is inner
    assert r.manager.top_frame(p.user) is outer
    r.manager.mark_finished(p.user, sys._getframe())  # a frame never registered: nothing changes
    assert r.manager.frame_by_id(sys._getframe()) is None


def test_update_registers_every_reloadable_frame_of_every_stack(parked):
    r, p = parked, parked.parked
    r.manager.update()
    assert set(r.manager.frames) == {p.inner, p.outer}
    assert all(rec.thread is p.user for rec in r.manager.frames.values())


def test_the_hooks_of_the_bridge_are_the_managers():
    bridge = FakeBridge()
    manager = fm.FrameManager(core=None, debugger=bridge, ide=None)
    assert bridge.hooks.on_return == [manager.mark_finished] and bridge.hooks.on_line == [manager.on_frame_line]
    fm.FrameManager(core=None, debugger=types.SimpleNamespace(), ide=None)  # a debugger without hooks


def test_a_record_leaves_the_registry_when_its_frame_has_ended(rig):
    r = rig("""
        def call():
            MARK
            probe()

        def gen():
            MARK
            probe()
            yield 1
            yield 2
        """)
    records = []
    r.on_probe = lambda frame: records.append(record_of(r, frame))
    for _ in range(2000):
        r.call()
    assert len(records) == 2000 and len(r.manager.frames) < 100
    assert all(r.manager.frame_by_id(rec.py_frame) is None for rec in records)

    # a finished record goes with its frame: a later call, at whatever address, is not finished
    r.on_probe = lambda frame: setattr(record_of(r, frame), "finished", True)
    r.call()
    assert not r.manager.is_finished(r.seen[-1])
    r.on_probe = lambda frame: records.append((r.manager.is_finished(frame), record_of(r, frame).finished))
    r.call()
    assert records[-1] == (False, False)

    r.on_probe = lambda frame: records.append(record_of(r, frame))
    g = r.gen()
    next(g)
    frame = r.seen[-1]
    assert r.manager.frame_by_id(frame) is records[-1]  # a suspended generator's frame lives on
    list(g)
    assert r.manager.frame_by_id(frame) is None and frame not in r.manager.frames
    r.manager.forget_frame(frame)  # forgetting a frame that is not there changes nothing

    records.clear()
    r.call()
    r.manager.forget_frame(r.seen[-1])  # the frame guard's word that the call is over
    assert r.seen[-1] not in r.manager.frames


def test_an_ended_frame_and_its_locals_are_not_kept_alive_by_its_record(rig):
    r = rig("x = 1\n")
    freed = []
    r.namespace["register"] = lambda: record_of(r, sys._getframe(1))
    r.namespace["freed"] = freed.append
    r.load("""
        class Noted:
            def __del__(self):
                freed(1)

        def call():
            MARK
            kept = Noted()
            register()
        """)
    calls = 300
    for _ in range(calls):
        r.call()
    gc.collect()
    # all but the locals of the frames that the registry has not swept yet are freed
    assert len(r.manager.frames) <= 2 * (32 + 1) and len(freed) == calls - len(r.manager.frames)


# ---------------------------------------------------------------------------------------------
# Callers

CALLERS = """
    def top():
        MARK
        return plain()

    def plain():
        return stale()

    def stale():
        MARK
        stale_me()
        return leaf()

    def leaf():
        MARK
        probe()

    def via_stale():
        MARK
        return stale()
    """


@pytest.mark.parametrize("entry, skip_stale, expected", [
    ("leaf", True, []),              # called by the test: no instrumented caller
    ("top", True, []),               # through an uninstrumented function: the walk stops there
    ("via_stale", True, ["via_stale"]),
    ("via_stale", False, ["stale", "via_stale"]),
])
def test_back_frames_pass_over_stale_and_stop_at_uninstrumented_callers(rig, entry, skip_stale, expected):
    r = rig(CALLERS)
    seen = {}

    def check(frame):
        leaf = record_of(r, frame)
        seen["chain"] = [f.name for f in leaf.back_frames(skip_stale)]
        back = leaf.back_frame(skip_stale)
        seen["back"] = back.name if back else None
        if back is None:
            with pytest.raises(RuntimeError, match=r'^Expecting back frame for "app.leaf" got None$'):
                leaf.expect_back_frame(skip_stale)
        else:
            assert leaf.expect_back_frame(skip_stale) is back
    r.on_probe = check
    r.namespace[entry]()
    assert seen == {"chain": ["leaf"] + expected, "back": expected[0] if expected else None}


def test_the_stale_mark_and_what_survives_it(rig):
    r = rig("""
        class Base:
            def run(self):
                return "base"

        class Job(Base):
            def run(self):
                MARK
                kept = [1]  # tessaly: no_reload
                gone = 2
                stale_me()
                probe()
                return sorted(k for k in locals() if not k.startswith("__qz")), __class__.__name__

            def uses_super(self):
                return super().run()
        """)
    states = []
    r.on_probe = lambda frame: states.append((record_of(r, frame).is_stale(), record_of(r, frame).mode,
                                              record_of(r, frame).is_at_entry()))
    assert r.Job().run() == (["__class__", "kept"], "Job")
    assert states == [(True, "Stale", False)]


def test_the_oldest_stale_caller_of_the_same_function(rig):
    r = rig("""
        LEFT = [3]

        def rec():
            MARK
            if LEFT[0]:
                LEFT[0] -= 1
                stale_me()
                return rec()
            probe()

        def base():
            MARK
            return rec()
        """)
    seen = []

    def check(frame):
        oldest = record_of(r, frame).oldest_stale_caller()
        seen.append((oldest.name, oldest.is_stale(), oldest.back_frame(False).name,
                     oldest.py_frame is frame.f_back.f_back.f_back))
    r.on_probe = check
    r.base()
    assert seen == [("rec", True, "base", True)]


# ---------------------------------------------------------------------------------------------
# Breakpoints

BREAKPOINTS = """
    def work():
        MARK
        probe()
        return 1

    MARK
    probe()
    """


@pytest.mark.parametrize("frame_index, lines, kept", [
    # the function's frame: its definition line and its last line count, the line after it not
    (1, {2: "None", 5: "work", 6: "None", 3: "other"}, [2, 5, 3]),
    # the module's frame: only breakpoints of no function
    (0, {2: "None", 4: "work", 7: "None", 8: None}, [2, 7, 8]),
])
def test_breakpoints_of_function_and_module_frames(rig, frame_index, lines, kept):
    table = {line: types.SimpleNamespace(line=line, func_name=name) for line, name in lines.items()}
    found = []

    def check(frame):
        if len(found) != frame_index:
            found.append(None)
            return
        rec = record_of(r, frame)
        r.bridge.table = {str(r.path.resolve()): table}
        found.append(rec.breakpoints())
        r.bridge.table = {}
        assert rec.breakpoints() == []
    r = rig("x = 1\n")
    r.on_probe = check
    r.load(BREAKPOINTS)
    r.work()
    assert [b.line for b in found[frame_index]] == kept
    assert all(b is table[b.line] for b in found[frame_index])


# ---------------------------------------------------------------------------------------------
# The source symbol of a frame

SAME_NAMES = """
    class A:
        def run(self):
            MARK
            probe()

    class B:
        def run(self):
            MARK
            probe()

        class Inner:
            def run(self):
                MARK
                probe()

    def make():
        MARK
        def run():
            MARK
            probe()
        return run

    def other():
        MARK
        def run():
            MARK
            probe()
        return run
    """

# The same file after an edit that put lines in front of each definition: the running code keeps
# its old lines, so a plain name's nearest definition is now another class's.
SAME_NAMES_EDITED = SAME_NAMES.replace("    class A:\n", "    class A:\n" + "        pass\n" * 6)


@pytest.mark.parametrize("model", [SAME_NAMES, SAME_NAMES_EDITED], ids=["as-run", "edited"])
@pytest.mark.parametrize("call, dotted", [
    (lambda ns: ns["A"]().run(), "A.run"),
    (lambda ns: ns["B"]().run(), "B.run"),
    (lambda ns: ns["B"].Inner().run(), "B.Inner.run"),
    (lambda ns: ns["make"]()(), "make.run"),
    (lambda ns: ns["other"]()(), "other.run"),
], ids=["A.run", "B.run", "B.Inner.run", "make.run", "other.run"])
def test_find_symbol_takes_the_qualified_name_first(rig, model, call, dotted):
    r = rig(SAME_NAMES, model=model)
    names = []
    r.on_probe = lambda frame: names.append((fm.ReloadableFrame.find_symbol(frame).dotted_name,
                                             record_of(r, frame).fullname))
    call(r.namespace)
    assert names == [(dotted, "app." + dotted)]


def test_find_symbol_between_equal_names_takes_the_nearest_definition(rig):
    r = rig("""
        def pick():
            MARK
            probe()
        first = pick

        def pick():
            MARK
            probe()
        """)
    starts = []
    r.on_probe = lambda frame: starts.append(fm.ReloadableFrame.find_symbol(frame).typed_node.start_line)
    r.first()
    r.pick()
    assert starts == [2, 7]


# ---------------------------------------------------------------------------------------------
# Thread errors and the exception hand-over

ONE_FUNCTION = """
    def work():
        MARK
        probe()
    """


def user_error(r: Rig, exception: BaseException):
    return UserCodeError(exception=exception, path=str(r.path), traceback=exception.__traceback__)


def test_thread_errors_are_kept_per_thread_and_cleared_once(rig):
    r = rig("x = 1\n")
    me = threading.current_thread()
    error = user_error(r, ZeroDivisionError())
    r.manager.clear_thread_error(me)
    assert r.events == []
    r.manager.set_thread_error(me, error)
    assert r.manager.thread_error(me) is error
    r.manager.clear_thread_error(me)
    r.manager.clear_thread_error(me)
    assert [e.to_dict()["ID"] for e in r.events] == ["ClearThreadError"] and r.events[0].thread is me
    assert r.manager.thread_error(me) is None
    with pytest.raises(AssertionError):
        r.manager.thread_error(threading.Thread(target=print))


def test_a_thread_error_does_not_pass_to_a_later_thread_of_the_same_ident(rig):
    r = rig("x = 1\n")
    done = threading.Thread(target=lambda: None)
    done.start()
    done.join()
    r.manager.set_thread_error(done, user_error(r, ValueError()))
    class Later:  # a thread that the system gave the ended one's ident
        ident = done.ident

        def is_alive(self):
            return True
    later = Later()
    assert r.manager.thread_error(later) is None
    r.manager.set_thread_error(threading.current_thread(), user_error(r, ValueError()))
    assert done not in r.manager.thread_errors  # an ended thread's entry goes


@pytest.mark.parametrize("exception, event_id", [
    (ZeroDivisionError("division by zero"), "ThreadError"),
    (SyntaxError("bad"), "UserError"),
])
def test_handle_exception_reports_marks_and_asks_the_thread_to_stop(rig, capfd, exception, event_id):
    r = rig(ONE_FUNCTION)
    seen = []

    def check(frame):
        rec = record_of(r, frame)
        error = user_error(r, exception)
        rec.handle_exception(error)
        seen.append((rec, error))
    r.on_probe = check
    r.work()
    ((rec, error),) = seen
    assert [e.to_dict()["ID"] for e in r.events] == [event_id]
    if event_id == "ThreadError":
        assert r.events[0].to_dict()["frame_id"] == id(r.seen[0]) and r.events[0].frame is rec
    assert rec.errored() and rec.error is error and rec.suspend_requested
    (record,) = r.telemetry
    assert type(record).__name__ == "FrameErrorTelemetry" and record.line == error.line
    assert record.fullname != "app.work" and record.fullname.count(".") == 1  # sanitized
    err = capfd.readouterr().err
    assert err.count("An exception occurred during reloading current frame.") == 1
    assert "accept exception by resuming the debugger" in err


def test_the_line_hook_stops_only_a_frame_asked_to_stop(rig):
    r = rig(ONE_FUNCTION)
    states = []

    def check(frame):
        rec = record_of(r, frame)
        me = threading.current_thread()
        r.manager.on_frame_line(me, frame)  # nothing asked: nothing happens
        rec.suspend()
        states.append(rec.suspend_requested)
        r.manager.on_frame_line(me, frame)  # no debugger runs here: the request is taken, nothing stops
        states.append(rec.suspend_requested)
        r.manager.on_frame_line(me, sys._getframe())  # an unknown frame
    r.on_probe = check
    r.work()
    assert states == [True, False]
