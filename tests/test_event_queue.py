"""The event queue: bursts of file-system events merged per path over the merge period."""
from __future__ import annotations

import threading
import time
from pathlib import Path

import pytest
from watchdog.events import (DirModifiedEvent, FileClosedEvent, FileCreatedEvent, FileDeletedEvent,
                             FileModifiedEvent, FileMovedEvent)

from tessaly.lib.environ import env
from tessaly.vexil.core.event_queue import EventQueue


class Producer:
    """Records the decisions the queue hands on."""

    def __init__(self, fail_for=()):
        self.calls = []
        self.fail_for = set(fail_for)
        self.cond = threading.Condition()

    def _record(self, kind, path):
        with self.cond:
            self.calls.append((kind, Path(path)))
            self.cond.notify_all()
        if Path(path).name in self.fail_for:
            raise RuntimeError("handler failed")

    def on_modified(self, path):
        self._record("modified", path)

    def on_deleted(self, path):
        self._record("deleted", path)


@pytest.fixture
def period(monkeypatch):
    monkeypatch.setattr(env, "merge_events_period", 0.05)
    return 0.05


def processors():
    return [t for t in threading.enumerate() if t.name == "tessaly-queue-processor"]


def drain(queue, timeout=10):
    deadline = time.monotonic() + timeout
    while queue.processor is not None:
        assert time.monotonic() < deadline, "the processor never ended"
        time.sleep(0.005)


def run_batch(events, producer=None):
    producer = producer or Producer()
    queue = EventQueue(producer)
    for event in events:
        queue.enqueue(event)
    drain(queue)
    return producer.calls


def test_three_modifications_make_one_call(tmp_path, period):
    f = tmp_path / "a.py"
    f.write_text("x = 1\n")
    assert run_batch([FileModifiedEvent(str(f))] * 3) == [("modified", f)]


def test_modified_then_removed_is_a_deletion(tmp_path, period):
    f = tmp_path / "a.py"
    assert run_batch([FileModifiedEvent(str(f)), FileDeletedEvent(str(f))]) == [("deleted", f)]


def test_deleted_and_recreated_is_a_modification(tmp_path, period):
    f = tmp_path / "a.py"
    f.write_text("new")
    events = [FileDeletedEvent(str(f)), FileCreatedEvent(str(f)), FileModifiedEvent(str(f))]
    assert run_batch(events) == [("modified", f)]


@pytest.mark.parametrize("make", [
    lambda p: DirModifiedEvent(str(p.parent)),
    lambda p: FileClosedEvent(str(p)),
])
def test_events_without_a_file_modification_cause_nothing(tmp_path, period, make):
    f = tmp_path / "a.py"
    f.write_text("x = 1\n")
    assert run_batch([make(f)]) == []


def test_rename_over_the_source_is_a_modification_of_the_source(tmp_path, period):
    # An editor's safe write: the new text goes to a temporary file renamed over the source.
    f = tmp_path / "a.py"
    f.write_text("new")
    calls = run_batch([FileMovedEvent(str(tmp_path / "a.py.tmp~"), str(f))])
    assert ("modified", f) in calls
    assert all(kind == "deleted" for kind, path in calls if path != f)


def test_several_files_in_one_batch_are_all_handed_on(tmp_path, period):
    files = [tmp_path / f"m{i}.py" for i in range(5)]
    for f in files:
        f.write_text("x = 1\n")
    gone = tmp_path / "gone.py"
    calls = run_batch([FileModifiedEvent(str(f)) for f in files] + [FileDeletedEvent(str(gone))])
    # Most recently touched first.
    assert calls == [("deleted", gone)] + [("modified", f) for f in reversed(files)]


def test_a_failing_path_does_not_stop_the_others(tmp_path, period):
    files = [tmp_path / f"m{i}.py" for i in range(3)]
    for f in files:
        f.write_text("x = 1\n")
    producer = Producer(fail_for={"m1.py"})
    calls = run_batch([FileModifiedEvent(str(f)) for f in files], producer)
    assert sorted(calls) == sorted(("modified", f) for f in files)
    # The queue still works afterwards.
    assert run_batch([FileModifiedEvent(str(files[0]))], producer)[-1] == ("modified", files[0])


def test_one_processor_per_batch_and_late_events_join_it(tmp_path, period, monkeypatch):
    monkeypatch.setattr(env, "merge_events_period", 0.3)
    a, b = tmp_path / "a.py", tmp_path / "b.py"
    a.write_text("x = 1\n")
    b.write_text("x = 1\n")
    producer = Producer()
    queue = EventQueue(producer)
    queue.enqueue(FileModifiedEvent(str(a)))
    first = queue.processor
    time.sleep(0.05)
    queue.enqueue(FileModifiedEvent(str(b)))
    assert queue.processor is first and len(processors()) == 1
    drain(queue)
    assert sorted(producer.calls) == [("modified", a), ("modified", b)]
    queue.enqueue(FileModifiedEvent(str(a)))
    assert queue.processor is not None and queue.processor is not first
    drain(queue)


def test_no_event_is_lost_while_batches_are_taken(tmp_path, period, monkeypatch):
    # Events from several threads, arriving while batches are examined and processors end.
    monkeypatch.setattr(env, "merge_events_period", 0.001)
    files = [tmp_path / f"f{i}.py" for i in range(40)]
    for f in files:
        f.write_text("x = 1\n")
    producer = Producer()
    queue = EventQueue(producer)

    def feed(part):
        for f in part:
            queue.enqueue(FileModifiedEvent(str(f)))
            time.sleep(0.002)

    threads = [threading.Thread(target=feed, args=(files[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    drain(queue)
    assert {p for _, p in producer.calls} == set(files)
    assert queue.pending == []


def test_join_requires_a_processor(period):
    queue = EventQueue(Producer())
    with pytest.raises(AssertionError) as info:
        queue.join()
    assert str(info.value) == ""


def test_shape(period):
    import dataclasses
    assert [f.name for f in dataclasses.fields(EventQueue)] == ["producer", "pending", "processor", "lock"]
    one, two = EventQueue(Producer()), EventQueue(Producer())
    assert one.lock is two.lock and one.pending is not two.pending and one.processor is None


def test_enqueue_logs_the_event(tmp_path, period, captured):
    f = tmp_path / "a.py"
    f.write_text("x = 1\n")
    run_batch([FileModifiedEvent(str(f))])
    record = next(r for r in captured if r.getMessage().startswith("Enqueuing"))
    assert record.getMessage() == 'Enqueuing "FileModifiedEvent" event'


def test_a_batch_waits_until_the_events_pause(tmp_path, monkeypatch):
    # A save written in place just before the batch would be taken: the file is truncated, and
    # its text comes a moment later, after the merge period of the first event has run out.
    monkeypatch.setattr(env, "merge_events_period", 0.1)
    f = tmp_path / "a.py"
    f.write_text("old\n")
    texts = []

    class Reading(Producer):
        def on_modified(self, path):
            texts.append(Path(path).read_text())
            super().on_modified(path)

    producer = Reading()
    queue = EventQueue(producer)
    queue.enqueue(FileModifiedEvent(str(f)))
    time.sleep(0.09)
    f.write_text("x = 1\n")
    queue.enqueue(FileModifiedEvent(str(f)))
    time.sleep(0.04)
    f.write_text("new\n")
    queue.enqueue(FileModifiedEvent(str(f)))
    drain(queue)
    assert texts == ["new\n"] and producer.calls == [("modified", f)]
