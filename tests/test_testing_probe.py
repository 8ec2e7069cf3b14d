"""The test probe's hooks: the import check, start without harness settings, the end delay."""
import json
import textwrap
import sys
import types

import pytest

from conftest import run_python, settings_code
from tessaly.lib.environ import env
from tessaly.vexil import settings as settings_module
from tessaly.vexil import testing

Kind = testing.TestKind  # not bound under its own name: pytest would take it for a test class
# The module's own probe is the stub in this process (no test kind at its import): the hooks are
# tested on a probe of their own.
test_probe = testing.TestProbe()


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
    assert testing.__all__ == ["TestKind", "test_probe"]
    assert testing.__TESSALY__ is True
    assert testing.harness_server is None


@pytest.mark.parametrize("kind, probe", [(None, "Stub"), ("", "Stub"), ("e2e", "TestProbe"), ("cluster", "TestProbe")])
def test_an_ordinary_run_gets_the_stub(kind, probe):
    res = run_python(settings_code(test_kind=kind) + textwrap.dedent(f"""
        import sys
        del sys.modules["tessaly.vexil.testing"]  # the probe is chosen when the module is imported
        import importlib
        testing = importlib.import_module("tessaly.vexil.testing")
        p = testing.test_probe
        p.record_ide_message({{"ID": "ClearErrors", "frame_id": 3}})
        p.on_reload(["a"])
        print(type(p).__name__, bool(p.records_ide_messages()), len(p.ide_messages) if not {kind!r} in (None, "") else "-")
    """))
    assert res.returncode == 0, res.stderr
    name, records, kept = res.stdout.split()
    assert name == probe
    assert records == str(probe == "TestProbe")
    assert kept == ("1" if probe == "TestProbe" else "-")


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
            s.test_kind = "e2e"  # only a harness's probe checks anything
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
def test_start_puts_mocks_in_place_of_the_service(harness, kind):
    harness(test_kind=kind)
    probe = testing.TestProbe()
    probe.start()
    assert probe.events_api and probe.events_api.user("u") is probe.user_client
    assert probe.user_client.run("r") is probe.run_client
    assert probe.run_id.version == 4
    from tessaly.vexil.telemetry import EventsApi
    monkey = testing.test_probe
    try:
        testing.test_probe = probe
        assert EventsApi("https://127.0.0.1:9/api") is probe.events_api  # every new one is the mock
    finally:
        testing.test_probe = monkey


def test_start_in_a_cluster_run_keeps_the_real_clients(harness):
    harness(test_kind="cluster")
    probe = testing.TestProbe()
    assert probe.start() is None
    assert (probe.events_api, probe.user_client, probe.run_client, probe.run_id) == (None, None, None, None)


def test_a_harness_run_makes_no_request(project):
    # e2e: the run session's client is the probe's mock; a reload still reports to it.
    project.write("app.py", """\
        import time
        print("START", flush=True)
        time.sleep(30)
    """)
    code = settings_code(test_kind="e2e") + """
import sys, time, runpy
sys.argv = ["tessaly", "run", "app.py"]
from tessaly.vexil import testing, cli
testing.test_probe = testing.TestProbe()  # as the module makes it when a harness's kind is set at its import
import threading
def report():
    time.sleep(3)
    from tessaly.vexil.core_access import core_accessor
    core = core_accessor.core
    probe = testing.test_probe
    print("MOCKED", core.events_api is probe.events_api, probe.user_client.start_run.called, flush=True)
    import os; os._exit(0)
threading.Thread(target=report, daemon=True).start()
runpy.run_module("tessaly", run_name="__main__")
"""
    import subprocess
    from conftest import PYTHON, engine_env
    res = subprocess.run([PYTHON, "-c", code], cwd=project.folder, env=engine_env({"HOME": str(project.home),
                         "QZ_ACCOUNTSERVICEURL": "https://127.0.0.1:9/api"}), capture_output=True, text=True, timeout=60)
    assert "MOCKED True True" in res.stdout, res.stdout + res.stderr


def test_the_probes_hooks(harness, sleeps):
    probe = testing.TestProbe()
    calls = []
    probe.reload_callbacks.append(lambda: calls.append("cb"))
    probe.on_reload(["a"])
    harness(fail_reload=True)
    with pytest.raises(RuntimeError, match="^Reload error$"):
        probe.on_reload(["b"])
    assert (probe.reload_count, probe.last_reload_actions, calls) == (2, ["b"], ["cb"])
    probe.tick()
    probe.record("cache", "p")
    probe.record("cache", "q")
    assert probe.tick_count == 1 and probe.recorded_paths["cache"] == ["p", "q"] and probe.recorded_paths["x"] == []
    harness(raise_startup_error=True)
    with pytest.raises(RuntimeError, match="^Startup error$"):
        probe.check_startup()
    assert sleeps == [3]


def test_ids_are_handed_out_once_from_many_threads():
    import threading
    probe = testing.TestProbe()
    barrier = threading.Barrier(8)

    def work(k):
        barrier.wait()
        for i in range(300):
            probe.frame_ids.lookup((k + 1) * 1000 + i)
            probe.frame_ids.lookup(i)  # shared ids too

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    numbers = list(probe.frame_ids.ids.values())
    assert sorted(numbers) == list(range(len(numbers))) and len(numbers) == 8 * 300 + 300


@pytest.mark.parametrize("sub_process, started", [(0, True), (1, False)])
def test_harness_server_only_outside_child_processes_and_only_on_loopback(harness, monkeypatch, sub_process, started):
    import json as json_module
    import urllib.request
    harness(test_kind="e2e", start_test_server=True, test_server_port=0, test_server_timeout=5)
    monkeypatch.setattr(env, "sub_process", sub_process)
    monkeypatch.setattr(testing, "harness_server", None)
    probe = testing.TestProbe()
    probe.tick()
    monkeypatch.setattr(testing, "test_probe", probe)
    probe.start()
    server = testing.harness_server
    if not started:
        assert server is None
        return
    try:
        assert server.httpd.server_address[0] == "127.0.0.1"
        with urllib.request.urlopen(f"http://127.0.0.1:{server.port}/state", timeout=5) as r:
            assert json_module.loads(r.read())["tick_count"] == 1
        request = urllib.request.Request(f"http://127.0.0.1:{server.port}/state", data=b"print(1)", method="POST")
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=5)
        assert refused.value.code == 405
    finally:
        server.stop()


def test_the_harness_server_refuses_to_start_without_its_switch():
    from tessaly.lib.harness_server import Server
    with pytest.raises(RuntimeError):
        Server(port=0).start()
