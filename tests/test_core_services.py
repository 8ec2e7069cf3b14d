"""The Core's own services: the user configuration, the quick configuration, the fork hook, the
environment log, the signal handlers and the import watcher."""
from __future__ import annotations

import os
import signal
import sys

import pytest


# ---------------------------------------------------------------------------------------------
# User configuration

@pytest.mark.parametrize("config, stderr_has", [
    ("X = 1\n", "AttributeError"),
    ("from tessaly.vexil.core.config import BaseConfig\nclass Config(BaseConfig):\n"
     "    def __init__(self):\n        raise ValueError('bad config')\n", "ValueError: bad config"),
    ("def broken(:\n", "SyntaxError"),
])
def test_broken_configuration_ends_the_run_before_the_program(project, config, stderr_has):
    project.write("tessaly_config.py", config)
    project.write("app.py", "print('program ran')\n")
    res = project.run("run", "app.py", env={"HOME": str(project.home)})
    assert res.returncode == 1
    assert "program ran" not in res.stdout
    assert stderr_has in res.stderr and "tessaly_config.py" in res.stderr


def test_configuration_start_hook_sees_the_programs_arguments(project):
    project.write("tessaly_config.py", """\
        from tessaly.vexil.core.config import BaseConfig
        class Config(BaseConfig):
            watched_extensions = [".txt"]
            def on_start(self, argv):
                print("start", argv, flush=True)
        """)
    project.write("app.py", """\
        import builtins
        core = builtins.__qz__.__qz_core__
        print("config", type(core.config).__name__, core.config.watched_extensions, core.options.print_actions)
        """)
    res = project.run("run", "app.py", "a", "b", env={"HOME": str(project.home)})
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["start ['app.py', 'a', 'b']", "config Config ['.txt'] True"]


@pytest.mark.parametrize("env_verbose, config_verbose, shown", [
    ("1", None, True), ("0", None, False), ("1", False, False), ("0", True, True),
])
def test_print_flag_prefers_the_configuration(python, env_verbose, config_verbose, shown):
    res = python(f"""
        from tessaly.vexil.core.config import BaseConfig, CoreOptions
        config = BaseConfig()
        config.verbose = {config_verbose!r}
        print(CoreOptions(config).print_actions)
    """, env={"QZ_VERBOSE": env_verbose})
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == str(shown)


# ---------------------------------------------------------------------------------------------
# Quick configuration

QUICK = """
from tessaly.vexil.core.quick_config import QuickConfigHub
hub = QuickConfigHub()
got = []
hub.subscribe(lambda values: got.append(("first", values)))
hub.subscribe(lambda values: got.append(("second", values)))
hub.handle_start()
print(got)
"""


@pytest.mark.parametrize("text, expected", [
    (None, "[]"),
    ('{"error_handling_mode": "Always", "extra": 1}',
     "[('first', {'error_handling_mode': 'Always', 'extra': 1}), "
     "('second', {'error_handling_mode': 'Always', 'extra': 1})]"),
    ("{not json", "[]"),
    ("[1, 2]", "[]"),
])
def test_quick_configuration_from_the_environment(python, text, expected):
    res = python(QUICK, env={} if text is None else {"QZ_QUICKCONFIG": text})
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == expected


def test_bad_quick_configuration_does_not_stop_the_program(project):
    project.write("app.py", "print('program ran')\n")
    res = project.run("run", "app.py", env={"HOME": str(project.home), "QZ_QUICKCONFIG": "{oops"})
    assert res.returncode == 0, res.stderr
    assert res.stdout == "program ran\n"
    assert "Ignoring quick config" in res.stderr


# ---------------------------------------------------------------------------------------------
# Fork hook

@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_fork_keeps_working_in_the_users_program(project):
    project.write("app.py", """\
        import os, sys
        pid = os.fork()
        if pid == 0:
            print("child", flush=True)
            os._exit(7)
        _, status = os.waitpid(pid, 0)
        print("parent", os.waitstatus_to_exitcode(status), os.fork.__name__, flush=True)
        """)
    res = project.run("run", "app.py", env={"HOME": str(project.home)})
    assert res.returncode == 0, res.stderr
    assert sorted(res.stdout.splitlines()) == ["child", "parent 7 forked"]
    assert "internal error" not in res.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_fork_hook_reinstalls_the_debugger_then_the_ide_hooks_in_both_processes(python, tmp_path):
    log = tmp_path / "order.txt"
    res = python(f"""
        import os
        from types import SimpleNamespace
        from tessaly.fast.fork_hook import install_fork_hook
        def note(what):
            with open({str(log)!r}, "a") as f:
                f.write(f"{{os.getpid()}} {{what}}\\n")
        core = SimpleNamespace(debugger=SimpleNamespace(reinstall_hooks=lambda: note("debugger")),
                               ide=SimpleNamespace(reinstall_hooks=lambda: note("ide")))
        install_fork_hook(core)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        print(pid > 0)
    """)
    assert res.returncode == 0, res.stderr
    lines = [line.split() for line in log.read_text().splitlines()]
    by_process = {}
    for pid, what in lines:
        by_process.setdefault(pid, []).append(what)
    assert sorted(by_process.values()) == [["debugger", "ide"], ["debugger", "ide"]]


# ---------------------------------------------------------------------------------------------
# Environment log and signals

def test_environment_log_shows_only_the_products_own_settings(project):
    project.write("app.py", "print('ok')\n")
    res = project.run("run", "app.py", env={"HOME": str(project.home), "QZ_DEBUG": "1",
                                            "TESSALYPATH": "/secret/project", "QZ_EXTRAWATCHEDFILES": "/secret/x",
                                            "SOME_TOKEN": "hunter2", "QZ_MERGEEVENTSPERIOD": "0.2"})
    assert res.returncode == 0, res.stderr
    env_part = res.stderr.split("Env:", 1)[1].split("}", 1)[0]
    assert "QZ_MERGEEVENTSPERIOD" in env_part and "QZ_DEBUG" in env_part
    assert "/secret" not in env_part and "hunter2" not in res.stderr


def with_default_action(*signals):
    """A preexec_fn that gives the program the default action of each signal: the test runner may
    itself have been started with one ignored (a background job ignores SIGINT and SIGQUIT)."""
    def reset():
        for sig in signals:
            signal.signal(sig, signal.SIG_DFL)
    return reset


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGQUIT])
def test_ending_signals_still_end_the_program(project, sig):
    project.write("app.py", """\
        import os, time
        print("ready", flush=True)
        time.sleep(30)
        print("not ended", flush=True)
        """)
    prog = project.start("run", "app.py", env={"HOME": str(project.home), "QZ_DEBUG": "1"},
                         preexec_fn=with_default_action(sig))
    prog.wait_for("ready")
    prog.proc.send_signal(sig)
    assert prog.wait(20) == -sig
    assert "not ended" not in prog.stdout


# The engine's handler runs only once the main thread is back in the interpreter; a main thread
# blocked in a C wait that the signal does not interrupt (here: the signal lands on another
# thread, as it may for a pool worker waiting for work) is still ended by the signal's default
# action, as under python.
BLOCKED_MAIN = """\
    import signal, threading, time
    print("ready", flush=True)
    held = threading.Lock()
    held.acquire()
    def send():
        time.sleep(0.3)
        signal.pthread_kill(threading.get_ident(), signal.SIG{name})
    threading.Thread(target=send).start()
    held.acquire(timeout=90)
    print("not ended", flush=True)
    """


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_a_program_whose_main_thread_waits_in_c(project, sig):
    project.write("app.py", BLOCKED_MAIN.format(name=sig.name[3:]))
    prog = project.start("run", "app.py", env={"HOME": str(project.home)}, preexec_fn=with_default_action(sig))
    prog.wait_for("ready")
    assert prog.wait(45) == -sig
    assert "not ended" not in prog.stdout


# ---------------------------------------------------------------------------------------------
# Import watcher

def test_import_watcher_collects_modules_once_and_concludes(python):
    res = python("""
        import time
        from tessaly.vexil.core.import_watcher import ImportWatcher
        sent, reports = [], []
        ide = type("Ide", (), {"send_event": lambda self, e: sent.append(type(e).__name__)})()
        watcher = ImportWatcher(ide=ide, report=reports.append, root="/project")
        watcher.add_module("/project/a.py")
        watcher.add_module("/project/a.py")
        watcher.add_module("/project/pkg/b.py")
        print(watcher.pending)
        watcher.last_import = time.time() - 10
        watcher.period = 0.01
        watcher.start()
        deadline = time.time() + 10
        while not reports and time.time() < deadline:
            time.sleep(0.01)
        print(reports, sorted(str(p) for p in watcher.watched_paths if "project" in str(p)))
        watcher.stop()
        watcher.thread.join(5)
        print(sent, watcher.thread.name)
    """)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == "['/project/a.py', '/project/pkg/b.py']"
    assert lines[1] == "[2] ['/project', '/project/a.py', '/project/pkg', '/project/pkg/b.py']"
    assert lines[2].endswith("tessaly-import-watcher") and "WatchingConcludedEvent" in lines[2]


def test_import_watcher_reads_the_clock_module_now_in_place_and_lets_its_lock_go_after_an_error(python):
    # The engine keeps the modules it looked up by name: a module replaced in sys.modules, or
    # removed and imported anew, is the one asked for from then on.
    res = python("""
        import sys, types
        from tessaly.vexil.core.import_watcher import ImportWatcher
        watcher = ImportWatcher(ide=None, report=lambda count: None, root="/project")
        real = sys.modules["time"]
        watcher.mark_import()
        fake = types.ModuleType("time")
        fake.time = lambda: 42.0
        sys.modules["time"] = fake
        watcher.mark_import()
        print(watcher.last_import)
        del sys.modules["time"]
        import time
        print(time is not fake, watcher.last_import == 42.0)
        watcher.mark_import()
        print(watcher.last_import != 42.0)
        sys.modules["time"] = real

        class Refusing(set):
            def __contains__(self, item):
                raise KeyError(item)
        watcher.seen = Refusing()
        try:
            watcher.add_module("/project/a.py")
        except KeyError as e:
            print("raised", e)
        watcher.seen = set()
        print(watcher.lock.locked())
        watcher.add_module("/project/a.py")
        print(watcher.pending)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["42.0", "True True", "True", "raised '/project/a.py'", "False",
                                       "['/project/a.py']"]


@pytest.mark.parametrize("inside", [True, False])
def test_a_run_that_watches_no_file_is_told_so_once(project, tmp_path, inside):
    # The import watcher's first pass comes after two quiet seconds: the program outlives it.
    body = "import time\ntime.sleep(3.5)\nprint('done')\n"
    if inside:
        project.write("app.py", body)
        target = "app.py"
    else:
        outside = tmp_path / "elsewhere"
        outside.mkdir()
        (outside / "app.py").write_text(body)
        target = str(outside / "app.py")
    res = project.run("run", target, env={"QZ_PRINTLOGO": "false"})
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[-1] == "done"
    assert res.stderr.count("No files are watched.") == (0 if inside else 1)


def test_slowdown_warning_is_given_once_however_far_the_count_grows(python):
    res = python("""
        import time
        import tessaly.vexil.constants as constants
        from tessaly.vexil.core.import_watcher import ImportWatcher
        constants.WATCHED_FILES_WARNING_LIMIT = 2
        watcher = ImportWatcher(ide=None, report=lambda count: None, root="/project")
        watcher.period = 0.01
        watcher.start()
        for i in range(8):
            watcher.add_module(f"/project/m{i}.py")
            time.sleep(0.05)
        watcher.stop()
        watcher.thread.join(5)
        print("warned", watcher.warned)
    """, env={"QZ_PRINTLOGO": "false"})
    assert res.returncode == 0, res.stderr
    assert res.stdout.count("Already watching 2 files.") == 1
    assert res.stdout.splitlines()[-1] == "warned True"
