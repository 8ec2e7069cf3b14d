"""Polling waits: attempts, time budgets, retries through failures and the timeout error."""
import threading

import pytest

from tessaly.vexil import support
from tessaly.vexil.support import wait as wait_module
from tessaly.vexil.support import poll_until, wait_until

TIMEOUT = "Timeout waiting for condition"


@pytest.fixture
def sleeps(monkeypatch):
    calls = []
    monkeypatch.setattr(wait_module, "sleep", lambda seconds: calls.append(seconds))
    return calls


class Counter:
    """A condition that answers from a list, raising the entries that are exceptions."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = 0

    def __call__(self):
        answer = self.answers[min(self.calls, len(self.answers) - 1)]
        self.calls += 1
        if isinstance(answer, BaseException):
            raise answer
        return answer


def test_package_exports_the_waits():
    assert support.wait_until is wait_module.wait_until
    assert support.poll_until is wait_module.poll_until
    assert wait_module.__all__ == ["wait_until", "poll_until"]


def test_default_condition_holds_at_once(sleeps):
    attempts = []
    assert wait_until(5, 0.5, on_attempt=lambda: attempts.append(1)) is True
    assert attempts == [1] and sleeps == []


def test_condition_value_is_returned_as_is(sleeps):
    value = ["found"]
    assert wait_until(3, 0.2, condition=Counter(0, value)) is value
    assert sleeps == [0.2]


@pytest.mark.parametrize("attempts", [0, -3])
def test_no_attempts_only_times_out(attempts, sleeps):
    called = []
    assert wait_until(attempts, 0.1, condition=lambda: called.append("c"),
                      on_attempt=lambda: called.append("a"), on_timeout=lambda: called.append("t")) is None
    assert called == ["t"] and sleeps == []
    with pytest.raises(TimeoutError, match=TIMEOUT):
        wait_until(attempts, 0.1, raise_on_timeout=True)


@pytest.mark.parametrize("false_value", [0, [], "", None, False])
def test_all_attempts_fail_gives_last_false_value(false_value, sleeps):
    timeouts = []
    cond = Counter(false_value)
    result = wait_until(4, 0.05, condition=cond, on_timeout=lambda: timeouts.append(1))
    assert result is false_value
    assert cond.calls == 4 and sleeps == [0.05] * 4 and timeouts == [1]


def test_timeout_raises_after_the_callback(sleeps):
    timeouts = []
    with pytest.raises(TimeoutError) as info:
        wait_until(2, 0.01, condition=lambda: 0, on_timeout=lambda: timeouts.append(1), raise_on_timeout=True)
    assert str(info.value) == TIMEOUT and timeouts == [1]


def test_failures_before_the_last_attempt_are_retried(sleeps):
    cond = Counter(ValueError("one"), KeyError("two"), "ok")
    assert wait_until(3, 0.1, condition=cond) == "ok"
    assert cond.calls == 3 and sleeps == [0.1, 0.1]


def test_failure_on_the_last_attempt_reaches_the_caller(sleeps):
    timeouts = []
    errors = [ValueError("one"), ValueError("two"), ValueError("three")]
    with pytest.raises(ValueError, match="three"):
        wait_until(3, 0.1, condition=Counter(*errors), on_timeout=lambda: timeouts.append(1))
    assert timeouts == [] and sleeps == [0.1, 0.1]


def test_failing_on_attempt_callback_is_retried_like_the_condition(sleeps):
    state = {"n": 0}

    def on_attempt():
        state["n"] += 1
        if state["n"] == 1:
            raise RuntimeError("first")

    assert wait_until(2, 0.1, on_attempt=on_attempt) is True
    assert state["n"] == 2


def test_previous_result_survives_a_failed_attempt(sleeps):
    # 0, then a failure, then the budget ends on another failure: the last attempt raises.
    # With a failure in the middle and a false value last, the false value is returned.
    assert wait_until(3, 0.1, condition=Counter(0, ValueError("x"), [])) == []


def test_interrupt_is_not_retried(sleeps):
    cond = Counter(KeyboardInterrupt(), "never")
    with pytest.raises(KeyboardInterrupt):
        wait_until(5, 0.1, condition=cond)
    assert cond.calls == 1 and sleeps == []


@pytest.mark.parametrize("kwargs, checks", [
    ({}, 8),
    ({"interval": 0.1, "timeout": 5}, 51),
    ({"interval": 1, "timeout": 3}, 3),
])
def test_poll_budget_counts_down(kwargs, checks, sleeps):
    cond = Counter(False)
    assert poll_until(cond, raise_on_timeout=False, **kwargs) is False
    assert cond.calls == checks
    assert sleeps == [kwargs.get("interval", 0.25)] * checks
    with pytest.raises(TimeoutError, match=TIMEOUT):
        poll_until(Counter(0), **kwargs)


@pytest.mark.parametrize("timeout", [0, -1, -0.5])
def test_poll_without_budget_never_checks(timeout, sleeps):
    cond = Counter(True)
    assert poll_until(cond, timeout=timeout, raise_on_timeout=False) is False
    with pytest.raises(TimeoutError):
        poll_until(cond, timeout=timeout)
    assert cond.calls == 0 and sleeps == []


def test_poll_returns_true_not_the_value_and_stops_sleeping(sleeps):
    assert poll_until(Counter(0, "yes"), interval=0.5) is True
    assert sleeps == [0.5]


def test_poll_does_not_catch_condition_errors(sleeps):
    with pytest.raises(ZeroDivisionError):
        poll_until(Counter(0, ZeroDivisionError()))
    assert sleeps == [0.25]


def test_other_threads_run_while_waiting():
    # The real sleep lets a second thread make the condition true.
    flag = threading.Event()
    threading.Timer(0.05, flag.set).start()
    assert wait_until(200, 0.01, condition=flag.is_set) is True
    flag.clear()
    threading.Timer(0.05, flag.set).start()
    assert poll_until(flag.is_set, interval=0.01, timeout=2) is True
