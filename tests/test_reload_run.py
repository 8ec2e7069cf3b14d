"""A changed file of a loaded module reloaded through the reload transaction: real modules in a
temporary folder, their source models and runtime symbols, the change collector and the kinds,
edited on disk and reloaded without a file watcher."""
from __future__ import annotations

import gc
import sys
import threading
import time

import pytest

from live_reload import program  # noqa: F401  (fixture)
from tessaly.vexil.errors import UserCodeError
from tessaly.vexil.report_sanitizer import sanitizer
from tessaly.vexil.symbols.reload_run import ModuleUpdateAction, RelatedModuleUpdateAction

APP = """\
def f():
    return 1


class C:
    def m(self):
        return 10
"""

APP_EDITED = """\
def f():
    return 2


class C:
    def m(self):
        return 20
"""


def texts(steps):
    return [str(s) for s in steps]


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_function_edit_reaches_every_old_reference(program, captured):
    app = program.load("app", APP)
    user = program.load("user", "from app import f\n")
    old_f, bound = app.f, app.C().m

    steps = program.save("app", APP_EDITED)

    assert (app.f(), old_f(), user.f(), bound()) == (2, 2, 2, 20)
    assert app.f is old_f, "the function object is patched in place, not replaced"
    assert texts(steps) == ["Update Module: app", "Update Function: f(1-2)", "Update Method: C.m(6-7)"]
    # The Core printed each step as it was applied, the run first.
    assert program.core.printed == texts(steps)
    logged = [r.getMessage() for r in captured if r.getMessage().startswith("Executing action ")]
    name = sanitizer.sanitize_dotted_name
    assert logged == [f"Executing action Update Function: {name('f')}(1-2)",
                      f"Executing action Update Method: {name('C.m')}(6-7)"]


def test_ide_hears_clear_errors_then_module_update(program):
    program.load("app", APP)
    steps = program.save("app", APP_EDITED)
    events = program.core.ide.events
    assert [type(e).__name__ for e in events] == ["ClearErrorsEvent", "ModuleUpdateEvent"]
    assert str(events[0].path) == str(program.path("app"))
    assert str(events[1].path) == str(program.path("app"))
    assert list(events[1].actions) == steps[1:]
    entries = events[1].payload()["actions"]
    assert [(e["name"], e["obj"], e["line_start"], e["line_end"], e["blink"]) for e in entries] == [
        ("Update", "app.f", 1, 2, True), ("Update", "app.C.m", 6, 7, True)]


def test_new_source_model_becomes_current(program):
    program.load("app", APP)
    before = program.model("app")
    program.save("app", APP_EDITED)
    after = program.model("app")
    assert after is not before
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    assert symbol.symbol is after
    # A second save compares against the applied model: only what changed since.
    steps = program.save("app", APP_EDITED.replace("return 20", "return 30"))
    assert texts(steps) == ["Update Module: app", "Update Method: C.m(6-7)"]


def namespace_identities(module):
    return {k: id(v) for k, v in module.__dict__.items()}


@pytest.mark.parametrize("failing", [
    pytest.param("X = 1\nY = 1 / 0\n", id="new top-level definition raises"),
    pytest.param("X = int('not a number')\n", id="changed variable raises"),
])
def test_failed_reload_is_undone_exactly_and_retried(program, failing):
    app = program.load("app", "def f():\n    return 1\nX = 1\n")
    user = program.load("user", "from app import f, X\n")
    old_code = app.f.__code__
    app_ns, user_ns = namespace_identities(app), namespace_identities(user)
    model = program.model("app")
    path = program.path("app")

    with pytest.raises(UserCodeError):
        program.save("app", "def f():\n    return 2\n" + failing)

    assert app.f() == 1 and app.f.__code__ is old_code
    assert namespace_identities(app) == app_ns and namespace_identities(user) == user_ns
    assert program.model("app") is model
    assert program.core.source_registry.get_modules(path)[0].symbol is model
    assert program.core.patcher.pending_paths == [path]

    # The next good save applies the function edit kept from the failed one and the fix.
    steps = program.save("app", "def f():\n    return 2\nX = 1\nY = 3\n")
    assert app.f() == 2 and app.Y == 3
    assert "Update Function: f(1-2)" in texts(steps)
    assert program.core.patcher.pending_paths == []


@pytest.mark.parametrize("broken,retried", [
    pytest.param("def g():\n    return 2\nZ = 1 / 0\n", True, id="raises"),
    pytest.param("def g(:\n    return 2\n", False, id="does not compile"),
])
def test_pending_file_is_retried_with_the_next_reload(program, broken, retried):
    a = program.load("mod_a", "def g():\n    return 1\n")
    b = program.load("mod_b", "def h():\n    return 1\n")
    with pytest.raises(UserCodeError):
        program.save("mod_a", broken)
    program.edit("mod_b", "def h():\n    return 2\n")
    if retried:
        # Another file's reload retries the pending one; it still fails, so both are undone, and
        # both wait for the next reload.
        with pytest.raises(UserCodeError):
            program.reload("mod_b")
    else:
        # A text that does not compile waits for its own change (no other file's reload can mend
        # it): the other file's reload stands.
        program.reload("mod_b")
    assert (a.g(), b.h()) == (1, 1 if retried else 2)
    waiting = ["mod_a", "mod_b"] if retried else ["mod_a"]
    assert program.core.patcher.pending_paths == [program.path(name) for name in waiting]
    # Fixed on disk: the next reload of any file applies both.
    program.edit("mod_a", "def g():\n    return 2\nZ = 1\n")
    steps = program.reload("mod_b")
    assert (a.g(), b.h(), a.Z) == (2, 2, 1)
    assert [str(s) for s in steps if isinstance(s, ModuleUpdateAction)] == ["Update Module: mod_b",
                                                                             "Update Module: mod_a"]
    assert program.core.patcher.pending_paths == []


def test_pending_path_is_the_reloaded_file_not_the_one_the_traceback_ends_in(program, tmp_path):
    # The new definition imports a module that the engine's loader runs under a guard of its own
    # (its error names the imported file).
    from tessaly.vexil.errors import user_code_guard

    broken = tmp_path / "broken_dep.py"
    broken.write_text("raise LookupError('dependency fails')\n")

    class GuardedLoader:
        def find_spec(self, name, path=None, target=None):
            if name != "broken_dep":
                return None
            import importlib.util
            return importlib.util.spec_from_loader(name, self, origin=str(broken))

        def create_module(self, spec):
            return None

        def exec_module(self, module):
            with user_code_guard(broken):
                exec(compile(broken.read_text(), str(broken), "exec"), module.__dict__)

    finder = GuardedLoader()
    sys.meta_path.insert(0, finder)
    try:
        program.load("app", "X = 1\n")
        with pytest.raises(UserCodeError) as info:
            program.save("app", "X = 1\nimport broken_dep\ndep = broken_dep\n")
        assert str(info.value.path) == str(broken)
        assert program.core.patcher.pending_paths == [program.path("app")]
    finally:
        sys.meta_path.remove(finder)
        sys.modules.pop("broken_dep", None)


def test_related_module_runs_its_importing_statement_once(program):
    program.load("settings_mod", "A = 1\nB = 1\n")
    user = program.load("user", "from settings_mod import A, B\nloads = []\nloads.append(1)\n")
    steps = program.save("settings_mod", "A = 2\nB = 2\n")
    assert (user.A, user.B) == (2, 2)
    related = [s for s in steps if isinstance(s, RelatedModuleUpdateAction)]
    assert texts(related) == ["Update RelatedModule: user"]
    assert user.loads == [1], "only the importing statement runs again, not the module"
    # Its importing statement ran once, however many of the changed names it imports.
    assert [str(s) for s in steps[steps.index(related[0]) + 1:]] == ["Exec Module: (1)"]


def test_related_run_keeps_the_model_of_a_dependent_with_an_unapplied_edit(program):
    program.load("settings_mod", "A = 1\n")
    user = program.load("user", "from settings_mod import A\n\ndef shown():\n    return 'old'\n")
    user_model = program.model("user")
    # The dependent is edited on disk but not reloaded yet when the other file's reload runs.
    program.edit("user", "from settings_mod import A\n\ndef shown():\n    return 'new'\n")
    program.save("settings_mod", "A = 2\n")
    assert user.A == 2
    assert program.model("user") is user_model, "the dependent's edit was not applied"
    # Its own reload still finds and applies the edit.
    steps = program.reload("user")
    assert user.shown() == "new"
    assert "Update Function: shown(3-4)" in texts(steps)


def test_related_run_reads_an_unchanged_dependent_again(program):
    program.load("settings_mod", "A = 1\n")
    program.load("user", "from settings_mod import A\n")
    before = program.model("user")
    program.save("settings_mod", "A = 2\n")
    assert program.model("user") is not before
    assert program.core.module_registry.get_module(program.path("user")).source_module is program.model("user")



def test_related_run_leaves_a_dependent_s_pending_edit_to_its_retry(program):
    program.load("settings_mod", "A = 1\n")
    user = program.load("user", "from settings_mod import A\n\ndef shown():\n    return 'old'\n")
    # The dependent's edit imports a name its dependency does not have yet: it fails and waits.
    with pytest.raises(UserCodeError):
        program.save("user", "from settings_mod import A, B\n\ndef shown():\n    return 'new'\n")
    assert program.core.patcher.pending_paths == [program.path("user")]
    # The dependency's save gives it the name. Its related run of the dependent comes before the
    # dependent's retry and must not take the waiting edit for applied.
    steps = program.save("settings_mod", "A = 2\nB = 3\n")
    assert texts(s for s in steps if isinstance(s, (ModuleUpdateAction, RelatedModuleUpdateAction))) == [
        "Update Module: settings_mod", "Update RelatedModule: user", "Update Module: user"]
    assert (user.A, user.B, user.shown()) == (2, 3, "new")
    assert "Update Function: shown(3-4)" in texts(steps)
    assert program.core.patcher.pending_paths == []


def test_modules_importing_from_each_other_reload_once_each(program):
    a = program.load("mod_a", "X = 1\nY = 1\n")
    b = program.load("mod_b", "from mod_a import X\nZ = 1\n")
    program.save("mod_a", "X = 1\nfrom mod_b import Z\n")
    steps = program.save("mod_a", "X = 2\nfrom mod_b import Z\n")
    assert (b.X, a.Z) == (2, 1)
    related = [s for s in steps if isinstance(s, RelatedModuleUpdateAction)]
    assert texts(related) == ["Update RelatedModule: mod_b"]
    assert texts(steps[steps.index(related[0]) + 1:]) == ["Exec Module: (1)"]


def test_a_cycle_of_related_runs_ends_at_the_module_it_started_from(program, monkeypatch):
    # Related runs hand on what they update in turn. Here each module's variable counts as
    # importing the other's, so the runs would go round for ever: the tree stops at a module
    # already on its path, and each module is reloaded once.
    from tessaly.fast.source_analysis.symbol_trace import SymbolKey

    a = program.load("mod_a", "G = 1\n")
    b = program.load("mod_b", "F = 10\n")
    registry = program.core.module_registry
    reader = {"mod_a": ("mod_b", "F"), "mod_b": ("mod_a", "G")}  # module -> the variable that reads it

    def dependencies(trace, every_kind=False):
        other, name = reader[str(trace).replace("'", "").split(".")[0]]
        model = registry.get_module_symbol(program.path(other))
        return {model: {model.children[SymbolKey(name)].typed_node.ast_node.value}}

    monkeypatch.setattr(registry, "dependencies", dependencies)
    steps = program.save("mod_a", "G = 2\n")
    runs = [s for s in steps if isinstance(s, (ModuleUpdateAction, RelatedModuleUpdateAction))]
    assert texts(runs) == ["Update Module: mod_a", "Update RelatedModule: mod_b"]
    assert texts(steps) == ["Update Module: mod_a", "Update Variable: G(1)", "Update RelatedModule: mod_b",
                            "Update Variable: F(1)"]
    assert (a.G, b.F) == (2, 10)


HOOKS = """\
import threading

seen = []


# tessaly: before_reload
def before(*args):
    seen.append(("before", threading.current_thread().name, threading.current_thread().daemon, args))


# tessaly: after_reload
def after(actions):
    seen.append(("after", threading.current_thread().name, [(a.name, a.obj.name) for a in actions]))


# tessaly: after_reload
def failing(actions):
    raise ValueError("hook failed")


def f():
    return {}
"""


def test_reload_hooks_run_on_their_threads(program, capfd):
    app = program.load("app", HOOKS.format(1))
    program.save("app", HOOKS.format(2))
    assert wait_until(lambda: len(app.seen) == 2)
    before, after = sorted(app.seen, key=lambda s: s[0] != "before")
    assert before == ("before", "before-reload-hook", True, ())
    assert after == ("after", "after-reload-hook", [("Update", "f")])
    assert app.f() == 2, "a failing hook does not affect the reload"
    # Read the capture once, after the hook threads end: a read taken while a thread writes can
    # drop that write.
    assert wait_until(lambda: not any(t.name.endswith("reload-hook") for t in threading.enumerate()))
    assert "ValueError: hook failed" in capfd.readouterr().err


def test_before_reload_hook_runs_the_old_source_s_functions(program):
    # An option added in the same save is not called by that reload.
    app = program.load("app", "seen = []\n\ndef hook():\n    seen.append(1)\n\ndef f():\n    return 1\n")
    program.save("app", "seen = []\n\n# tessaly: before_reload\ndef hook():\n    seen.append(1)\n\ndef f():\n    return 2\n")
    assert app.seen == []
    program.save("app", "seen = []\n\n# tessaly: before_reload\ndef hook():\n    seen.append(1)\n\ndef f():\n    return 3\n")
    assert app.seen == [1]


@pytest.mark.parametrize("target", [
    pytest.param("VALUE = 5\n", id="variable"),
    pytest.param("class Holder:\n    pass\n", id="class"),
])
def test_reload_option_on_something_else_than_a_function_is_reported_and_skipped(program, capfd, target):
    text = "# tessaly: after_reload\n" + target + "\ndef f():\n    return {}\n"
    app = program.load("app", text.format(1))
    program.save("app", text.format(2))
    assert app.f() == 2
    assert "not a function" in capfd.readouterr().err
    program.save("app", text.format(3))
    assert app.f() == 3


def test_failures_after_the_actions_are_applied_keep_the_reload(program):
    app = program.load("app", APP)
    sent = []

    def failing_send(event):
        sent.append(type(event).__name__)
        if type(event).__name__ == "ModuleUpdateEvent":
            raise ConnectionError("the IDE went away")

    program.core.ide.send_event = failing_send
    steps = program.save("app", APP_EDITED)
    assert app.f() == 2
    assert sent == ["ClearErrorsEvent", "ModuleUpdateEvent"]
    assert texts(steps)[0] == "Update Module: app"


def test_listener_scope_that_fails_on_exit_keeps_the_reload(program):
    app = program.load("app", APP)

    class Listener:
        def update_context(self):
            class Scope:
                def __enter__(self):
                    return self

                def __exit__(self, *exc):
                    if exc[0] is None:
                        raise RuntimeError("listener broke")
                    return False

            return Scope()

    program.core.listener = Listener()
    program.save("app", APP_EDITED)
    assert app.f() == 2


def test_action_failing_part_way_undoes_its_own_changes(program):
    # A decorator change replaces the function: every dictionary that holds it is rewritten. One
    # holder refuses the new object half way through the rewrite.
    app = program.load("app", "def deco(fn):\n    return fn\n\ndef f():\n    return 1\n")
    user = program.load("user", "from app import f\n")
    old = app.f

    class Refusing(dict):
        def __setitem__(self, key, value):
            if value is not old:
                raise PermissionError("read-only table")
            super().__setitem__(key, value)

    table = Refusing(first=old)
    plain = {"handler": old}
    with pytest.raises(PermissionError):
        program.save("app", "def deco(fn):\n    return fn\n\n@deco\ndef f():\n    return 2\n")
    assert app.f is old and user.f is old and plain["handler"] is old and table["first"] is old
    assert app.f() == 1


def test_leak_free_over_a_hundred_reloads(program):
    app = program.load("app", "def f():\n    return 0\n")
    body = "def f():\n    return {}\n"

    def reload_once(i):
        program.save("app", body.format(i))
        # What the test's own stand-ins keep (a connected IDE sends events and drops them).
        program.core.ide.events.clear()
        program.core.printed.clear()

    # Warm-up: caches that fill once (the code index grows to its pruning size first).
    for i in range(1, 51):
        reload_once(i)
    gc.collect()
    objects_before, blocks_before = len(gc.get_objects()), sys.getallocatedblocks()
    for i in range(51, 151):
        reload_once(i)
    gc.collect()
    objects_after, blocks_after = len(gc.get_objects()), sys.getallocatedblocks()
    assert app.f() == 150
    # What one reload keeps until the next replaces it is counted on both sides.
    assert objects_after - objects_before < 50, (objects_before, objects_after)
    assert blocks_after - blocks_before < 300, (blocks_before, blocks_after)
    index = program.core.source_registry.get_modules(program.path("app"))[0].code_lookup
    assert len(index.functions_by_code) < 64 and len(index.functions_by_line) <= 2


def test_late_reload_costs_no_more_than_an_early_one(program):
    app = program.load("app", "def f():\n    return 0\n\ndef g():\n    return 0\n")

    def cost(i):
        gc.collect()
        blocks = sys.getallocatedblocks()
        steps = program.save("app", f"def f():\n    return {i}\n\ndef g():\n    return 0\n")
        program.core.ide.events.clear()
        program.core.printed.clear()
        gc.collect()
        return len(steps), sys.getallocatedblocks() - blocks

    first = cost(1)
    for i in range(2, 500):
        program.save("app", f"def f():\n    return {i}\n\ndef g():\n    return 0\n")
        program.core.ide.events.clear()
        program.core.printed.clear()
    late = cost(500)
    assert app.f() == 500
    assert late[0] == first[0]
    assert late[1] <= max(first[1], 0) + 100, (first, late)


def test_one_file_run_as_two_modules_gets_two_updates_in_one_list(program):
    as_main = program.load("__main__", "def f():\n    return 1\n", file="script")
    as_name = program.load("script")
    steps = program.save("script", "def f():\n    return 2\n")
    runs = [s for s in steps if isinstance(s, ModuleUpdateAction)]
    assert texts(runs) == ["Update Module: __main__", "Update Module: script"]
    assert (as_main.f(), as_name.f()) == (2, 2)
    returned = program.core.patcher.executed
    program.save("script", "def f():\n    return 3\n")
    assert program.core.patcher.executed is not returned and len(returned) == len(steps)


def test_pending_files_are_retried_latest_failure_first(program):
    program.load("mod_a", "A = 1\n")
    program.load("mod_d", "D = 1\n")
    with pytest.raises(UserCodeError):
        program.save("mod_a", "A = 1\nBAD = 1 / 0\n")
    with pytest.raises(UserCodeError):
        program.save("mod_d", "D = 1\nBAD = 1 / 0\n")
    assert program.core.patcher.pending_paths == [program.path("mod_d"), program.path("mod_a")]


def test_the_core_makes_the_registries_and_reloads_a_module(project):
    project.write("lib.py", "def f():\n    return 1\n")
    project.write("app.py", """
        import builtins, pathlib
        import lib

        core = builtins.__qz__.__qz_core__
        print(type(core.source_registry).__name__, type(core.index).__name__, type(core.patcher).__name__,
              core.source_registry.core is core, core.patcher.core is core)
        path = pathlib.Path(lib.__file__)
        print([s.fullname for s in core.source_registry.get_modules(path)])
        path.write_text("def f():\\n    return 2\\n")
        steps = core.patcher.reload_file(path)
        print([str(s) for s in steps], lib.f())
    """)
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert "ModuleRegistry SymbolKindRegistry Patcher True True" in lines
    assert "['lib']" in lines, "the loader registered the watched module"
    assert "['Update Module: lib', 'Update Function: f(1-2)'] 2" in lines
