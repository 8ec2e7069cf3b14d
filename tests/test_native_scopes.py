"""Exceptions that reach the engine's guard scopes from C++ carry their whole traceback, as
inside a `with` statement in Python: the reports the guards log show the frames that raised."""
import threading

import pytest

logs = pytest.importorskip("tessaly.vexil.logs")
plog = pytest.importorskip("tessaly.vexil._stdlib.logging")
threads = pytest.importorskip("tessaly.vexil.utils.threads")


def failing_helper():
    raise ValueError("failed deep down")


def thread_target():
    failing_helper()


def fail_in_managed_thread():
    t = threads.ManagedThread(target=thread_target, name="tracebacks")
    t.start()
    t.join(10)


class BrokenHandler(plog.Handler):
    def emit(self, record):
        failing_helper()


def fail_in_log_handler():
    handler = BrokenHandler()
    logs.log_manager.logger.addHandler(handler)
    try:
        logs.log_manager.get_logger("tracebacks").info("to a broken handler")
    finally:
        logs.log_manager.logger.removeHandler(handler)


@pytest.mark.parametrize("cause, message, frames", [
    (fail_in_managed_thread, "Reloader Error", ["in thread_target", "in failing_helper"]),
    (fail_in_log_handler, "Error in defensive code", ["in emit", "in failing_helper"]),
])
def test_guard_reports_show_the_raising_frames(captured, cause, message, frames):
    cause()
    reports = [r for r in captured if r.getMessage() == message]
    assert len(reports) == 1, [r.getMessage() for r in captured]
    text = reports[0].data["traceback"]
    assert text.startswith("Traceback (most recent call last):"), text
    assert "ValueError: failed deep down" in text
    for frame in frames:
        assert frame in text, text
