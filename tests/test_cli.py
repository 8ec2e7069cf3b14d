"""The command line: the help screen, refused commands, flags and targets, the package's names,
and the debugger preparation at start against the installed pydevd."""
import json
import textwrap

import pytest

from conftest import run_python

RED = "\x1b[38;2;255;0;0m"
RESET = "\x1b[0m"
ACCENT = "\x1b[38;2;255;114;0m"
CYAN = "\x1b[38;2;0;225;225m"


def red(text):
    return f"{RED}{text}{RESET}\n"


@pytest.fixture
def run(project):
    """Runs the engine's command line in the project's folder with a home folder of its own, with
    the colour a terminal would get."""

    def go(*args, env=None):
        return project.run(*args, env={"HOME": str(project.home), "FORCE_COLOR": "1", "NO_COLOR": "", **(env or {})})

    return go


def test_no_command_word(run):
    res = run()
    assert res.returncode == 1
    assert res.stderr == red("No command provided")
    assert res.stdout == ""


@pytest.mark.parametrize("word", ["help", "-h", "--help"])
def test_help_screen(run, word):
    from tessaly.vexil.__version__ import version

    res = run(word)
    assert res.returncode == 0, res.stderr
    assert res.stderr == ""
    lines = res.stdout.split("\n")
    assert lines[0] == f"{CYAN}INFO{RESET}"
    assert lines[1] == f"{ACCENT}  version     {RESET} {version}"
    assert lines[2] == ""
    assert lines[3] == f"{CYAN}COMMANDS{RESET}"
    assert lines[4] == f"{ACCENT}{'  help/-h':16}{RESET} Shows this help"
    assert lines[5] == f"{ACCENT}{'  run':16}{RESET} Runs a python file. Add -m to run a module."
    assert lines[6:] == ["   examples:", " " * 15 + "tessaly run my_script.py",
                         " " * 15 + "tessaly run -m my_module", ""]
    assert "pydev_proxy" not in res.stdout and "spawn_process" not in res.stdout


@pytest.mark.parametrize("args, errors, examples", [
    (["help", "extra"], ["Expected exactly 0 arguments"], False),
    (["help", "-x"], ['Unexpected flag "-x"'], False),
    (["help", "-x", "word"], ["Expected exactly 0 arguments", 'Unexpected flag "-x"'], False),
    (["Run", "app.py"], ["Invalid command Run"], False),
    (["run", "-q", "-z", "app.py"], ['Unexpected flag "-q"', 'Unexpected flag "-z"'], True),
    (["spawn_process", "-x"], ['Unexpected flag "-x"'], False),
])
def test_refused_commands_and_flags(run, project, args, errors, examples):
    project.write("app.py", "print('ran')")
    res = run(*args)
    assert res.returncode == 1
    assert res.stderr == "".join(red(e) for e in errors)
    expected_out = "Example usage:\n  tessaly run my_script.py\n  tessaly run -m my_module\n" if examples else ""
    assert res.stdout == expected_out
    assert "ran" not in res.stdout


@pytest.mark.parametrize("args, expected", [
    (["run", "-h"], "Runs a python file. Add -m to run a module.\nExample usage:\n"
                    "  tessaly run my_script.py\n  tessaly run -m my_module\n"),
    (["help", "-h"], "Shows this help\n"),
    (["pydev_proxy", "-h"], "Pydev proxy\n"),
    (["spawn_process", "-h"], "Spawn Process\n"),
])
def test_help_flag_prints_the_command_help_and_runs_nothing(run, project, args, expected):
    project.write("app.py", "print('ran')")
    res = run(*args, "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout == expected


def test_help_flag_after_the_target_belongs_to_the_program(run, project):
    project.write("app.py", "import sys; print(sys.argv)")
    res = run("run", "app.py", "-h")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "['app.py', '-h']\n"


@pytest.mark.parametrize("args, message", [
    (["run", "missing.py"], 'File "missing.py" does not exist'),
    (["run", "./sub/../missing.py"], 'File "sub/../missing.py" does not exist'),
    (["run", "-m", "no_such_module"], 'Module "no_such_module" not found'),
    (["run", "-m", "no_such_package.tool"], 'Module "no_such_package.tool" not found'),
    (["run", "-m", "missing.py"], 'Module "missing.py" not found'),
])
def test_missing_targets(run, project, args, message):
    project.write("app.py", "print('ran')")
    res = run(*args)
    assert res.returncode == 1
    assert res.stderr == red(message)
    assert res.stdout == ""


@pytest.mark.parametrize("args", [["run"], ["run", "-u"], ["run", "-m"]])
def test_run_without_target_is_a_usage_error(run, args):
    res = run(*args)
    assert res.returncode == 1
    assert "Traceback" not in res.stderr
    assert res.stderr.startswith(RED)
    assert res.stdout.startswith("Example usage:")


@pytest.mark.parametrize("target", ["tool.exe", "nowhere_to_be_found"])
def test_targets_that_are_no_program_here_or_on_path(run, project, target):
    bin_dir = project.folder / "bin"
    bin_dir.mkdir()
    (bin_dir / "tool.exe").write_text("print('ran')")
    res = run("run", target, env={"PATH": str(bin_dir)})
    assert res.returncode == 1
    assert "Traceback" not in res.stderr
    assert res.stderr.startswith(RED) and res.stderr.strip()
    assert "ran" not in res.stdout


def test_package_names_and_no_engine_at_import():
    res = run_python("""
        import builtins, sys, types, tessaly.vexil as v, tessaly.vexil.cli as cli
        # Submodules are bound on the package by the import system; the package's own names
        # are the command line's.
        print(sorted(n for n, o in vars(v).items() if not n.startswith("_") and not isinstance(o, types.ModuleType)))
        print(list(cli.__all__))
        print(v.__TESSALY__, cli.__TESSALY__, hasattr(v, "SpawnProcessCommand"))
        print(getattr(getattr(builtins, "__qz__", None), "__qz_core__", None))
        print("tessaly.vexil.core" in sys.modules, builtins.__import__ is __import__)
    """)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == str(sorted(["start", "CommandLine", "Command", "RunCommand", "HelpCommand",
                                   "PydevProxyCommand"]))
    assert lines[1] == str(["start", "CommandLine", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand"])
    assert lines[2:] == ["True True False", "None", "False True"]


def test_argument_split_and_command_lookup():
    res = run_python("""
        from tessaly.vexil.cli import CommandLine, RunCommand, HelpCommand, PydevProxyCommand
        line = CommandLine()
        for words in (["-u", "-m", "pkg.tool", "-v", "x"], ["-m", "pkg", "-x"], [], ["a", "-b"]):
            c = RunCommand(line, words)
            print(c.flags, c.args)
        p = PydevProxyCommand(line, ["--port", "5678", "P", "--file", "x"])
        print(p.flags, p.args)
        print(type(line.parse(["t", "--help"])).__name__, line.parse(["t", "run", "a", "b"]).raw_args)
        print(RunCommand.file_missing_text("a b"), "|", RunCommand.module_missing_text("m"))
        print(CommandLine.invalid_command_text("x"), "|", CommandLine.no_command_text())
        print(HelpCommand.wrong_count_text(1), "|", HelpCommand.unexpected_flag_text("-q"))
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "['-u', '-m'] ['pkg.tool', '-v', 'x']",
        "['-m'] ['pkg', '-x']",
        "[] []",
        "[] ['a', '-b']",
        "['--port'] ['5678', 'P', '--file', 'x']",
        "HelpCommand ['a', 'b']",
        'File "a b" does not exist | Module "m" not found',
        "Invalid command x | No command provided",
        'Expected exactly 1 arguments | Unexpected flag "-q"',
    ]


def test_start_puts_the_working_directory_first_even_when_it_is_there(tmp_path):
    res = run_python("""
        import os, sys
        sys.path.insert(0, os.getcwd())
        from tessaly.vexil import start
        start(["tessaly", "help"])
        print(sys.path[:2] == [os.getcwd(), os.getcwd()])
    """, cwd=tmp_path, env={"HOME": str(tmp_path)})
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[-1] == "True"


# --- debugger preparation ----------------------------------------------------------------------

def debugger_probe(code, **kw):
    res = run_python("import json, os, sys\n" + textwrap.dedent(code), **kw)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.splitlines()[-1])


def test_no_debugger_loaded_changes_nothing():
    out = debugger_probe("""
        from tessaly.vexil import cli
        before = (set(sys.modules), list(sys.path), dict(os.environ))
        cli.patch_debugger()
        after = (set(sys.modules), list(sys.path), dict(os.environ))
        print(json.dumps([sorted(after[0] - before[0]), after[1] == before[1], after[2] == before[2]]))
    """)
    assert out == [[], True, True]


WRAPPER_CASES = """
    import json, os, sys
    import pydevd
    from _pydevd_bundle import pydevd_trace_dispatch_regular as regular
    from _pydev_bundle import pydev_monkey

    class Boom(RuntimeError):
        pass

    behaviour = {}
    def fake_set_trace(self, *args, **kwargs):
        behaviour["seen"] = (args, kwargs)
        return behaviour["set"]()
    def fake_fix_top(*args, **kwargs):
        return behaviour["fix"]()
    pydevd.PyDB.set_trace_for_frame_and_parents = fake_set_trace
    regular.fix_top_level_trace_and_get_trace_func = fake_fix_top

    from tessaly.vexil import cli
    cli.patch_debugger()
    PATCH_AGAIN

    def outcome(call):
        try:
            return ["value", call()]
        except Exception as e:
            return ["raised", type(e).__name__]

    def raiser(exc):
        def f():
            raise exc
        return f

    db = object.__new__(pydevd.PyDB)
    results = {}
    for label, f in [("runtime", raiser(Boom())), ("value", raiser(ValueError())), ("returns", lambda: 5)]:
        behaviour["set"] = f
        results["set_" + label] = outcome(lambda: db.set_trace_for_frame_and_parents("frame", x=1))
    def fix_call():
        r = regular.fix_top_level_trace_and_get_trace_func("db", "frame")
        return list(r) if isinstance(r, tuple) else r
    for label, f in [("runtime", raiser(RuntimeError())), ("value", raiser(ValueError())),
                     ("returns", lambda: ("trace", "args"))]:
        behaviour["fix"] = f
        results["fix_" + label] = outcome(fix_call)
    results["seen"] = [list(behaviour["seen"][0]), behaviour["seen"][1]]
    results["cython"] = os.environ.get("PYDEVD_USE_CYTHON")
    results["same_module"] = sys.modules["pydevd_qz"] is sys.modules["pydevd"] is pydevd
    results["log_error_once"] = pydev_monkey.log_error_once("any text")
    print(json.dumps(results))
"""

EXPECTED_WRAPPERS = {
    "set_runtime": ["value", None],
    "set_value": ["raised", "ValueError"],
    "set_returns": ["value", None],
    "fix_runtime": ["value", [None, None]],
    "fix_value": ["raised", "ValueError"],
    "fix_returns": ["value", ["trace", "args"]],
    "seen": [["frame"], {"x": 1}],
    "cython": "NO",
    "same_module": True,
    "log_error_once": None,
}


@pytest.mark.parametrize("again", ["", "cli.patch_debugger()"], ids=["once", "twice"])
def test_pydevd_wrappers_absorb_runtime_errors_only(again):
    res = run_python(WRAPPER_CASES.replace("PATCH_AGAIN", again),
                     env={"PYDEVD_USE_CYTHON": "YES"})
    assert res.returncode == 0, res.stderr
    assert res.stderr == ""  # the silenced error logger printed nothing
    assert json.loads(res.stdout.splitlines()[-1]) == EXPECTED_WRAPPERS


def test_second_start_brings_back_the_recorded_pydevd():
    out = debugger_probe("""
        import types, pydevd
        from tessaly.vexil import cli
        cli.patch_debugger()
        sys.modules["pydevd"] = types.ModuleType("pydevd")
        cli.patch_debugger()
        print(json.dumps([sys.modules["pydevd"] is pydevd, sys.modules["pydevd_qz"] is pydevd]))
    """)
    assert out == [True, True]


def test_debugpy_pydevd_folder_goes_first_on_sys_path(tmp_path):
    vendored = tmp_path / "debugpy" / "_vendored"
    (vendored / "pydevd").mkdir(parents=True)
    (tmp_path / "debugpy" / "__init__.py").write_text("")
    (vendored / "__init__.py").write_text("")
    (vendored / "pydevd" / "pydevd.py").write_text("FROM_DEBUGPY = True\nclass PyDB:\n    def set_trace_for_frame_and_parents(self, frame):\n        pass\n")
    out = debugger_probe(f"""
        sys.path.insert(0, {str(tmp_path)!r})
        import debugpy
        from tessaly.vexil import cli
        cli.patch_debugger()
        import pydevd
        print(json.dumps([sys.path[0], getattr(pydevd, "FROM_DEBUGPY", False),
                          sys.modules["pydevd_qz"] is pydevd]))
    """)
    assert out == [str(vendored / "pydevd"), True, True]


def test_import_all_loads_the_engine_without_starting_it():
    res = run_python("""
        import builtins
        from tessaly.vexil import import_all as a
        from tessaly.vexil.cli import EngineProcess, start
        print(a.__TESSALY__, a.EngineProcess is EngineProcess, a.start is start, a.Core.__name__,
              a.core_accessor.is_ready(), a.version, a.empty_module.__TESSALY__ if hasattr(a, "empty_module") else True)
        print(builtins.__import__ is __import__)
    """)
    assert res.returncode == 0, res.stderr
    from tessaly.vexil.__version__ import version
    assert res.stdout.splitlines() == [f"True True True Core False {version} True", "True"]
