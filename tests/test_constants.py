"""Shared constants: stages, IDE kinds, the product folders, limits and the engine version."""
import enum
import json
from pathlib import Path

import pytest

from conftest import run_python
from tessaly.vexil import constants
from tessaly.vexil import settings as settings_module


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A user home of its own (Path.home() follows HOME)."""
    folder = tmp_path / "user-home"
    monkeypatch.setenv("HOME", str(folder))
    return folder


@pytest.fixture
def override(monkeypatch):
    """Sets Settings.home_folder_override the way a harness does: by changing get_settings."""
    real = settings_module.get_settings

    def set_to(value):
        def patched():
            s = real()
            s.home_folder_override = value
            return s

        monkeypatch.setattr(settings_module, "get_settings", patched)

    return set_to


def test_folders_without_override(home):
    assert constants.home_folder() == home / ".tessaly"
    assert constants.cache_folder() == home / ".tessaly" / "cache"
    assert constants.config_file() == home / ".tessaly" / "config.json"


@pytest.mark.parametrize("as_text", [False, True])
def test_override_takes_the_place_of_the_home(home, override, tmp_path, as_text):
    base = tmp_path / "elsewhere"
    override(str(base) if as_text else base)
    assert constants.home_folder() == base / ".tessaly"
    assert isinstance(constants.home_folder(), Path)
    assert constants.cache_folder() == base / ".tessaly" / "cache"
    assert constants.config_file() == base / ".tessaly" / "config.json"


def test_override_is_read_at_each_call(home, override, tmp_path):
    assert constants.home_folder() == home / ".tessaly"
    override(tmp_path / "b")
    assert constants.home_folder() == tmp_path / "b" / ".tessaly"


def test_folder_functions_create_nothing(home, override, tmp_path):
    override(tmp_path / "o")
    constants.home_folder(), constants.cache_folder(), constants.config_file()
    assert not (tmp_path / "o").exists()
    assert not home.exists()


@pytest.mark.parametrize("stage,name", [("prod", "cache"), ("local", "cache_local"), ("ci", "cache_ci"),
                                        ("stage", "cache_stage")])
def test_cache_folder_follows_the_current_stage(home, monkeypatch, stage, name):
    monkeypatch.setattr(constants, "current_stage", constants.Stage[stage])
    assert constants.cache_folder() == home / ".tessaly" / name


def test_stage_and_kinds():
    assert issubclass(constants.Stage, enum.Enum)
    assert [(m.name, m.value) for m in constants.Stage] == [
        ("local", "local"), ("ci", "ci"), ("stage", "stage"), ("prod", "prod")]
    assert constants.current_stage is constants.Stage.prod
    assert (constants.IdeType.PyCharm, constants.IdeType.VsCode) == ("PyCharm", "VsCode")
    assert constants.RequiredPluginVersion.PyCharm == "1.5.1"
    assert not hasattr(constants.RequiredPluginVersion, "VsCode")
    assert (constants.CacheName.sources, constants.CacheName.debug, constants.CacheName.run) == (
        "sources", "debug", "run")
    assert isinstance(constants.LogTag.Desync, str) and constants.LogTag.Desync == "Desync"
    assert [m.value for m in constants.LogTag] == ["Desync"]


@pytest.mark.parametrize(
    "name,value",
    [
        ("SUPPORTED_PYTHON_VERSIONS", ["3.8", "3.9", "3.10", "3.11"]),
        ("PRODUCT_NAME", "tessaly"),
        ("WATCHED_FILES_WARNING_LIMIT", 500),
        ("INJECTED_LINE_OFFSET", 10000),
        ("BYTES_TEXT_ENCODING", "iso-8859-1"),
    ],
)
def test_values(name, value):
    got = getattr(constants, name)
    assert type(got) is type(value) and got == value


def test_export_list_and_marker():
    assert constants.__all__ == [
        "SUPPORTED_PYTHON_VERSIONS", "ACCOUNT_SERVICE_URL", "messages", "PROJECT_CONFIG_PATH", "config_file",
        "CacheName", "IdeType", "home_folder", "cache_folder", "current_stage", "Stage"]
    assert constants.__TESSALY__ is True


def test_classes_pickle_by_name():
    import pickle

    assert pickle.loads(pickle.dumps(constants.Stage.ci)) is constants.Stage.ci
    assert pickle.loads(pickle.dumps(constants.LogTag.Desync)) is constants.LogTag.Desync


def test_project_config_path_keeps_the_folder_of_the_import(tmp_path):
    first, later = tmp_path / "first", tmp_path / "later"
    first.mkdir(), later.mkdir()
    res = run_python(f"""
        import os
        from tessaly.vexil import constants
        os.chdir({str(later)!r})
        from tessaly.vexil import constants as again
        print(again.PROJECT_CONFIG_PATH)
    """, cwd=first)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == str(first / "tessaly_config.py")


@pytest.mark.parametrize("variable,expected", [(None, None), ("https://example.invalid/api", "https://example.invalid/api")])
def test_account_service_address_is_a_setting(variable, expected):
    res = run_python("""
        import json
        from tessaly.vexil import constants
        from tessaly.lib.environ import env
        print(json.dumps([constants.ACCOUNT_SERVICE_URL, env.account_service_url]))
    """, env={"QZ_ACCOUNTSERVICEURL": variable} if variable else None)
    assert res.returncode == 0, res.stderr
    url, setting = json.loads(res.stdout)
    assert url == setting
    if expected:
        assert url == expected
    else:
        assert url.startswith("https://") and url.endswith("/api")


def test_engine_version():
    from tessaly.vexil import __version__

    assert __version__.version == "1.5.1" and type(__version__.version) is str
    assert not hasattr(__version__, "__TESSALY__")
