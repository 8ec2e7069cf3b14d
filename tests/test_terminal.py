"""Terminal output: colour escapes, the logo, the error, user and warning prints, the spinner."""
import io
import sys
import threading
import time

import pytest

from conftest import run_python

from tessaly.vexil.utils import terminal
from tessaly.vexil import testing as probe

RED = "\x1b[38;2;255;0;0m"
ACCENT = "\x1b[38;2;255;114;0m"
RESET = "\x1b[0m"


@pytest.fixture(autouse=True)
def colour_forced(monkeypatch):
    """The colour a terminal gets (the test's streams are no terminal)."""
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("FORCE_COLOR", "1")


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


# The user prints (reload results, watched files) go to the standard output the process started
# with in the accent colour, the error prints to its error stream in red: a stream the program
# put in sys.stdout or sys.stderr (its own capture of its output) gets neither.
@pytest.mark.parametrize("print_name, stream, colour", [("print_error", "stderr", RED),
                                                         ("print_user", "stdout", ACCENT)],
                         ids=["error", "user"])
@pytest.mark.parametrize("test_kind, captured", [
    (probe.TestKind.unit, True),
    ("unit", True),
    (probe.TestKind.e2e, False),
    (probe.TestKind.integration, False),
    (None, False),
])
def test_only_unit_tests_capture_the_engines_prints(test_kind, captured, print_name, stream, colour, monkeypatch,
                                                    capfd):
    monkeypatch.setattr(terminal, "get_settings", lambda: FakeSettings(test_kind))
    replacement = io.StringIO()
    monkeypatch.setattr(sys, stream, replacement)
    getattr(terminal, print_name)("boom")
    expected = colour + "boom" + RESET + "\n"
    out, err = capfd.readouterr()
    real, other = (out, err) if stream == "stdout" else (err, out)
    assert (replacement.getvalue(), real, other) == ((expected, "", "") if captured else ("", expected, ""))


HIDE, SHOW = "\x1b[?25l", "\x1b[?25h"
FIRST_FRAMES = ["\u2880\u2800", "\u2840\u2800", "\u2804\u2800", "\u2882\u2800", "\u2842\u2800", "\u2805\u2800"]


def spinner_frames(out, color=terminal.ACCENT_COLOR):
    """The frames a spinner wrote, checking the cursor codes around them."""
    assert out.startswith(HIDE) and out.endswith("\r" + SHOW), repr(out)
    body = out[len(HIDE):-len("\r" + SHOW)]
    opening = "\x1b[38;2;%d;%d;%dm\r" % tuple(color)
    chunks = body.split(opening)
    assert chunks[0] == ""
    assert all(chunk.endswith("\x1b[0m") for chunk in chunks[1:])
    return [chunk[:-len("\x1b[0m")] for chunk in chunks[1:]]


def spinner_threads():
    return [t for t in threading.enumerate() if t.name == "tessaly-spinner"]


def test_short_block_shows_one_frame_and_restores_the_cursor(capfd):
    with terminal.spinner() as bound:
        assert bound is None
        time.sleep(0.03)
        running = spinner_threads()
        assert len(running) == 1 and running[0].daemon
    assert spinner_threads() == []
    assert spinner_frames(capfd.readouterr().out) == FIRST_FRAMES[:1]


def test_spinner_walks_the_frames_in_order_in_the_given_colour(capfd):
    with terminal.spinner((1, 2, 3)):
        time.sleep(0.45)
    frames = spinner_frames(capfd.readouterr().out, (1, 2, 3))
    assert 2 <= len(frames) <= 6
    assert frames == FIRST_FRAMES[:len(frames)]


def test_failing_block_still_stops_the_spinner(capfd):
    with pytest.raises(RuntimeError, match="inside"):
        with terminal.spinner():
            time.sleep(0.02)
            raise RuntimeError("inside")
    assert spinner_threads() == []
    assert spinner_frames(capfd.readouterr().out) == FIRST_FRAMES[:1]
