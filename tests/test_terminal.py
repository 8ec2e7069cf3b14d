"""Terminal output: colour escapes, the logo, the error, user and warning prints, the spinner."""
import io
import sys
import threading

import pytest

from conftest import run_python

from tessaly.vexil.utils import terminal
from tessaly.vexil.testing import TestKind

RED = "\x1b[38;2;255;0;0m"
ACCENT = "\x1b[38;2;255;114;0m"
RESET = "\x1b[0m"


@pytest.mark.parametrize("text, color, expected", [
    ("x", (1, 2, 3), "\x1b[38;2;1;2;3mx\x1b[0m"),
    ("", (1, 2, 3), "\x1b[38;2;1;2;3m\x1b[0m"),
    (42, [0, 0, 0], "\x1b[38;2;0;0;0m42\x1b[0m"),
    ("hi", (300, -1, 7), "\x1b[38;2;300;-1;7mhi\x1b[0m"),
])
def test_colored(text, color, expected):
    assert terminal.colored(text, color) == expected


def test_module_names():
    assert terminal.ACCENT_COLOR == (255, 114, 0)
    assert terminal.__all__ == ["spinner", "ACCENT_COLOR", "colored", "logo"]
    assert terminal.TYPE_CHECKING is False


@pytest.mark.parametrize("suffix, plain, color, expected", [
    ("", True, False, "=" * 13 + "\nTessaly 1.5.1\n" + "=" * 13),
    ("X", True, False, "=" * 15 + "\nTessaly X 1.5.1\n" + "=" * 15),
    ("", False, False, "\u25a0" * 13 + "\nTessaly 1.5.1\n" + "\u25a0" * 13),
    ("", False, True, ACCENT + "\u25a0" * 13 + "\nTessaly 1.5.1\n" + "\u25a0" * 13 + RESET),
])
def test_logo(suffix, plain, color, expected):
    assert terminal.logo(suffix, plain, color) == expected


def test_logo_defaults_are_blocks_in_the_accent_colour():
    assert terminal.logo("") == terminal.logo("", False, True)


def test_print_user_goes_to_stdout_in_the_accent_colour(capsys):
    terminal.print_user("hello")
    out, err = capsys.readouterr()
    assert out == ACCENT + "hello" + RESET + "\n" and err == ""


# print_error writes to the error stream the process started with, whatever sys.stderr is now.
REAL_STDERR_PROBE = """
    import io, sys
    from tessaly.vexil.utils import terminal
    sys.stderr = io.StringIO()
    terminal.print_error("boom")
    terminal.print_warning("careful")
    sys.stdout.write(repr(sys.stderr.getvalue()))
"""


def test_print_error_reaches_the_real_error_stream_when_stderr_is_replaced():
    res = run_python(REAL_STDERR_PROBE)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "''"
    assert res.stderr == (RED + "boom" + RESET + "\n"
                          + RED + ACCENT + "careful" + RESET + RESET + "\n")


def test_print_error_reaches_file_descriptor_2(capfd, monkeypatch):
    replacement = io.StringIO()
    monkeypatch.setattr(sys, "stderr", replacement)
    terminal.print_error("boom")
    out, err = capfd.readouterr()
    assert err == RED + "boom" + RESET + "\n"
    assert replacement.getvalue() == ""


class FakeSettings:
    def __init__(self, test_kind):
        self.test_kind = test_kind


@pytest.mark.parametrize("test_kind, captured", [
    (TestKind.unit, True),
    ("unit", True),
    (TestKind.e2e, False),
    (TestKind.integration, False),
    (None, False),
])
def test_only_unit_tests_capture_error_prints(test_kind, captured, monkeypatch, capfd):
    monkeypatch.setattr(terminal, "get_settings", lambda: FakeSettings(test_kind))
    replacement = io.StringIO()
    monkeypatch.setattr(sys, "stderr", replacement)
    terminal.print_error("boom")
    expected = RED + "boom" + RESET + "\n"
    _, real = capfd.readouterr()
    assert (replacement.getvalue(), real) == ((expected, "") if captured else ("", expected))


class Recorder(io.StringIO):
    """A stdout that remembers every write, from any thread."""

    def __init__(self):
        super().__init__()
        self.writes = []
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.writes.append(text)
        return len(text)


@pytest.fixture
def recorded_stdout(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(sys, "stdout", rec)
    return rec


def test_short_block_shows_one_frame_and_restores_the_cursor(recorded_stdout):
    import time
    with terminal.spinner() as bound:
        assert bound is None
        time.sleep(0.03)
        spinners = [t for t in threading.enumerate() if t.name == "tessaly-spinner"]
        assert len(spinners) == 1 and spinners[0].daemon
    assert not any(t.name == "tessaly-spinner" for t in threading.enumerate())
    writes = recorded_stdout.writes
    assert writes[0] == "\x1b[?25l"
    assert writes[1] == terminal.colored("\r\u2880\u2800", terminal.ACCENT_COLOR)
    assert writes[-2:] == ["\r", "\x1b[?25h"]
    assert len(writes) == 4


def test_spinner_walks_the_frames_in_order_in_the_given_colour(recorded_stdout):
    import time
    with terminal.spinner((1, 2, 3)):
        time.sleep(0.35)
    frames = recorded_stdout.writes[1:-2]
    assert 3 <= len(frames) <= 6
    expected = ["\u2880\u2800", "\u2840\u2800", "\u2804\u2800", "\u2882\u2800", "\u2842\u2800", "\u2805\u2800"]
    assert frames == [terminal.colored("\r" + f, (1, 2, 3)) for f in expected[:len(frames)]]


def test_failing_block_still_stops_the_spinner(recorded_stdout):
    with pytest.raises(RuntimeError, match="inside"):
        with terminal.spinner():
            raise RuntimeError("inside")
    assert not any(t.name == "tessaly-spinner" for t in threading.enumerate())
    assert recorded_stdout.writes[-2:] == ["\r", "\x1b[?25h"]
