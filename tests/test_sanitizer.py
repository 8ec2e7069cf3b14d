"""The sanitizer: pseudonyms in word-list order, kept names, paths, texts with folders, failures."""
import os
from pathlib import Path

import pytest

import tessaly
from tessaly.vexil import report_sanitizer, settings
from tessaly.vexil.pseudonym_words import PSEUDONYM_WORDS
from tessaly.vexil.report_sanitizer import sanitizer

FIRST, SECOND, THIRD = "censoriously", "headdress", "schnapps"


@pytest.fixture(autouse=True)
def fresh_map():
    sanitizer.clear()
    yield
    sanitizer.clear()


@pytest.fixture
def override(monkeypatch):
    """Replace fields of the settings record that get_settings hands out."""
    real = settings.get_settings

    def apply(**fields):
        def patched():
            record = real()
            for key, value in fields.items():
                setattr(record, key, value)
            return record
        monkeypatch.setattr(settings, "get_settings", patched)
    return apply


def test_word_list_shape():
    assert len(PSEUDONYM_WORDS) == 2000
    assert PSEUDONYM_WORDS[:3] == [FIRST, SECOND, THIRD]
    assert len(set(PSEUDONYM_WORDS)) == 1967
    assert all(w.isalpha() and w == w.lower() and 1 <= len(w) <= 18 for w in PSEUDONYM_WORDS)
    assert any(not w.isascii() for w in PSEUDONYM_WORDS)


def test_pseudonyms_follow_the_list_and_are_stable():
    assert sanitizer.sanitize_name("alpha") == FIRST
    assert sanitizer.sanitize_name("beta") == SECOND
    assert sanitizer.sanitize_name("alpha") == FIRST
    assert sanitizer.sanitize_name("gamma") == THIRD
    sanitizer.clear()
    assert sanitizer.sanitize_name("gamma") == FIRST


def test_after_the_first_pass_the_pass_number_is_appended():
    names = [f"name{i}" for i in range(4003)]
    got = [sanitizer.sanitize_name(n) for n in names]
    assert got[:2000] == PSEUDONYM_WORDS
    assert got[2000] == FIRST + "1" and got[2001] == SECOND + "1"
    assert got[3999] == PSEUDONYM_WORDS[-1] + "1"
    assert got[4000] == FIRST + "2" and got[4002] == THIRD + "2"


@pytest.mark.parametrize("name", [
    "__init__", "__main__", "__", "____", "py", "~", "*", "***", "tessaly", "pydevd_tracing",
    "_pydev_bundle", "<lambda>", "<module>", "<>",
])
def test_kept_names(name):
    assert sanitizer.sanitize_name(name) == name
    assert sanitizer.pseudonyms == {}


@pytest.mark.parametrize("name", ["_private", "__mangled", "trailing__", "pyx", "xtessaly", "tessaly2", "**a", "<a"])
def test_names_that_get_pseudonyms(name):
    assert sanitizer.sanitize_name(name) == FIRST


@pytest.mark.parametrize("dotted, expected", [
    ("a.b", f"{FIRST}.{SECOND}"),
    ("a..b", f"{FIRST}..{SECOND}"),
    ("pkg.__init__.pkg", f"{FIRST}.__init__.{FIRST}"),
    ("tessaly.vexil", f"tessaly.{FIRST}"),
    ("", ""),
])
def test_dotted_names(dotted, expected):
    assert sanitizer.sanitize_dotted_name(dotted) == expected


@pytest.mark.parametrize("path, expected", [
    ("/srv/demo/app.py", f"/{FIRST}/{SECOND}/{THIRD}.py"),
    (Path("/srv/demo/app.py"), f"/{FIRST}/{SECOND}/{THIRD}.py"),
    ("/data/archive.tar.gz", f"/{FIRST}/{SECOND}.gz"),
    ("/home/.bashrc", f"/{FIRST}/{SECOND}"),
    ("/opt/tessaly/py/<string>", f"/{FIRST}/tessaly/py/<string>"),
    ("/", "/"),
    # a relative path keeps its first folder and stays relative
    ("demo/app.py", f"{FIRST}/{SECOND}.py"),
    ("app.py", f"{FIRST}.py"),
    ("<frozen importlib._bootstrap>", f"{FIRST}._bootstrap>"),
    ("<string>", "<string>"),
])
def test_paths(path, expected):
    assert sanitizer.sanitize_path(path) == expected


def test_same_folder_in_two_paths_gets_the_same_pseudonym():
    a = sanitizer.sanitize_path("/srv/one.py")
    b = sanitizer.sanitize_path("/srv/two.py")
    assert a.split("/")[1] == b.split("/")[1] == FIRST


def test_path_text_replaces_engine_working_and_home_folders(monkeypatch, tmp_path):
    engine = str(Path(tessaly.__file__).parent)
    home = tmp_path / "home"
    cwd = home / "project"
    cwd.mkdir(parents=True)
    monkeypatch.chdir(cwd)
    monkeypatch.setenv("HOME", str(home))
    text = f'File "{engine}/vexil/x.py", line 1\nFile "{cwd}/app.py"\nFile "{home}/lib/m.py"'
    assert sanitizer.sanitize_path_text(text) == (
        'File ".../tessaly/vexil/x.py", line 1\nFile "<cwd>/app.py"\nFile "<home>/lib/m.py"')


def test_path_text_without_folders_is_unchanged():
    text = "ValueError: nothing to see at /nowhere/else"
    assert sanitizer.sanitize_path_text(text) == text


@pytest.mark.parametrize("folder", ["cwd", "home"])
def test_path_text_does_not_replace_the_root_folder(folder, monkeypatch):
    # A working or home folder of "/" would otherwise turn every separator into a marker.
    if folder == "cwd":
        monkeypatch.chdir("/")
    else:
        monkeypatch.setenv("HOME", "/")
    text = "/srv/app.py"
    assert sanitizer.sanitize_path_text(text) == text


def test_switch_off_returns_inputs_unchanged(override):
    override(sanitize=False)
    assert sanitizer.sanitize_name("secret") == "secret"
    assert sanitizer.sanitize_dotted_name("a.b") == "a.b"
    assert sanitizer.sanitize_path(Path("/srv/demo/app.py")) == "/srv/demo/app.py"
    assert sanitizer.sanitize_path("rel/x.py") == "rel/x.py"
    cwd_text = f"{os.getcwd()}/x"
    assert sanitizer.sanitize_path_text(cwd_text) == cwd_text
    assert sanitizer.pseudonyms == {}


class Described:
    def __init__(self, fail=False):
        self.fail = fail
        self.calls = []

    def describe(self, sanitize=False):
        self.calls.append(sanitize)
        if self.fail:
            raise RuntimeError("cannot describe")
        return "described"


def test_symbols_are_described_with_sanitizing_on():
    obj = Described()
    assert sanitizer.sanitize_object(obj) == "described"
    assert sanitizer.sanitize_symbol(obj) == "described"
    assert sanitizer.sanitize_symbols([obj, obj]) == ["described", "described"]
    assert sanitizer.sanitize_symbols([]) == []
    assert obj.calls == [True] * 4


def test_failures_give_the_failure_text_and_are_logged(monkeypatch):
    warnings = []

    class Logger:
        def warning(self, msg, **kwargs):
            import sys
            warnings.append((msg, kwargs, sys.exc_info()[0]))

    class Manager:
        def get_logger(self, name):
            assert name == "tessaly.vexil.report_sanitizer"
            return Logger()

    from tessaly.vexil import logs
    monkeypatch.setattr(logs, "log_manager", Manager())
    assert sanitizer.sanitize_object(Described(fail=True)) == "<sanitize_fail>"
    assert sanitizer.sanitize_symbols([Described(), Described(fail=True)]) == ["described", "<sanitize_fail>"]
    assert sanitizer.sanitize_symbols(42) == "<sanitize_fail>"
    assert sanitizer.sanitize_name(None) == "<sanitize_fail>"
    assert all(w[0] == "Could not sanitize" and w[1] == {"exc_info": True} for w in warnings)
    assert [w[2] for w in warnings] == [RuntimeError, RuntimeError, TypeError, TypeError]


def test_failures_propagate_in_test_runs(override):
    override(test_kind="unit")
    with pytest.raises(RuntimeError, match="cannot describe"):
        sanitizer.sanitize_object(Described(fail=True))


def test_interrupts_are_not_swallowed():
    class Interrupting:
        def describe(self, sanitize=False):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        sanitizer.sanitize_object(Interrupting())


def test_guard_is_a_scope_of_its_own(monkeypatch):
    from tessaly.vexil import logs

    class Quiet:
        def get_logger(self, name):
            return type("L", (), {"warning": lambda self, *a, **k: None})()

    monkeypatch.setattr(logs, "log_manager", Quiet())
    with sanitizer.guard():
        raise ValueError("swallowed")
    with pytest.raises(SystemExit):
        with sanitizer.guard():
            raise SystemExit(3)


def test_module_exports_only_the_sanitizer():
    assert report_sanitizer.__all__ == ["sanitizer"]
    assert isinstance(sanitizer, report_sanitizer.Sanitizer)
    assert report_sanitizer.Sanitizer.fail_text == "<sanitize_fail>"


# The failure report passes its traceback through the sanitizer too. When that fails as well,
# the report must still be made once, not recurse through report after report.
NESTED_FAILURE_PROBE = """
    import tessaly
    from tessaly.vexil import logs
    from tessaly.vexil.report_sanitizer import sanitizer

    records = []
    class Catch:
        level = 0
        def handle(self, record):
            records.append(record)
    logs.log_manager.logger.addHandler(Catch())
    tessaly.__file__ = None        # every sanitize_path_text now fails

    class Failing:
        def describe(self, sanitize=False):
            raise RuntimeError("cannot describe")

    print(sanitizer.sanitize_object(Failing()))
    print(sanitizer.sanitize_path_text("some text"))
    for record in records:
        print(record.getMessage(), record.data.get("traceback"))
"""


def test_failure_while_reporting_a_failure_is_reported_once():
    from conftest import run_python
    res = run_python(NESTED_FAILURE_PROBE)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "<sanitize_fail>",
        "<sanitize_fail>",
        "Could not sanitize <sanitize_fail>",
        "Could not sanitize <sanitize_fail>",
    ]


@pytest.mark.parametrize("text, expected", [
    ("{cwd}/app.py", "<cwd>/app.py"),
    ('File "{cwd}", line 3', 'File "<cwd>", line 3'),
    ("{cwd}", "<cwd>"),
    ("{cwd}2/app.py", "{cwd}2/app.py"),             # a sibling folder whose name starts alike
    ("{cwd}-old/app.py", "{cwd}-old/app.py"),
    ("{cwd}.bak", "{cwd}.bak"),
    ("/mnt{cwd}/app.py", "/mnt{cwd}/app.py"),       # the same text deeper in another path
    ("{cwd}/a.py and {cwd}x/b.py", "<cwd>/a.py and {cwd}x/b.py"),
])
def test_path_text_replaces_whole_folders_only(text, expected, monkeypatch, tmp_path):
    cwd = tmp_path / "proj"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.setenv("HOME", "/nonexistent-home")
    assert sanitizer.sanitize_path_text(text.format(cwd=cwd)) == expected.format(cwd=cwd)
