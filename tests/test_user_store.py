"""The local user store: a private folder and file, created atomically, a store that holds no valid
user record replaced by a fresh one, engines started together agreeing on one id, and a home
that cannot be written leaving the engine without a store but running."""
import json
import os
import re
import stat
import subprocess
import sys

import pytest

from conftest import PYTHON, engine_env, run_python

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
KEPT = "0b6b4c59-3c43-4f0b-8a55-0d2f4f0a9a11"

OPEN_STORE = """
    import json, os, sys
    from tessaly.vexil import logs
    from tessaly.vexil._stdlib import logging as plog
    records = []
    class Keep(plog.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logs.log_manager.logger.addHandler(Keep())
    from tessaly.vexil.telemetry import UserDb
    db = UserDb()
    print(json.dumps([db.content.user.uuid, db.persistent, records]))
"""


def open_store(home, env=None):
    res = run_python(OPEN_STORE, env={"HOME": str(home), **(env or {})})
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


def store_of(home):
    return home / ".tessaly" / "config.json"


def assert_private(home):
    path = store_of(home)
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert not [p for p in path.parent.iterdir() if p.name != "config.json" and p.name != "keys"]


@pytest.mark.parametrize("state, contents", [
    ("empty", b""),
    ("not JSON", b"{not json"),
    ("an empty object", b"{}"),
    ("a number as uuid", b'{"user": {"uuid": 42}}'),
    ("a uuid that is no UUID", b'{"user": {"uuid": "../../x"}}'),
    ("a list", b"[1, 2]"),
    ("not UTF-8", b"\xff\xfe\x00\x01"),
])
def test_a_store_without_a_valid_record_is_replaced(tmp_path, state, contents):
    store = store_of(tmp_path)
    store.parent.mkdir(mode=0o700)
    store.write_bytes(contents)
    uuid, persistent, messages = open_store(tmp_path)
    assert UUID.match(uuid) and persistent
    assert "Corrupted, deleting." in messages
    assert json.loads(store.read_text()) == {"user": {"uuid": uuid}}
    assert_private(tmp_path)


def test_a_link_in_place_of_the_store_is_replaced_and_its_target_left_alone(tmp_path):
    target = tmp_path / "elsewhere.json"
    target.write_text(json.dumps({"user": {"uuid": KEPT}}))
    store = store_of(tmp_path)
    store.parent.mkdir(mode=0o700)
    store.symlink_to(target)
    uuid, _, messages = open_store(tmp_path)
    assert uuid != KEPT and "Corrupted, deleting." in messages
    assert not store.is_symlink() and target.read_text() == json.dumps({"user": {"uuid": KEPT}})


def test_no_store_a_valid_store_and_the_id_from_the_environment(tmp_path):
    first, persistent, messages = open_store(tmp_path)
    assert UUID.match(first) and persistent and messages[0].startswith("Db file location: ")
    assert store_of(tmp_path).read_text() == json.dumps({"user": {"uuid": first}})
    assert_private(tmp_path)
    # kept from run to run; the environment's id does not replace a stored one
    assert open_store(tmp_path, {"QZ_USERID": KEPT})[0] == first
    other = tmp_path / "other"
    assert open_store(other, {"QZ_USERID": KEPT})[0] == KEPT
    # an environment id that is no UUID never becomes one that builds URLs
    third = tmp_path / "third"
    got = open_store(third, {"QZ_USERID": "a/b"})[0]
    assert UUID.match(got)


def test_a_stored_file_open_to_others_is_closed(tmp_path):
    store = store_of(tmp_path)
    store.parent.mkdir(mode=0o755)
    store.write_text(json.dumps({"user": {"uuid": KEPT}}))
    store.chmod(0o644)
    assert open_store(tmp_path)[0] == KEPT
    assert stat.S_IMODE(store.stat().st_mode) == 0o600
    assert stat.S_IMODE(store.parent.stat().st_mode) == 0o700


def test_save_writes_only_a_change_through_a_unique_temporary_file(tmp_path):
    res = run_python(f"""
        import json, os
        from tessaly.vexil.telemetry import UserDb
        db = UserDb()
        path = db.path
        created = os.stat(path).st_ino
        db.save()                      # the compact layout becomes the indented one
        after_first = os.stat(path).st_ino
        db.save()                      # nothing changed: nothing written
        db.content.user.uuid = "{KEPT}"
        db.save()
        print(json.dumps([created != after_first, os.stat(path).st_ino == after_first,
                          json.loads(path.read_text()), sorted(os.listdir(path.parent))]))
    """, env={"HOME": str(tmp_path)})
    assert res.returncode == 0, res.stderr
    renamed, _, data, names = json.loads(res.stdout)
    assert renamed and data == {"user": {"uuid": KEPT}}
    assert [n for n in names if n != "keys"] == ["config.json"]


def test_engines_starting_together_end_with_one_id(tmp_path):
    code = "from tessaly.vexil.telemetry import UserDb\nprint(UserDb().content.user.uuid)\n"
    for attempt in range(4):
        home = tmp_path / f"home{attempt}"
        procs = [subprocess.Popen([PYTHON, "-P", "-c", code], env=engine_env({"HOME": str(home)}),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
        ids = {p.communicate(timeout=60)[0].strip() for p in procs}
        assert len(ids) == 1 and UUID.match(ids.pop())


def test_a_home_that_cannot_be_written_leaves_the_engine_without_a_store(project, tmp_path):
    blocked = tmp_path / "a_file"
    blocked.write_text("not a folder")
    uuid, persistent, messages = open_store(blocked)
    assert UUID.match(uuid) and not persistent
    project.write("app.py", "print('ran')\n")
    res = project.run("run", "app.py", env={"HOME": str(blocked)})
    assert res.returncode == 0 and res.stdout == "ran\n", res.stderr
