"""The line profiler in this process: real frames sampled through the manager's hooks, a clock
the tests move, and a fake IDE connection that keeps what it is sent."""
import gc
import sys
import threading
import time
import tracemalloc
import types

import pytest

from tessaly.lib import environ
from tessaly.vexil import settings as settings_module
from tessaly.vexil.profiler import line_profiler as lp

HERE = __file__


class FakeIde:
    """The IDE connection as the profiler uses it: the open files and the events it sends."""

    def __init__(self, files=(HERE,)):
        self.active_files = set(files)
        self.events = []

    def is_file_active(self, path):
        return path in self.active_files

    def send_event(self, event):
        self.events.append(event)

    def take(self):
        events, self.events = self.events, []
        return events


class Clock:
    def __init__(self):
        self.now = 1_000_000

    def __call__(self):
        return self.now

    def advance(self, ns):
        self.now += ns


def use_test_kind(monkeypatch, kind):
    real = settings_module.get_settings

    def settings():
        s = real()
        s.test_kind = kind
        return s

    monkeypatch.setattr(settings_module, "get_settings", settings)


@pytest.fixture
def harness(monkeypatch):
    """Settings of a unit-test run: the manager is made but does not start its thread."""
    use_test_kind(monkeypatch, "unit")
    monkeypatch.setattr(environ.env.profiling, "partials", False)


@pytest.fixture
def make(harness):
    made = []

    def make(enabled=True, files=(HERE,)):
        core = types.SimpleNamespace(ide=FakeIde(files))
        manager = lp.LineProfilerManager(core, enabled=enabled)
        clock = Clock()
        manager.clock = clock
        made.append(manager)
        return manager, core.ide, clock

    yield make
    for manager in made:
        manager.running = False
        if manager.collect_memory:
            manager.profiler_kind, manager.always_collect_memory = "Time", False
            manager.apply_quick_config({})


def me():
    return threading.current_thread()


def run_steps(manager, clock, steps):
    """Runs in a frame of its own: each step is (hook, clock advance before it). Returns the
    frame's first line, so that lines can be named relative to it."""
    frame = sys._getframe()
    for hook, advance in steps:
        clock.advance(advance)
        getattr(manager, hook)(me(), frame)
    return frame.f_code.co_firstlineno


# ---------------------------------------------------------------------------------------------
# The arithmetic


@pytest.mark.parametrize("samples, first_line, values, last", [
    # the worked example: the change since a sample goes to that sample's line
    ([(10, 1000), (11, 1500), (12, 1900), (11, 2600)], 10, {11: 400, 12: 700}, (2600, 11)),
    ([(11, 1000)], 10, {}, (1000, -1)),                         # one sample: only the baseline
    ([(11, 1000), (12, 1500)], 10, {}, (1500, 12)),             # the second has no earlier line
    ([(10, 1000), (10, 1500), (11, 1700)], 10, {}, (1700, 11)),  # entry samples charge nothing
    ([(1, 0), (1, 50), (2, 80), (3, 100)], 0, {2: 20}, (100, 3)),  # line 1 never receives an amount
    ([(5, 0), (5, 10), (5, 30), (6, 60)], 1, {5: 50}, (60, 6)),  # one line: growing differences
    ([(5, 1000), (6, 400), (7, 900)], 1, {6: 500}, (900, 7)),   # line 6 after the baseline only
    ([(5, 1000), (6, 1200), (7, 700)], 1, {6: -500}, (700, 7)),  # freed memory: negative
])
def test_line_stats_charge_the_previous_line(samples, first_line, values, last):
    stats = lp.LineStats()
    for line, value in samples:
        stats.add(line, value, first_line)
    assert stats.values == values
    assert (stats.last_value, stats.last_line) == last


def test_clear_keeps_the_baseline():
    stats = lp.LineStats()
    for line, value in [(3, 0), (4, 10), (5, 40)]:
        stats.add(line, value, 1)
    stats.clear()
    assert stats.values == {}
    stats.add(6, 100, 1)
    assert stats.values == {5: 60}  # charged to the last line before the clear


def test_thread_clock_counts_suspensions_only():
    clock = Clock()
    tc = lp.ThreadClock(clock)
    tc.resume()
    assert tc.offset == 0
    tc.pause()
    clock.advance(300)
    tc.resume()
    assert (tc.offset, tc.paused_at) == (300, None)
    tc.pause()
    clock.advance(100)
    tc.pause()  # a second pause moves the start: the first 100 ns count as running
    clock.advance(50)
    tc.resume()
    assert tc.offset == 350


def test_file_profiler_logger_and_tables(make):
    manager, ide, _ = make()
    thread = types.SimpleNamespace(ident=42)
    profiler = lp.FileProfiler(thread, ide, manager)
    assert profiler.logger.name == "FP(42)"
    for line, time_ns, memory in [(7, 100, 5), (7, 110, 5), (8, 160, 9)]:
        profiler.add_sample("a.py", 3, line, time_ns, memory, 6)
    time_stats, memory_stats = profiler.stats[("a.py", 3)]
    assert (time_stats.values, memory_stats.values) == ({7: 50}, {7: 4})
    assert lp.ProfileIndex.Time == 0 and lp.ProfileIndex.Memory == 1
    assert isinstance(profiler.partial_stats, lp.FrameStatsTable) and not profiler.partial_stats


# ---------------------------------------------------------------------------------------------
# Sampling


@pytest.mark.parametrize("case", ["disabled", "file not open", "thread not started"])
def test_frames_that_are_not_sampled(make, case):
    manager, ide, clock = make(enabled=case != "disabled", files=() if case == "file not open" else (HERE,))
    thread = threading.Thread(target=lambda: None) if case == "thread not started" else me()
    manager.on_line(thread, sys._getframe())
    manager.on_call(thread, sys._getframe())
    assert manager.samples == {} and manager.profilers == {} and manager.clocks == {}
    assert manager.frame_numbers == {} and manager.next_frame_number == 0


def test_first_sample_makes_one_profiler_and_clock(make):
    manager, ide, clock = make()
    first = run_steps(manager, clock, [("on_call", 0), ("on_line", 10), ("on_line", 10)])
    ident = me().ident
    assert list(manager.profilers) == [ident] and list(manager.clocks) == [ident]
    assert manager.profilers[ident].thread is me()
    (samples,) = manager.samples.values()
    # at entry the function's first line, then the line standing at each call
    assert [s[1] for s in samples] == [first, first + 6, first + 6]
    assert {s[0] for s in samples} == {HERE} and {s[5] for s in samples} == {first}
    assert [s[3] for s in samples] == [1_000_000, 1_000_010, 1_000_020]
    assert {s[4] for s in samples} == {0}  # memory not collected


def test_frame_numbers(make):
    manager, ide, clock = make()
    frame = sys._getframe()
    assert manager.frame_number(frame) == manager.frame_number(frame) == 0

    def other():
        return manager.frame_number(sys._getframe())

    assert other() == 1
    assert manager.next_frame_number == 2


# Frame objects that nothing keeps (no local holds the frame) are freed at the end of their call,
# and the next call's frame object is mostly made at the same address.
def call_once(manager, clock, hooks):
    for hook, advance in hooks:
        clock.advance(advance)
        getattr(manager, hook)(me(), sys._getframe())
    return id(sys._getframe())


def call_other(manager, clock, hooks):
    for hook, advance in hooks:
        clock.advance(advance)
        getattr(manager, hook)(me(), sys._getframe())
    return id(sys._getframe())


@pytest.mark.parametrize("calls, returns", [
    ([call_once] * 3, True),                          # each frame returns
    ([call_once, call_other, call_once], False),      # no return seen: another function's frame
    ([call_once] * 3, False),                         # no return seen: the same function called again
])
def test_a_frame_at_a_reused_address_is_a_new_frame(make, calls, returns):
    manager, ide, clock = make()
    hooks = [("on_call", 1000), ("on_line", 0), ("on_line", 50)] + ([("on_return", 7)] if returns else [])
    addresses = [call(manager, clock, hooks) for call in calls]
    assert len(set(addresses)) < len(addresses)  # the case this test is about happened
    manager.profiling()
    events = ide.take()
    assert len({e.frame_uuid for e in events}) == 3
    # the 1000 ns spent between calls goes nowhere: each call charges its own line only
    amount = 57 if returns else 50
    assert [e.time_values for e in events] == [{call.__code__.co_firstlineno + 3: amount} for call in calls]
    if returns:  # the ended frames' statistics go with their last figures
        assert manager.frame_numbers == {}
        assert all(not p.stats for p in manager.profilers.values())


def test_a_function_called_many_times_keeps_the_profiler_small(make):
    manager, ide, clock = make()
    for i in range(30_000):
        run_steps(manager, clock, [("on_call", 10), ("on_line", 10), ("on_return", 10)])
        if i % 10_000 == 0:
            manager.profiling()
    clock.advance(10 * manager.claim_ns)
    manager.profiling()
    assert manager.frame_numbers == {} and manager.code_claims == {} and manager.samples == {}
    assert all(not p.stats for p in manager.profilers.values())
    assert manager.next_frame_number == 30_000


def test_a_thread_claims_a_function(make):
    manager, ide, clock = make()
    done = threading.Event()
    go = threading.Event()

    def step(hook):
        getattr(manager, hook)(threading.current_thread(), sys._getframe(1))

    def shared(hook):
        step(hook)

    def other():
        go.wait(10)
        shared("on_line")  # within the main thread's claim: dropped
        go.clear()
        done.set()
        go.wait(10)
        shared("on_line")  # the claim has expired: taken, and now this thread's
        done.set()

    worker = threading.Thread(target=other)
    worker.start()
    shared("on_line")
    go.set()
    assert done.wait(10)
    done.clear()
    assert worker.ident not in manager.samples
    clock.advance(manager.claim_ns)
    go.set()
    assert done.wait(10)
    worker.join(10)
    assert len(manager.samples[worker.ident]) == 1
    shared("on_line")  # the worker's claim holds now
    assert len(manager.samples[me().ident]) == 1


def callee(manager, clock):
    manager.on_call(me(), sys._getframe())
    clock.advance(1000)
    manager.on_return(me(), sys._getframe())


def caller(manager, clock, traced):
    frame = sys._getframe()
    if traced:
        frame.f_trace = lambda *args: None  # its lines are heard: the hooks see each one
    manager.on_call(me(), frame)
    manager.on_line(me(), frame)  # +5
    clock.advance(100)
    callee(manager, clock)  # +7: the call line
    clock.advance(7)
    manager.on_line(me(), frame)  # +9
    clock.advance(5)
    manager.on_line(me(), frame)
    return frame.f_code.co_firstlineno


@pytest.mark.parametrize("traced, charged", [
    # every line heard: the call line gets the callee's time and what followed it on that line
    (True, {5: 100, 7: 1007, 9: 5}),
    # a frame without a trace function: what ran before the call went unheard, and is charged
    # nowhere (not to the line before the call)
    (False, {7: 1007, 9: 5}),
])
def test_a_call_charges_its_caller_on_the_call_line(make, traced, charged):
    manager, ide, clock = make()
    first = caller(manager, clock, traced)
    manager.profiling()
    (event,) = [e for e in ide.take() if e.time_values and min(map(int, e.time_values)) > first]
    assert event.time_values == {first + k: v for k, v in charged.items()}


def test_a_sample_lost_to_another_threads_claim_charges_nothing(make):
    manager, ide, clock = make()
    frame = sys._getframe()
    manager.on_line(me(), frame)
    manager.on_line(me(), frame)  # the line that the lost time would go to
    clock.advance(manager.claim_ns)

    def other():
        manager.on_line(threading.current_thread(), frame)  # the claim on this code is now the worker's

    worker = threading.Thread(target=other)
    worker.start()
    worker.join(10)
    clock.advance(50)
    manager.on_line(me(), frame)  # dropped: the worker's claim holds
    clock.advance(manager.claim_ns)
    manager.on_line(me(), frame)  # taken, but where the time since the first went is not known
    clock.advance(30)
    manager.on_line(me(), frame)
    manager.profiling()
    mine = [e.time_values for e in ide.take() if e.thread is me()]
    assert mine == [{frame.f_lineno - 5: 30}]  # the line of the sample taken after the drop


def test_a_long_buffer_is_folded_at_once(make):
    manager, ide, clock = make()
    manager.max_pending_samples = 5
    run_steps(manager, clock, [("on_line", 10)] * 5)
    assert ide.events == []
    run_steps(manager, clock, [("on_line", 10)])
    assert manager.samples == {} and len(ide.events) == 1


@pytest.mark.parametrize("kind, starts", [("unit", False), ("integr", False), ("e2e", True), (None, True)])
def test_the_sampling_thread_starts_outside_unit_and_integration_runs(monkeypatch, kind, starts):
    use_test_kind(monkeypatch, kind)
    manager = lp.LineProfilerManager(types.SimpleNamespace(ide=FakeIde()), enabled=True)
    try:
        thread = getattr(manager, "thread", None)
        assert (thread is not None and thread.is_alive()) == starts
        if starts:
            assert thread.name == "tessaly-thread-profiler" and thread.daemon
    finally:
        manager.running = False
    assert lp.LineProfilerManager(types.SimpleNamespace(ide=FakeIde()), enabled=False).running


def test_the_sampling_thread_sends_events(monkeypatch):
    use_test_kind(monkeypatch, None)
    ide = FakeIde()
    manager = lp.LineProfilerManager(types.SimpleNamespace(ide=ide), enabled=True)
    try:
        manager.interval = 0.01
        frame = sys._getframe()
        for _ in range(3):
            manager.on_line(me(), frame)
        deadline = time.monotonic() + 10
        while not ide.events and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ide.events and ide.events[0].path == HERE
    finally:
        manager.running = False
        manager.thread.join(5)
    assert not manager.thread.is_alive()


def test_time_suspended_in_the_debugger_is_not_counted(make):
    manager, ide, clock = make()
    frame = sys._getframe()
    manager.pause_thread(me())  # no profiler yet: ignored
    manager.on_line(me(), frame)
    clock.advance(100)
    manager.pause_thread(me())
    clock.advance(5_000_000)
    manager.resume_thread(me())
    clock.advance(20)
    manager.on_line(me(), frame)
    assert manager.clocks[me().ident].offset == 5_000_000
    assert [s[3] for s in manager.samples[me().ident]] == [1_000_000, 1_000_120]


# ---------------------------------------------------------------------------------------------
# Memory


def allocate(manager, clock, keep):
    frame = sys._getframe()
    manager.on_line(me(), frame), manager.on_line(me(), frame)
    keep.append(bytearray(200_000))
    manager.on_line(me(), frame)
    return frame.f_lineno - 3  # the sample before the allocation, which is charged with it


def test_memory_follows_the_quick_configuration(make):
    manager, ide, clock = make()
    was_tracing = tracemalloc.is_tracing()
    assert not was_tracing
    manager.apply_quick_config({"profiler": "Time", "always_collect_memory": False})
    assert not tracemalloc.is_tracing() and not manager.collect_memory
    manager.apply_quick_config({"profiler": "Memory"})
    assert tracemalloc.is_tracing() and manager.collect_memory
    manager.apply_quick_config({"frame_scope": "x"})  # keys it leaves out keep their values
    assert manager.profiler_kind == "Memory" and manager.collect_memory
    keep = []
    line = allocate(manager, clock, keep)
    manager.profiling()
    (event,) = ide.take()
    assert event.memory_values[line] >= 200_000
    manager.apply_quick_config({"profiler": "Time"})
    assert not tracemalloc.is_tracing()
    manager.apply_quick_config({"always_collect_memory": True})
    assert tracemalloc.is_tracing() and manager.profiler_kind == "Time"


@pytest.mark.parametrize("depth", [1, 5])
def test_the_programs_own_tracing_is_left_alone(make, depth):
    manager, ide, clock = make()
    tracemalloc.start(depth)
    try:
        keep = [bytearray(50_000)]
        manager.apply_quick_config({"profiler": "Memory"})
        manager.on_line(me(), sys._getframe())
        manager.pause_thread(me())
        manager.resume_thread(me())
        manager.apply_quick_config({"profiler": "Time"})
        assert tracemalloc.is_tracing() and tracemalloc.get_traceback_limit() == depth
        stats = tracemalloc.take_snapshot().statistics("filename")
        assert any(s.traceback[0].filename == HERE for s in stats), keep
    finally:
        tracemalloc.stop()


# ---------------------------------------------------------------------------------------------
# Events


def test_events_carry_increments(make):
    manager, ide, clock = make()
    frame = sys._getframe()
    for advance in (0, 30, 40): clock.advance(advance); manager.on_line(me(), frame)  # noqa: E702
    line = frame.f_lineno - 1
    manager.profiling()
    (event,) = ide.take()
    assert (event.path, event.thread, event.partial) == (HERE, me(), False)
    assert event.time_values == {line: 40} and event.memory_values == {line: 0}
    manager.profiling()
    assert ide.take() == []  # nothing was charged since
    clock.advance(5)
    manager.on_line(me(), frame)
    manager.profiling()
    (event,) = ide.take()
    assert event.time_values == {line: 5}


def test_samples_of_injected_lines_are_dropped(make):
    manager, ide, clock = make()
    source = ("def injected(manager, thread, clock):\n" + "\n" * 10_005 +
              "    f = __import__('sys')._getframe()\n"
              "    manager.on_line(thread, f)\n    manager.on_line(thread, f)\n    clock.advance(10)\n"
              "    manager.on_line(thread, f)\n")
    namespace = {}
    exec(compile(source, HERE, "exec"), namespace)
    namespace["injected"](manager, me(), clock)
    assert [s[1] for s in manager.samples[me().ident]] == [10_008, 10_009, 10_011]
    manager.profiling()
    assert ide.take() == []


def test_a_frame_with_only_memory_amounts_sends_nothing(make):
    manager, ide, clock = make()
    profiler = lp.FileProfiler(me(), ide, manager)
    profiler.stats[(HERE, 5)][lp.ProfileIndex.Memory].values = {3: 100}
    profiler.send_stats(profiler.stats, None, False)
    assert ide.events == []


def test_samples_of_a_thread_without_profiler_are_dropped_with_a_warning(make, monkeypatch):
    manager, ide, clock = make()
    run_steps(manager, clock, [("on_line", 0), ("on_line", 0), ("on_line", 5)])
    del manager.profilers[me().ident]
    records = []
    monkeypatch.setattr(lp.logger, "warning", lambda text, *a, **k: records.append(text))
    manager.profiling()
    assert records == [f"Could not retrieve profiler for thread_id: {me().ident}"]
    assert manager.samples == {} and ide.events == []


def pointer_after(manager, ide, clock, steps, at=None):
    """Samples this function's own frame (which stays the innermost visible frame while the pass
    runs), then runs a pass; returns the pointer of the one event."""
    frame = sys._getframe()
    first = frame.f_code.co_firstlineno
    for hook in steps:
        clock.advance(10)
        getattr(manager, hook)(me(), frame)
    manager.profiling()
    (event,) = ide.take()
    return first, event.pointer, event.time_values


def test_the_pointer_names_the_line_the_frame_stands_on(make):
    manager, ide, clock = make()
    first, pointer, values = pointer_after(manager, ide, clock, ["on_call", "on_line", "on_line"])
    assert values == {first + 7: 10}
    assert pointer == first + 8  # the pass runs from the line after the samples


def test_no_pointer_when_the_line_has_an_amount_or_the_frame_is_another(make):
    manager, ide, clock = make()
    frame = sys._getframe()
    # the frame stands, during the pass, on the line that got the amount
    steps = [lambda: manager.on_line(me(), frame)] * 2 + [lambda: clock.advance(10), lambda: manager.on_line(me(), frame)]
    [step() for step in steps], manager.profiling(); line = frame.f_lineno  # noqa: E702
    (event,) = ide.take()
    assert event.pointer is None and list(event.time_values) == [line]
    run_steps(manager, clock, [("on_line", 0), ("on_line", 0), ("on_line", 10)])
    manager.profiling()  # the innermost visible frame is this one, the event's frame is run_steps's
    (event,) = ide.take()
    assert event.pointer is None and event.frame_uuid != manager.frame_number(frame)


def stale_sampler(manager, clock):
    __qz_mode__ = "Stale"
    run_steps(manager, clock, [("on_line", 0), ("on_line", 0), ("on_line", 10)])
    manager.on_line(me(), sys._getframe())
    clock.advance(10)
    manager.on_line(me(), sys._getframe())
    manager.profiling()
    return __qz_mode__


def test_a_stale_frame_is_never_the_pointers_frame(make):
    manager, ide, clock = make()
    frame = sys._getframe()
    manager.on_line(me(), frame)
    manager.on_line(me(), frame)
    clock.advance(10)
    manager.on_line(me(), frame)  # this frame has a number, and amounts on the line before
    stale_sampler(manager, clock); line = frame.f_lineno  # noqa: E702
    pointers = {e.frame_uuid: e.pointer for e in ide.take()}
    # the stale frame is passed over: the pointer names the caller's line
    assert pointers[manager.frame_number(frame)] == line


@pytest.mark.parametrize("suspended", [False, True])
def test_partial_events(make, monkeypatch, suspended):
    manager, ide, clock = make()
    monkeypatch.setattr(environ.env.profiling, "partials", True)
    frame = sys._getframe()
    manager.on_line(me(), frame)  # the frame gets its number
    if suspended:
        monkeypatch.setattr(me(), "additional_info", types.SimpleNamespace(pydev_state=2), raising=False)
    for advance in (0, 0, 500): clock.advance(advance); manager.profiling()  # noqa: E702
    line = frame.f_lineno - 1
    events = ide.take()
    if suspended:
        assert events == [] and not manager.profilers[me().ident].partial_stats
        return
    # the time spent so far goes to the line the frame stands on, and the event points there
    (event,) = events
    assert (event.partial, event.time_values, event.pointer) == (True, {line: 500}, line)


def test_no_partial_sampling_unless_asked(make):
    manager, ide, clock = make()
    frame = sys._getframe()
    manager.on_line(me(), frame)
    for advance in (0, 0, 500): clock.advance(advance); manager.profiling()  # noqa: E702
    assert ide.take() == [] and not manager.profilers[me().ident].partial_stats


def test_an_ended_threads_last_figures_are_sent_and_it_is_forgotten(make):
    manager, ide, clock = make()

    def work():
        frame = sys._getframe()
        manager.on_line(threading.current_thread(), frame)
        manager.on_line(threading.current_thread(), frame)
        clock.advance(40)
        manager.on_line(threading.current_thread(), frame)

    worker = threading.Thread(target=work)
    worker.start()
    worker.join(10)
    manager.profiling()
    (event,) = ide.take()
    assert event.thread is worker and list(event.time_values.values()) == [40]
    assert worker.ident not in manager.profilers and worker.ident not in manager.clocks


def test_the_payload_the_ide_receives(make):
    manager, ide, clock = make()
    first = run_steps(manager, clock, [("on_line", 0), ("on_line", 0), ("on_line", 25)])
    manager.profiling()
    (event,) = ide.take()
    payload = event.payload()
    assert payload["path"] == HERE and payload["thread_id"] == me().ident
    assert payload["time_values"] == {first + 6: 25} and payload["partial"] is False
    gc.collect()



def generator_body(steps):
    for _ in range(steps):
        yield sum(range(10))


class Pause:
    """An awaitable that suspends its coroutine once."""

    def __await__(self):
        yield


async def coroutine_body(steps):
    for _ in range(steps):
        sum(range(10))
        await Pause()


def drive_generator(steps, between):
    for _ in generator_body(steps):
        between()


def drive_coroutine(steps, between):
    coroutine = coroutine_body(steps)
    try:
        while True:
            coroutine.send(None)
            between()
    except StopIteration:
        pass


@pytest.mark.parametrize("drive, body", [(drive_generator, generator_body), (drive_coroutine, coroutine_body)])
def test_a_resumed_frame_is_one_frame(make, drive, body):
    """The tracer hears a generator's or coroutine's every yield as a return and every
    resumption as a call; the frame keeps its number through them, and loses it when it ends.
    The time it spends suspended (1,000,000 ns each time) is charged to none of its lines."""
    manager, ide, clock = make()
    hooks = {"call": manager.on_call, "line": manager.on_line, "return": manager.on_return}

    def trace(frame, event, arg):
        if frame.f_code is not body.__code__ or event not in hooks:
            return trace if event != "call" else None
        clock.advance(10)
        hooks[event](me(), frame)
        return trace

    sys.settrace(trace)
    try:
        drive(20, lambda: clock.advance(1_000_000))
        drive(20, lambda: clock.advance(1_000_000))
    finally:
        sys.settrace(None)
    manager.profiling()
    events = ide.take()
    assert len({e.frame_uuid for e in events}) == 2, events  # one frame per run of the body
    assert manager.frame_numbers == {}  # both ended
    charged = [amount for e in events for amount in e.time_values.values()]
    assert charged and max(charged) < 1_000_000, events
