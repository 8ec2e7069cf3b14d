"""Environment settings: read from variables with safe defaults, written back for children."""
import json
import re

import urllib.parse

import pytest

from conftest import REPO, run_python
from tessaly.lib import environ
from tessaly.lib.environ import EnvSettings


def read(path, record):
    for part in path.split("."):
        record = getattr(record, part)
    return record


DEFAULTS = {
    "watch_cwd": True, "tessalypath": "", "tessalyignore": "", "extra_watched_files": "",
    "watch_files_with_breakpoints": True, "merge_events_period": 0.1, "events_grace_period": 0.5,
    "active_files": "", "print_logo": True, "verbose": True, "debug": False, "cache": True, "quick_config": "",
    "sub_process": 0, "parent_run_id": None, "remote": False, "docker": False, "docker_host": "host.docker.internal",
    "user_id": "", "ide.type": "", "ide.server_port": None, "ide.plugin_version": "", "ide.name": "",
    "ide.version": "", "profiling.enabled": False, "profiling.partials": False, "fast_debug.whole_project": False,
}


@pytest.mark.parametrize("path,value", sorted(DEFAULTS.items()))
def test_defaults_without_variables(path, value):
    got = read(path, EnvSettings.from_environ({}))
    assert type(got) is type(value) and got == value


def test_account_service_default():
    url = EnvSettings.from_environ({}).account_service_url
    # A reserved host that never resolves: no run reaches an outside host unless configured.
    assert url.startswith("https://") and url.endswith("/api")
    assert urllib.parse.urlsplit(url).hostname.endswith(".invalid")


@pytest.mark.parametrize(
    "variable,text,path,expected",
    [
        ("QZ_WATCHCWD", "0", "watch_cwd", False),
        ("QZ_WATCHCWD", "off", "watch_cwd", False),
        ("QZ_WATCHCWD", "", "watch_cwd", False),
        ("QZ_DEBUG", "1", "debug", True),
        ("QZ_DEBUG", " TRUE ", "debug", True),
        ("QZ_DEBUG", "Yes", "debug", True),
        ("QZ_DEBUG", "maybe", "debug", False),  # unreadable: the default stays
        ("QZ_VERBOSE", "maybe", "verbose", True),
        ("TESSALYPATH", "/a:/b", "tessalypath", "/a:/b"),
        ("TESSALYIGNORE", "build:/tmp/x", "tessalyignore", "build:/tmp/x"),
        ("QZ_EXTRAWATCHEDFILES", "/x.cfg", "extra_watched_files", "/x.cfg"),
        ("QZ_MERGEEVENTSPERIOD", "0.75", "merge_events_period", 0.75),
        ("QZ_MERGEEVENTSPERIOD", "2", "merge_events_period", 2.0),
        ("QZ_MERGEEVENTSPERIOD", "-1", "merge_events_period", 0.1),
        ("QZ_MERGEEVENTSPERIOD", "inf", "merge_events_period", 0.1),
        ("QZ_MERGEEVENTSPERIOD", "nan", "merge_events_period", 0.1),
        ("QZ_MERGEEVENTSPERIOD", "soon", "merge_events_period", 0.1),
        ("QZ_SUBPROCESS", "2", "sub_process", 2),
        ("QZ_SUBPROCESS", "x", "sub_process", 0),
        ("QZ_PARENTRUNID", "abc", "parent_run_id", "abc"),
        ("QZ_QUICKCONFIG", '{"a": 1}', "quick_config", '{"a": 1}'),
        ("QZ_IDE_TYPE", "PyCharm", "ide.type", "PyCharm"),
        ("QZ_IDE_SERVERPORT", "5000", "ide.server_port", 5000),
        ("QZ_IDE_SERVERPORT", "port", "ide.server_port", None),
        ("QZ_IDE_PLUGINVERSION", "1.5.1", "ide.plugin_version", "1.5.1"),
        ("QZ_PROFILING_ENABLED", "1", "profiling.enabled", True),
        ("QZ_PROFILING_PARTIALS", "1", "profiling.partials", True),
        ("QZ_FASTDEBUG_WHOLEPROJECT", "1", "fast_debug.whole_project", True),
        ("QZ_USERID", "u-1", "user_id", "u-1"),
        ("QZ_ACCOUNTSERVICEURL", "https://h.invalid/api", "account_service_url", "https://h.invalid/api"),
    ],
)
def test_variables(variable, text, path, expected):
    got = read(path, EnvSettings.from_environ({variable: text}))
    assert type(got) is type(expected) and got == expected


def test_float_nan_falls_back():
    # nan compares unequal to everything, so the table above would not catch a nan that got in.
    assert EnvSettings.from_environ({"QZ_EVENTSGRACEPERIOD": "nan"}).events_grace_period == 0.5


def test_groups_are_independent_between_records():
    a, b = EnvSettings.from_environ({}), EnvSettings.from_environ({})
    a.ide.type = "PyCharm"
    assert b.ide.type == ""
    assert EnvSettings().ide is not EnvSettings().ide


def test_save_round_trip_and_child_level():
    parent = EnvSettings.from_environ({"QZ_SUBPROCESS": "0"})
    parent.verbose = False
    parent.print_logo = False
    parent.parent_run_id = "run-1"
    parent.ide.server_port = 6000
    parent.profiling.enabled = True
    target = {"UNRELATED": "kept"}
    parent.save_to_os_environ(target)
    assert target["UNRELATED"] == "kept"
    assert target["QZ_VERBOSE"] == "0" and target["QZ_PRINTLOGO"] == "0"
    child = EnvSettings.from_environ(target)
    assert child.sub_process == 1
    expected = EnvSettings.from_environ({})
    expected.__dict__.update(parent.__dict__)
    expected.sub_process = 1
    assert child == expected
    child.save_to_os_environ(target)
    assert EnvSettings.from_environ(target).sub_process == 2


def test_saving_twice_does_not_deepen_the_level():
    record = EnvSettings.from_environ({})
    target = {}
    record.save_to_os_environ(target)
    record.save_to_os_environ(target)
    assert target["QZ_SUBPROCESS"] == "1"


def test_a_setting_that_is_none_removes_its_variable():
    record = EnvSettings.from_environ({"QZ_PARENTRUNID": "old", "QZ_IDE_SERVERPORT": "1"})
    record.parent_run_id = None
    record.ide.server_port = None
    target = {"QZ_PARENTRUNID": "old", "QZ_IDE_SERVERPORT": "1"}
    record.save_to_os_environ(target)
    assert "QZ_PARENTRUNID" not in target and "QZ_IDE_SERVERPORT" not in target


def test_variables_are_unique_and_env_vars_lists_only_set_ones():
    names = EnvSettings.variables()
    assert len(names) == len(set(names))
    assert {"TESSALYPATH", "TESSALYIGNORE", "QZ_EXTRAWATCHEDFILES"} <= set(names)
    source = {"TESSALYPATH": "/a", "QZ_DEBUG": "1", "HOME": "/root"}
    assert EnvSettings.from_environ(source).get_env_vars(source) == {"TESSALYPATH": "/a", "QZ_DEBUG": "1"}


def test_documented_variables_match():
    doc = (REPO / "docs" / "environment.md").read_text()
    documented = re.findall(r"^\| `([A-Z_]+)` \| `([a-z_.]+)` \|", doc, re.M)
    assert sorted(documented) == sorted(
        (variable, f"{'' if record is None else record + '.'}{name}")
        for variable, name, record in _fields_with_group())


def _fields_with_group():
    rec = EnvSettings()
    groups = {id(rec.ide): "ide", id(rec.profiling): "profiling", id(rec.fast_debug): "fast_debug"}
    for variable, name, owner in environ._settings(rec):
        yield variable, name, groups.get(id(owner))


def test_env_is_read_at_import_and_children_inherit_it(tmp_path):
    child = tmp_path / "child.py"
    child.write_text("from tessaly.lib.environ import env\nimport json\n"
                     "print(json.dumps([env.sub_process, env.verbose, env.parent_run_id, env.ide.server_port]))\n")
    res = run_python(f"""
        import json, subprocess, sys
        from tessaly.lib.environ import env, save_to_os_environ
        mine = [env.sub_process, env.verbose, env.ide.server_port]
        env.verbose = False
        env.parent_run_id = "run-7"
        save_to_os_environ()
        out = subprocess.run([sys.executable, "-P", {str(child)!r}], capture_output=True, text=True)
        print(json.dumps([mine, json.loads(out.stdout)]))
    """, env={"QZ_IDE_SERVERPORT": "5050", "QZ_SUBPROCESS": "0"})
    assert res.returncode == 0, res.stderr
    mine, childs = json.loads(res.stdout)
    assert mine == [0, True, 5050]
    assert childs == [1, False, "run-7", 5050]
