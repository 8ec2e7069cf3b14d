"""The import hook: the fast loader first for ".py" files, and the import statement reporting
each module it gives to the Core's listener."""
from conftest import run_python


def test_hook_installs_once_and_reports_imports(tmp_path):
    (tmp_path / "plain_mod.py").write_text("VALUE = 1\n")
    res = run_python(f"""
        import builtins, sys
        from types import SimpleNamespace
        from tessaly.vexil.injected_names import injected_holder, InjectedNames
        from tessaly.fast import import_hook

        told, notes = [], []
        from pathlib import Path
        core = SimpleNamespace(listener=SimpleNamespace(check_import=lambda m: told.append(m.__name__)),
                               file_watcher=None, root=Path("/nonexistent-root"), fast_debug=None, module_registry=None,
                               note_import=lambda: notes.append(1), add_imported_module=lambda p: None)
        injected_holder.install(InjectedNames.core, core)
        hooks_before = list(sys.path_hooks)
        import_hook.install_import_hook()
        import_hook.install_import_hook()
        wrappers = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "finder_hook_wrapper"]
        print(len(wrappers), len(sys.path_hooks) == len(hooks_before),
              sys.path_hooks.index(wrappers[0]) == [i for i, h in enumerate(hooks_before)
                                                     if "FileFinder" in getattr(h, "__name__", "")][0])
        print(builtins.__import__ is import_hook.hooked_import)

        sys.path.insert(0, {str(tmp_path)!r})
        import plain_mod
        print(type(plain_mod.__loader__).__name__, plain_mod.VALUE, len(notes))
        # The fast pair sits where the source pair was: extension modules still come first.
        from importlib.machinery import SourceFileLoader, EXTENSION_SUFFIXES
        finder = sys.path_importer_cache[{str(tmp_path)!r}]
        at = finder._loaders.index((".py", import_hook.FastSourceLoader))
        print(finder._loaders[at + 1] == (".py", SourceFileLoader),
              sorted(s for s, _ in finder._loaders[:at]) == sorted(EXTENSION_SUFFIXES))

        told.clear()
        import colorsys
        import colorsys
        from tessaly.vexil import empty_module
        import tessaly.vexil.testing
        # Each module is told once, however often it is imported; the engine's own never.
        print(told.count("colorsys"), [n for n in told if n.startswith("tessaly.vexil")])
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "1 True True",
        "True",
        # Outside the watched root: the ordinary road, and the interpreter's own loader kept.
        "SourceFileLoader 1 1",
        "True True",
        "1 []",
    ]


def test_loader_arguments_are_checked(tmp_path):
    res = run_python("""
        from tessaly.fast.import_hook import FastSourceLoader
        for kw in ({}, {"as_main": True}, {"as_main": 1}):
            try:
                loader = FastSourceLoader("m", "/x/m.py", **kw)
                print(loader.name, loader.path, loader.is_main)
            except TypeError as e:
                print("TypeError")
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["m /x/m.py False", "m /x/m.py True", "TypeError"]


# The import system asks finders, path hooks and the loaders a path finder makes under its global
# lock, and runs a loader's exec_module under the module's own lock. A thread of the program
# imports a module afresh (its old entries out of sys.modules, the new one half-made there, its
# module lock held: test suites do so with importlib, io and the rest) while another thread
# imports: every engine step there answers without importing and without waiting for the fresh
# import, whose own imports wait for the global lock in turn (a wait there stops both for good).
# The table: the module imported afresh, with the other names that go out of sys.modules with it.
FRESH_IMPORT_WINDOWS = """
import _imp, multiprocessing, os, sys, threading, types
from importlib import _bootstrap
import tessaly.vexil._stdlib  # the engine's private standard copies: their finder goes first

WINDOWS = [("importlib",), ("posixpath", "os.path"), ("io",)]
NAMES = [("tessaly.vexil._stdlib.http", None), ("multiprocessing.spawn", multiprocessing.__path__),
         ("tessaly.vexil.utils", None), ("tessaly.fast.utils", None)]
FOLDER = os.path.abspath("pkg")
stdlib_finder = next(f for f in sys.meta_path if type(f).__name__ == "_StdlibFinder")
spawn_finder = next(f for f in sys.meta_path if getattr(f, "__name__", "") == "_SpawnFinder")
imports = {}

def note_import(event, args):
    if event == "import" and threading.current_thread().name.startswith("asker"):
        imports.setdefault(threading.current_thread().name, []).append(args[0])

sys.addaudithook(note_import)

def answer(record, what, step):
    try:
        record.append(step())
    except Exception as error:
        record.append(f"{what}: {type(error).__name__}")

def ask(record):
    _imp.acquire_lock()
    try:
        for finder in list(sys.meta_path):
            for name, path in NAMES:
                find = getattr(finder, "find_spec", None)
                answer(record, name, lambda: getattr(find(name, path), "name", None))
        hooks = iter(sys.path_hooks)
        def folder_loader():
            for hook in hooks:
                try:
                    found = hook(FOLDER)
                except ImportError:
                    continue
                return type(found.find_spec("mod").loader).__name__
        answer(record, "loader", folder_loader)
    finally:
        _imp.release_lock()
    def copy_body():
        spec = stdlib_finder.find_spec("tessaly.vexil._stdlib.http")
        module = _bootstrap.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module.HTTPStatus.OK.phrase
    answer(record, "copy", copy_body)

for window in WINDOWS:
    fresh = window[0]
    kept = {"importlib._bootstrap", "importlib._bootstrap_external"}
    gone = {name: sys.modules.pop(name) for name in list(sys.modules)
            if (name in window or name.startswith(fresh + ".")) and name not in kept}
    half_made = types.ModuleType(fresh)
    package = hasattr(gone[fresh], "__path__")
    half_made.__spec__ = _bootstrap.ModuleSpec(fresh, None, is_package=package)
    if package:
        half_made.__path__ = gone[fresh].__path__
    half_made.__spec__._initializing = True
    held = _bootstrap._ModuleLockManager(fresh)
    held.__enter__()
    sys.modules[fresh] = half_made
    record = []
    asker = threading.Thread(target=ask, args=(record,), name="asker " + fresh, daemon=True)
    asker.start()
    asker.join(10)
    answered = not asker.is_alive()
    sys.modules.update(gone)
    held.__exit__(None, None, None)
    asker.join(30)
    if spawn_finder not in sys.meta_path:
        sys.meta_path.insert(0, spawn_finder)
    print(fresh, answered, sorted(filter(None, record)), imports.get(asker.name, []), flush=True)
"""


def test_engine_steps_under_the_import_locks_answer_while_a_module_is_imported_afresh(project):
    project.write("app.py", FRESH_IMPORT_WINDOWS)
    project.write("pkg/mod.py", "VALUE = 1\n")
    res = project.run("run", "app.py", timeout=120)
    assert res.returncode == 0, res.stderr
    # The path finder, asked with no path, finds the standard http package under the name too.
    answers = ['FastSourceLoader', 'OK', 'multiprocessing.spawn', 'multiprocessing.spawn', 'tessaly.fast.utils',
               'tessaly.vexil._stdlib.http', 'tessaly.vexil._stdlib.http', 'tessaly.vexil.utils']
    assert res.stdout.splitlines() == [f"{fresh} True {answers} []" for fresh in ("importlib", "posixpath", "io")], \
        res.stderr
