"""The developer settings record: its fixed defaults, the shared sub-records and their reset."""
from pathlib import Path
from typing import Optional

import pytest

from tessaly.vexil import settings as settings_module
from tessaly.vexil.settings import get_settings

OWN_DEFAULTS = {
    "test_kind": None,
    "home_folder_override": None,
    "debug": None,
    "sanitize": True,
    "stub_debugger": None,
    "import_watcher": True,
    "log_file": None,
}

TESTING_FIELDS = [
    "attach_debugger", "debugger_port", "test_server_port", "start_test_server", "test_server_timeout",
    "fail_source_processing", "fail_injection", "raise_startup_error", "fail_import", "fail_reload",
    "fail_frame_reload", "empty_run_start", "offline_account_service", "empty_reload_event", "end_delay",
    "run_start_delay",
]

LOG_DEFAULTS = {"verbose": False, "initial_capacity": 5, "max_capacity": 50, "flush_interval": 30, "debug": False}
COMPLETION_DEFAULTS = {"include_builtins": True, "dunder_names": True}


def same_value(got, expected):
    # `is` for the singletons, type and value for numbers (30 must stay the integer 30).
    if expected is None or isinstance(expected, bool):
        return got is expected
    return type(got) is type(expected) and got == expected


@pytest.mark.parametrize("name,expected", sorted(OWN_DEFAULTS.items()))
def test_own_field_defaults(name, expected):
    assert same_value(getattr(get_settings(), name), expected)


@pytest.mark.parametrize(
    "record,name,expected",
    [("testing", n, None) for n in TESTING_FIELDS]
    + [("log", n, v) for n, v in LOG_DEFAULTS.items()]
    + [("completion", n, v) for n, v in COMPLETION_DEFAULTS.items()],
)
def test_sub_record_defaults(record, name, expected):
    assert same_value(getattr(getattr(get_settings(), record), name), expected)


def test_records_are_new_but_sub_records_are_shared():
    a, b = get_settings(), get_settings()
    assert a is not b
    for name in ("testing", "log", "completion"):
        assert getattr(a, name) is getattr(b, name) is getattr(settings_module.Settings, name)
    assert type(a.testing).__name__ == "TestingSettings"
    assert type(a.log).__name__ == "LoggingSettings"
    assert type(a.completion).__name__ == "CompletionSettings"


@pytest.mark.parametrize(
    "record,name,changed",
    [
        ("log", "verbose", True),
        ("log", "initial_capacity", 7),
        ("log", "flush_interval", 0.5),
        ("testing", "fail_import", True),
        ("testing", "end_delay", 2.0),
        ("completion", "dunder_names", False),
    ],
)
def test_a_written_sub_record_value_lasts_until_the_next_call(record, name, changed):
    shared = getattr(get_settings(), record)
    setattr(shared, name, changed)
    assert getattr(shared, name) == changed
    get_settings()
    defaults = {"log": LOG_DEFAULTS, "completion": COMPLETION_DEFAULTS, "testing": {}}[record]
    assert same_value(getattr(shared, name), defaults.get(name))


def test_an_own_field_lasts_as_long_as_its_record():
    kept = get_settings()
    kept.debug = True
    kept.home_folder_override = Path("/x")
    fresh = get_settings()
    assert kept.debug is True and kept.home_folder_override == Path("/x")
    assert fresh.debug is None and fresh.home_folder_override is None


def test_a_record_made_directly_has_no_own_fields():
    direct = settings_module.Settings()
    for name in OWN_DEFAULTS:
        assert not hasattr(direct, name), name
    # The class-level sub-records are there all the same.
    assert direct.testing is get_settings().testing


@pytest.mark.parametrize(
    "cls_name,declared",
    [
        ("Settings", ["test_kind", "home_folder_override", "debug", "sanitize", "stub_debugger", "import_watcher"]),
        ("TestingSettings", TESTING_FIELDS),
        ("LoggingSettings", list(LOG_DEFAULTS)),
        ("CompletionSettings", list(COMPLETION_DEFAULTS)),
    ],
)
def test_declared_fields_in_order_without_class_defaults(cls_name, declared):
    cls = getattr(settings_module, cls_name)
    assert list(cls.__annotations__) == declared
    for name in declared:
        assert name not in vars(cls), name
    assert cls.__module__ == "tessaly.vexil.settings"


def test_declared_types():
    ann = settings_module.Settings.__annotations__
    assert ann["home_folder_override"] == Optional[Path]
    assert ann["test_kind"] == Optional[str]
    log = settings_module.LoggingSettings.__annotations__
    assert log["initial_capacity"] is int and log["flush_interval"] is float
    assert settings_module.TestingSettings.__annotations__["end_delay"] == Optional[float]


def test_module_exports_get_settings_alone():
    assert settings_module.__all__ == ["get_settings"]
    assert settings_module.__TESSALY__ is True
