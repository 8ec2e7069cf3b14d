"""The standard library's own test suite as the user's code: modules of it that exercise what the
loader's rewriting touches, copied into a watched project folder and run under `tessaly run` and
under plain python, give the same failing and erroring tests."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import PYTHON, engine_env

SUITE = Path("/usr/lib/python3.11/test")
RUNNER = Path(__file__).parent / "rewriting" / "run_suite.py"

MODULES = [
    # classes, super and descriptors
    "test_super", "test_class", "test_descr", "test_subclassinit", "test_property", "test_dynamicclassattribute",
    "test_abc", "test_scope", "test_funcattrs", "test_decorators",
    # data classes, enums, typing
    "test_dataclasses", "test_enum", "test_typing",
    # tracing, pdb and bdb, frames, inspect, tracebacks
    "test_sys_settrace", "test_bdb", "test_pdb", "test_trace", "test_frame", "test_inspect", "test_traceback",
    "test_exceptions",
    # pickling, copying, weak references
    "test_pickle", "test_copyreg", "test_copy", "test_weakref",
    # generators and coroutines
    "test_generators", "test_coroutines", "test_asyncgen", "test_contextlib", "test_contextlib_async",
    # imports, and running modules and paths as scripts
    "test_import", "test_runpy",
    # syntax the rewriting must carry through a watched module's functions and methods
    "test_grammar", "test_patma", "test_except_star", "test_exception_group", "test_named_expressions",
    "test_positional_only_arg", "test_keywordonlyarg", "test_future", "test_type_annotations", "test_fstring",
    # source lines, profile hooks and the builtins as the program reads them
    "test_doctest", "test_linecache", "test_sys_setprofile", "test_builtin",
]

# Tests that check what the engine shows on purpose, with the reason.
ACCEPTED = {
    "test_weakref.MappingTestCase.test_weak_keys":
        "counts an instance's weak references: the instance tracker holds one to every instance made by __init__",
    "test_weakref.MappingTestCase.test_weak_values":
        "counts an instance's weak references: the instance tracker holds one to every instance made by __init__",
    "test_import.ImportTracebackTests.test_import_bug":
        "replaces SourceLoader.exec_module: a watched module is loaded by the engine's loader class",
    "test_import.PycRewritingTests.test_foreign_code":
        "loads a module from a __pycache__ file it rewrote: a watched module is compiled from its source",
}


def run_module(folder: Path, home: Path, module: str, engine: bool) -> dict:
    # Each run has a folder of its own: the files one module's tests write are no other
    # engine's changes.
    work = folder / ("engine" if engine else "python") / module
    work.mkdir(parents=True)
    source = SUITE / module
    if source.is_dir():
        shutil.copytree(source, work / module, ignore=shutil.ignore_patterns("__pycache__"))
    else:
        shutil.copy(SUITE / f"{module}.py", work)
    shutil.copy(RUNNER, work)
    head = [PYTHON, "-m", "tessaly", "run"] if engine else [PYTHON]
    env = engine_env({"HOME": str(home), "PYTHONDONTWRITEBYTECODE": "1"})
    proc = subprocess.run([*head, RUNNER.name, module], cwd=work, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=600)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    if not lines:
        return {"failed to run": proc.returncode, "stderr": proc.stderr[-3000:]}
    return json.loads(lines[-1][len("RESULT "):])


def bad_ids(result: dict) -> set:
    return set(result.get("failures", [])) | set(result.get("errors", []))


@pytest.fixture(scope="module")
def suite_results(tmp_path_factory):
    if not SUITE.joinpath("test_super.py").exists():
        pytest.skip("the standard library's test suite is not installed (libpython3.11-testsuite)")
    root = tmp_path_factory.mktemp("stdlib")
    home = root / "home"
    home.mkdir()
    jobs = [(module, engine) for module in MODULES for engine in (False, True)]
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        done = list(pool.map(lambda job: run_module(root / "first", home, *job), jobs))
    return root, home, dict(zip(jobs, done))


@pytest.mark.parametrize("module", MODULES)
def test_stdlib_module_gives_python_s_failures(suite_results, module):
    root, home, results = suite_results
    plain, engine = results[(module, False)], results[(module, True)]
    assert "failed to run" not in plain, plain
    assert "failed to run" not in engine, engine
    differing = bad_ids(plain) ^ bad_ids(engine)
    if differing - set(ACCEPTED):
        # A test whose outcome depends on the machine's load differs once, not twice.
        again = run_module(root / "again", home, module, False), run_module(root / "again", home, module, True)
        differing &= bad_ids(again[0]) ^ bad_ids(again[1])
    assert engine["run"] == plain["run"]
    assert sorted(differing - set(ACCEPTED)) == []
