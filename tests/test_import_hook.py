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
