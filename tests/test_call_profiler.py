"""The development decorator that profiles each call into "../<name>.profile"."""
import importlib
import pstats

import pytest

call_profiler = importlib.import_module("tessaly.vexil.utils.call_profiler")


def test_profiled_call_returns_its_result_and_writes_statistics(tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")

    def compute(a, b=0):
        return sum(range(a)) + b

    wrapped = call_profiler.profile_calls(compute)
    assert wrapped(10, b=5) == 50
    stats = pstats.Stats(str(tmp_path / "compute.profile"))
    assert any(key[2] == "compute" for key in stats.stats)
    assert wrapped.__name__ != "compute"


def test_failing_call_writes_nothing(tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")

    def broken():
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        call_profiler.profile_calls(broken)()
    assert not (tmp_path / "broken.profile").exists()


def test_surface():
    assert call_profiler.__all__ == ["profile_calls"]
    assert call_profiler.__TESSALY__ is True
