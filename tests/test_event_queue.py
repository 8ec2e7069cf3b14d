"""The event queue: bursts of file-system events merged per path over the merge period."""
from __future__ import annotations

import os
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


class MovesProducer(Producer):
    """A producer that hears of the files that came with their folder's move, and whose watch
    of `stale` no longer watches the folder at that path."""

    def __init__(self, stale=()):
        super().__init__()
        self.stale = [str(folder) for folder in stale]

    def on_arrived(self, path):
        self._record("arrived", path)

    def stale_watches(self):
        return self.stale


def test_files_moved_with_their_folder_are_not_deleted_but_arrived(tmp_path, period):
    new = tmp_path / "Q"
    new.mkdir()
    (new / "a.py").write_text("x = 1\n")
    moved = FileMovedEvent(str(tmp_path / "P" / "a.py"), str(new / "a.py"))
    moved.is_synthetic = True  # as the observer makes them for the files of a renamed folder
    assert run_batch([moved], MovesProducer()) == [("arrived", new / "a.py")]


def test_events_of_a_watch_that_lost_its_folder_are_dropped(tmp_path, period):
    # The observer names the moved folder's files by the folder's old path.
    kept, stale = tmp_path / "kept.py", tmp_path / "P"
    kept.write_text("x = 1\n")
    events = [FileModifiedEvent(str(stale / "a.py")), FileModifiedEvent(str(kept))]
    assert run_batch(events, MovesProducer(stale=[stale])) == [("modified", kept)]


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


class Reading(Producer):
    """Reads the file's text when it is handed on, as the watcher's handler does."""

    def __init__(self):
        super().__init__()
        self.texts = []

    def on_modified(self, path):
        self.texts.append(Path(path).read_text())
        super().on_modified(path)


def truncate_then_write(queue, f):
    # In place by a slow writer: the open truncates, the text comes 0.3 s later, then the close.
    with open(f, "w"):
        queue.enqueue(FileModifiedEvent(str(f)))
        time.sleep(0.3)
    f.write_text("new = 1\n")
    queue.enqueue(FileModifiedEvent(str(f)))
    queue.enqueue(FileClosedEvent(str(f)))


def written_in_parts(queue, f):
    # Two writes 0.2 s apart, the second one past the merge period; a close after the last.
    f.write_text("new = 1\n")
    queue.enqueue(FileModifiedEvent(str(f)))
    time.sleep(0.2)
    with open(f, "a") as out:
        out.write("more = 2\n")
    queue.enqueue(FileModifiedEvent(str(f)))
    queue.enqueue(FileClosedEvent(str(f)))


def created_whole(queue, f):
    # Reported by a folder's watch made after the file was written: no close comes.
    f.write_text("new = 1\n")
    queue.enqueue(FileCreatedEvent(str(f)))


def changed_after_its_close(queue, f):
    # The close is seen, then the file changes again before its own events arrive.
    f.write_text("new = 1\n")
    queue.enqueue(FileModifiedEvent(str(f)))
    queue.enqueue(FileClosedEvent(str(f)))
    f.write_text("newer = 2\n")
    time.sleep(0.15)
    queue.enqueue(FileModifiedEvent(str(f)))
    queue.enqueue(FileClosedEvent(str(f)))


@pytest.mark.parametrize("write,closes,expected", [
    (truncate_then_write, True, ["new = 1\n"]),
    (written_in_parts, True, ["new = 1\nmore = 2\n"]),
    (created_whole, True, ["new = 1\n"]),
    (created_whole, False, ["new = 1\n"]),
    (changed_after_its_close, True, ["newer = 2\n"]),
])
def test_a_path_is_handed_on_once_its_writer_is_done(tmp_path, monkeypatch, write, closes, expected):
    monkeypatch.setattr(env, "merge_events_period", 0.1)
    f = tmp_path / "a.py"
    f.write_text("old = 1\n")
    producer = Reading()
    queue = EventQueue(producer)
    queue.closes_given = closes
    write(queue, f)
    drain(queue)
    assert producer.texts == expected


@pytest.mark.parametrize("closes", [True, False])
def test_an_empty_file_without_a_close_waits_long(tmp_path, period, closes):
    # A truncation, or a file made empty, whose writer says nothing more: not handed on within
    # the merge period (its text may be on the way), but in the end it is.
    f = tmp_path / "a.py"
    f.write_text("")
    producer = Reading()
    queue = EventQueue(producer)
    queue.closes_given = closes
    queue.enqueue(FileModifiedEvent(str(f)))
    time.sleep(1.0)
    assert producer.texts == []
    drain(queue)
    assert producer.texts == [""]


def closed_write(f, producer):
    """A queue told of a write of `f` and of its close."""
    f.write_text("new = 1\n")
    queue = EventQueue(producer)
    queue.closes_given = True
    queue.enqueue(FileModifiedEvent(str(f)))
    queue.enqueue(FileClosedEvent(str(f)))
    return queue


def test_being_written_tells_the_handler_of_later_changes(tmp_path, period):
    f = tmp_path / "a.py"
    queue = closed_write(f, Producer())
    drain(queue)
    signature = queue.decided[str(f)]
    assert not queue.being_written(f, signature)
    with open(f, "w"):  # truncated: a write begins, its events not yet seen
        assert queue.being_written(f, (0,) + tuple(signature[1:]))
        queue.enqueue(FileModifiedEvent(str(f)))
        assert queue.being_written(f, signature)


def set_mode(f):
    f.chmod(0o600)


def set_times(f):
    stat = f.stat()
    os.utime(f, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))


def append_unclosed(f):
    with open(f, "a") as out:
        out.write("more = 2\n")


# After the writer's close, one more modification event: a change of mode (as an editor sets the
# permissions of the file it wrote) leaves the closed text in place, so the path goes on at once;
# a change of the times or of the text may be a writer at work, so it waits for a close or long.
@pytest.mark.parametrize("change,at_once", [(set_mode, True), (set_times, False), (append_unclosed, False)],
                         ids=["mode", "times", "text"])
def test_a_change_after_the_close_holds_the_path_only_if_it_touched_the_text(tmp_path, period, change, at_once):
    f = tmp_path / "a.py"
    producer = Reading()
    queue = closed_write(f, producer)
    change(f)
    queue.enqueue(FileModifiedEvent(str(f)))
    time.sleep(1.0)
    assert producer.texts == ([f.read_text()] if at_once else [])
    drain(queue)
    assert producer.texts == [f.read_text()]
