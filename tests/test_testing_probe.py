"""The test probe's hooks: the import check, start without harness settings, the end delay."""
import json
import sys
import types

import pytest

from conftest import run_python
from tessaly.lib.environ import env
from tessaly.vexil import settings as settings_module
from tessaly.vexil import testing

Kind = testing.TestKind  # not bound under its own name: pytest would take it for a test class
test_probe = testing.test_probe


@pytest.fixture
def harness(monkeypatch):
    """Supplies the harness's own settings: get_settings with some defaults changed."""
    real = settings_module.get_settings

    def use(test_kind=None, **testing_values):
        def patched():
            s = real()
            s.test_kind = test_kind
            for name, value in testing_values.items():
                assert hasattr(s.testing, name), name
                setattr(s.testing, name, value)
            return s

        monkeypatch.setattr(settings_module, "get_settings", patched)

    return use


@pytest.fixture
def sleeps(monkeypatch):
    """The general helpers' sleep_seconds, recording what it was asked to wait."""
    asked = []
    fake = types.ModuleType("tessaly.vexil.utils.misc")
    fake.sleep_seconds = asked.append
    monkeypatch.setitem(sys.modules, "tessaly.vexil.utils.misc", fake)
    return asked


def test_test_kind():
    assert [(m.name, m.value) for m in Kind] == [
        ("unit", "unit"), ("integration", "integr"), ("e2e", "e2e"), ("cluster", "cluster")]
    assert isinstance(Kind.unit, str) and Kind.unit == "unit"
    assert Kind("integr") is Kind.integration


def test_module_shape():
    assert type(test_probe).__name__ == "TestProbe"
    assert isinstance(test_probe, testing.TestProbe)
    assert testing.__all__ == ["TestKind", "test_probe"]
    assert testing.__TESSALY__ is True


def test_check_import_with_default_settings_does_nothing():
    assert test_probe.check_import() is None


@pytest.mark.parametrize("value,fails", [(True, True), (1, True), ("yes", True), (False, False), (0, False),
                                         (None, False)])
def test_check_import_follows_the_switch(harness, value, fails):
    harness(fail_import=value)
    if fails:
        with pytest.raises(ModuleNotFoundError, match="^Tessaly module not found$"):
            test_probe.check_import()
    else:
        assert test_probe.check_import() is None


def test_package_import_fails_with_the_switch_and_leaves_nothing_behind():
    # The harness changes the defaults that get_settings assigns: it wraps get_settings of the
    # settings module and keeps that module while the package is imported anew.
    res = run_python("""
        import json, sys
        import tessaly.vexil.settings as settings
        real = settings.get_settings
        def harness_settings():
            s = real()
            s.testing.fail_import = True
            return s
        settings.get_settings = harness_settings
        for name in [n for n in sys.modules if n.startswith("tessaly.vexil") and n != "tessaly.vexil.settings"]:
            del sys.modules[name]
        out = {}
        try:
            import tessaly.vexil
            out["error"] = None
        except ModuleNotFoundError as exc:
            out["error"] = str(exc)
        out["left"] = sorted(n for n in sys.modules if n == "tessaly.vexil" or n.startswith("tessaly.vexil."))
        # With the switch off again, a later import runs the package body anew.
        settings.get_settings = real
        sys.modules["tessaly.vexil.settings"] = settings
        import tessaly.vexil
        out["later"] = hasattr(tessaly.vexil, "start") and tessaly.vexil.__TESSALY__
        print(json.dumps(out))
    """)
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout)
    assert out["error"] == "Tessaly module not found"
    assert "tessaly.vexil" not in out["left"]
    assert out["later"] is True


def test_package_imports_with_default_settings():
    res = run_python("""
        import sys, tessaly.vexil
        print("tessaly.vexil" in sys.modules, "tessaly.vexil.testing" in sys.modules)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("delay,asked", [(None, []), (0, [0]), (0.25, [0.25]), (2, [2])])
def test_on_run_end_waits_the_end_delay(harness, sleeps, delay, asked):
    harness(end_delay=delay)
    assert test_probe.on_run_end() is None
    assert sleeps == asked


def test_on_run_end_with_defaults_needs_no_helpers(monkeypatch):
    # No end delay: the general helpers are not even looked up.
    monkeypatch.setitem(sys.modules, "tessaly.vexil.utils.misc", None)
    assert test_probe.on_run_end() is None


def test_start_without_harness_settings_does_nothing_visible(monkeypatch):
    before = (env.merge_events_period, env.events_grace_period, sys.gettrace())
    monkeypatch.setitem(sys.modules, "pydevd", None)  # importing it would fail
    assert test_probe.start() is None
    assert (env.merge_events_period, env.events_grace_period, sys.gettrace()) == before


@pytest.fixture
def fake_pydevd(monkeypatch):
    calls = []

    class Debugger:
        _set_breakpoints_with_id = True

        def prepare_to_run(self):
            calls.append(("prepare_to_run",))

    debugger = Debugger()
    mod = types.ModuleType("pydevd")
    mod.settrace = lambda **kw: calls.append(("settrace", kw))
    mod.get_global_debugger = lambda: debugger
    monkeypatch.setitem(sys.modules, "pydevd", mod)
    logs = types.ModuleType("tessaly.vexil.logs")
    logged = []
    logs.log_manager = types.SimpleNamespace(
        get_logger=lambda name: types.SimpleNamespace(debug=lambda text: logged.append((name, text))))
    monkeypatch.setitem(sys.modules, "tessaly.vexil.logs", logs)
    return types.SimpleNamespace(calls=calls, debugger=debugger, logged=logged)


def test_start_attaches_the_debugger(harness, fake_pydevd):
    harness(attach_debugger=True, debugger_port=5679)
    test_probe.start()
    assert fake_pydevd.calls == [("settrace", {"host": "127.0.0.1", "port": 5679, "suspend": False}),
                                 ("prepare_to_run",)]
    assert fake_pydevd.debugger._set_breakpoints_with_id is False
    assert fake_pydevd.logged == [("tessaly.vexil.testing", "Setting trace for 127.0.0.1:5679")]


@pytest.mark.parametrize("port", [None, 0])
def test_start_refuses_to_attach_without_a_port(harness, fake_pydevd, port):
    harness(attach_debugger=True, debugger_port=port)
    with pytest.raises(AssertionError):
        test_probe.start()
    assert fake_pydevd.calls == []


def test_start_sets_the_event_timing_on_macos(harness, monkeypatch):
    from tessaly.vexil.utils import platform_info

    monkeypatch.setattr(platform_info, "__platform__", "darwin")
    monkeypatch.setattr(env, "merge_events_period", env.merge_events_period)
    monkeypatch.setattr(env, "events_grace_period", env.events_grace_period)
    test_probe.start()
    assert (env.events_grace_period, env.merge_events_period) == (1.3, 0.8)


@pytest.mark.parametrize("kind", ["unit", "integr", "e2e"])
def test_start_says_when_the_service_mocks_are_missing(harness, kind):
    # The usage-events clients are not in this build: asking for their mocks must not pass quietly.
    harness(test_kind=kind)
    with pytest.raises(NotImplementedError):
        test_probe.start()


def test_start_in_a_cluster_run_keeps_the_real_clients(harness):
    harness(test_kind="cluster")
    assert test_probe.start() is None


@pytest.mark.parametrize("sub_process,fails", [(0, True), (1, False)])
def test_harness_server_only_outside_child_processes(harness, monkeypatch, sub_process, fails):
    harness(start_test_server=True)
    monkeypatch.setattr(env, "sub_process", sub_process)
    if fails:
        with pytest.raises(NotImplementedError):
            test_probe.start()
    else:
        assert test_probe.start() is None
