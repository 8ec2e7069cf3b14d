"""Whatever others' tools leave where the analysis cache reads a file (a named pipe, a folder,
a file of another user) counts as no file: no start waits on it, the program runs as without a
cache, and the file is replaced by a good one where it can be."""
from __future__ import annotations

import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

REPORT = """\
import builtins, json
import lib
core = builtins.__qz__.__qz_core__
mod = next(m for path, m in core.module_registry.modules.items() if path.name == "lib.py")
print(json.dumps({"value": lib.value(), "cached": bool(mod.source_module.from_cache)}))
"""


@pytest.fixture
def small(project):
    project.write("lib.py", "def value():\n    return 41 + 1\n")
    project.write("app.py", REPORT)
    return project


def run_report(project) -> dict:
    try:
        res = project.run("run", "app.py", timeout=60)
    except subprocess.TimeoutExpired as error:
        raise AssertionError(f"the start waited: {error}") from None
    assert res.returncode == 0, res.stderr
    assert "internal error" not in res.stderr and "Traceback" not in res.stderr, res.stderr
    return json.loads(res.stdout.splitlines()[-1])


def place_of(project, where: str) -> Path:
    base = project.home / ".tessaly"
    if where == "key":
        return base / "keys" / "cache.key"
    sources = next(base.glob("cache/*/sources"))
    if where == "info":
        return sources / "info.json"
    # A model's entry is named by the digest of its file's path and its module's name.
    lib_key = hashlib.md5(str(project.folder / "lib.py").encode() + b"\0lib").hexdigest()
    return sources / f"{lib_key}.pkl"


def put_in_place(path: Path, what: str) -> None:
    path.unlink()
    if what == "named pipe":
        os.mkfifo(path, 0o600)
    elif what == "folder":
        path.mkdir(mode=0o700)
        (path / "inside").write_text("x")
    else:  # another user's file, private to them
        path.write_bytes(b"not ours")
        os.chmod(path, 0o600)
        os.chown(path, 65534, 65534)


@pytest.mark.parametrize("what", ["named pipe", "folder", "another user's file"])
@pytest.mark.parametrize("where", ["entry", "info", "key"])
def test_an_odd_file_in_the_cache_is_no_file(small, where, what):
    if what == "another user's file" and os.geteuid() != 0:
        pytest.skip("handing a file to another user needs root")
    assert run_report(small) == {"value": 42, "cached": False}
    assert run_report(small)["cached"]
    target = place_of(small, where)
    put_in_place(target, what)
    assert run_report(small) == {"value": 42, "cached": False}
    # Replaced where it could be: the next start reads the cache again.
    if not (what == "folder" and where in ("entry", "key")):
        run_report(small)
        assert run_report(small)["cached"]
