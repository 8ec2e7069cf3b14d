"""A pytest run under the engine with the pytest-aware loader in place of pytest's import hook,
as the product's pytest integration puts it: watched test modules load through the fast loader
(registered for reload), unwatched ones through pytest's hook, and both keep pytest's assertion
rewriting."""
from __future__ import annotations

import time

import pytest

pytest.importorskip("_pytest.assertion.rewrite")

# What an outside integration does before pytest configures itself.
RUNNER = """\
import builtins, sys
import _pytest.assertion.rewrite as rewrite
from tessaly.fast.pytest_support.assertion_loader import PytestAssertionLoader
rewrite.AssertionRewritingHook = PytestAssertionLoader

import time

import pytest
status = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])
core = builtins.__qz__.__qz_core__
print("FAST", sorted(m.fullname for m in core.module_registry.modules.values()))
sys.exit(int(status))
"""

TESTS = """\
def compute():
    return 2


def test_passes():
    assert compute() == 2


def test_fails_with_the_values_shown():
    value = compute()
    assert value == {expected}
"""


def test_pytest_run_keeps_assertion_rewriting_for_watched_and_unwatched_tests(project, tmp_path):
    project.write("run_tests.py", RUNNER)
    project.write("suite/test_watched.py", TESTS.format(expected=3))
    project.write("suite/conftest.py", "import pytest\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "test_unwatched.py").write_text(TESTS.format(expected=4))
    res = project.run("run", "run_tests.py", "suite", str(outside), env={"HOME": str(project.home)})
    assert res.returncode == 1, res.stdout + res.stderr
    out = res.stdout
    assert "2 failed, 2 passed" in out, out
    # pytest's rewritten assertions show the values, in both kinds of test module.
    assert "assert 2 == 3" in out and "assert 2 == 4" in out, out
    fast = out.split("FAST ", 1)[1].splitlines()[0]
    assert "'test_watched'" in fast and "'conftest'" in fast and "test_unwatched" not in fast, fast


def test_loader_records_the_file_it_executes(python, tmp_path):
    (tmp_path / "a.py").write_text("A = 1\n")
    res = python(f"""
        from types import SimpleNamespace
        from pathlib import Path
        from tessaly.vexil.injected_names import injected_holder, InjectedNames
        from tessaly.fast.pytest_support.assertion_loader import PytestAssertionLoader
        import importlib.util, types
        core = SimpleNamespace(file_watcher=None, root=Path("/nowhere"), fast_debug=None,
                               note_import=lambda: None, listener=None)
        injected_holder.install(InjectedNames.core, core)
        loader = PytestAssertionLoader.__new__(PytestAssertionLoader)
        print(loader.is_main)
        module = types.ModuleType("nofile")
        try:
            loader.exec_module(module)
        except TypeError as e:
            print("TypeError")
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["False", "TypeError"]


# The first test waits while the module is saved with new tests; the others then run the new code.
EDITED_TESTS = """\
import time
from pathlib import Path


def test_waits_for_the_save():
    Path("waiting").touch()
    deadline = time.monotonic() + 60
    while not Path("saved").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(2)  # the reload of the saved text


def test_function():
    assert [1, 2, 3] == [1, 2, {expected}]


class TestMethods:
    def test_method(self):
        value = {{"a": 1}}
        assert value["a"] == {expected}
"""


def test_tests_updated_by_a_reload_keep_assertion_rewriting(project):
    project.write("run_tests.py", RUNNER)
    project.write("suite/test_edited.py", EDITED_TESTS.format(expected=3))
    prog = project.start("run", "run_tests.py", "suite")
    deadline = time.monotonic() + 60
    while not (project.folder / "waiting").exists():
        assert time.monotonic() < deadline and prog.proc.poll() is None, prog.stdout + prog.stderr
        time.sleep(0.05)
    prog.edit("suite/test_edited.py", EDITED_TESTS.format(expected=5))
    (project.folder / "saved").touch()
    assert prog.wait() == 1, prog.stdout + prog.stderr
    out = prog.stdout
    assert "2 failed, 1 passed" in out, out
    # As a fresh run of the saved text shows them: the values, not a bare AssertionError.
    explained = [line.split(None, 1)[1] for line in out.splitlines() if line.startswith("E   ")]
    assert "assert [1, 2, 3] == [1, 2, 5]" in explained and "assert 1 == 5" in explained, out
