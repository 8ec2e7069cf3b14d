"""Option comments in a program run under the engine: errors are reported, the program still runs."""
import re

from conftest import run_python


def test_option_errors_are_reported_and_the_program_still_runs(project):
    project.write("app.py", """\
        # tessaly begin: no_reload
        def f():
            return 2
        # tessaly begin: after_reload
        y = 3  # tessaly: no_reload,
        x = 1  # tessaly: bogus
        print("ran", x, f(), y)
    """)
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["ran 1 2 3"]
    path = str(project.folder / "app.py")
    err = re.sub(r"\x1b\[[0-9;]*m", "", res.stderr).splitlines()
    start = err.index(f"Found option errors in file: {path}")
    # the first unknown option ends the reading of the module's remaining options
    assert err[start + 1:start + 5] == ['Unknown option "" (line: 5)', 'Unclosed option group "no_reload" (line: 1)',
                                        'Unclosed option group "after_reload" (line: 4)', ""]
    assert all(line.startswith("\x1b[38;2;255;0;0m") for line in res.stderr.splitlines()[start:start + 5])  # red


def test_program_without_option_errors_prints_no_report(project):
    project.write("app.py", """\
        # tessaly begin: no_reload
        value = "# tessaly end"
        # tessaly end
        print(value)
    """)
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "# tessaly end\n"
    assert "option errors" not in res.stderr


def test_loaded_model_carries_the_options(project):
    """The main module's source model holds its options, and its hash is of the text that was read."""
    project.write("app.py", """\
        import builtins, hashlib
        def hook():  # tessaly: before_reload
            pass
        core = builtins.__qz__.__qz_core__
        model = core.module_registry.get_main_module().source_module
        f = model.children[next(k for k in model.children if str(k) == "hook")]
        from tessaly.vexil.source_analysis.options import BeforeReloadOption
        print(f.has_option(BeforeReloadOption), model.is_no_reload_at(model.typed_node.ast_node.body[0]))
        text = open(__file__, encoding="utf-8").read()
        print(model.source_hash == hashlib.md5(text.encode()).hexdigest())
    """)
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["True", "False", "True"]
