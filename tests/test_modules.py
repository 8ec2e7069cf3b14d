"""Every module of both libraries imports on its own in a fresh interpreter, and importing the
core package starts nothing."""
import re
from pathlib import Path

import pytest

from conftest import REPO, run_python

ROW = re.compile(r'X\("([A-Za-z0-9_.]+)",\s*"[^"]+",\s*\w+,\s*(true|false)\)')


def table_modules():
    """Every module of the system's module table, with its package."""
    text = (REPO / "src" / "module_table.h").read_text()
    vexil, fast = text.split("#define TESSALY_FAST_", 1)
    return ([f"tessaly.vexil.{m.group(1)}" for m in ROW.finditer(vexil)]
            + [f"tessaly.fast.{m.group(1)}" for m in ROW.finditer(fast)])


MODULES = table_modules()


def test_tables_are_read():
    assert "tessaly.vexil.cli" in MODULES and "tessaly.fast.utils.ast_utils" in MODULES
    assert len(MODULES) == len(set(MODULES))


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_alone_in_a_fresh_interpreter(name):
    res = run_python(f"""
        import importlib, sys
        from pathlib import Path
        mod = importlib.import_module({name!r})
        assert sys.modules[{name!r}] is mod
        pkg = Path(sys.modules[{name!r}.split('.')[0] + '.' + {name!r}.split('.')[1]].__file__).parent
        assert Path(mod.__file__).is_relative_to(pkg), mod.__file__
        print(mod.__spec__.name)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == name


def test_importing_the_core_package_starts_no_service():
    res = run_python("""
        import builtins, sys, threading
        before_import = builtins.__import__
        before_hooks = list(sys.path_hooks)
        import tessaly.vexil
        print(threading.active_count(), hasattr(builtins, "__qz__"), builtins.__import__ is before_import,
              sys.path_hooks == before_hooks, sys.gettrace() is None)
        import types
        print(sorted(n for n, v in vars(tessaly.vexil).items()
                     if not n.startswith("_") and not isinstance(v, types.ModuleType)))
    """)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0].split() == ["1", "False", "True", "True", "True"]
    assert lines[1] == str(sorted(["start", "CommandLine", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand"]))


def test_the_core_package_makes_its_enums_when_first_read_and_needs_no_typing():
    # The settings, the probe and the constants serve every start: their enumerations are made
    # by the first read of one, and their records declare optional fields without typing.
    res = run_python("""
        import sys
        from tessaly.vexil import constants, settings, testing
        s = settings.get_settings()
        folder = constants.cache_folder()
        print("typing" in sys.modules, sorted({"Stage", "current_stage", "LogTag"} & set(vars(constants))),
              "TestKind" in vars(testing))
        print(folder.name, constants.current_stage is constants.Stage.prod, constants.LogTag.Desync == "Desync",
              testing.TestKind.integration.value, constants.Stage is vars(constants)["Stage"])
        from tessaly.vexil.testing import *
        print(TestKind is testing.TestKind, "typing" in sys.modules)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["False [] False", "cache True True integr True", "True False"]


def module_lookups(libraries):
    """For each module of the given libraries ("vexil", "fast"), the modules of their tables
    that its files name."""
    parts = dict(zip(("vexil", "fast"),
                     (REPO / "src" / "module_table.h").read_text().split("#define TESSALY_FAST_", 1)))
    rows = [(library, name, source) for library in libraries
            for name, source in re.findall(r'X\("([\w.]+)",\s*"([^"]+)"', parts[library])]
    names = {f"tessaly.{library}.{name}" for library, name, _ in rows}
    named = re.compile(r'"(tessaly\.(?:' + "|".join(libraries) + r')\.[\w.]*\w)"')  # not a prefix ("....symbols.")
    module_files = {REPO / "src" / library / source for library, _, source in rows}
    edges = {}
    for library, name, source in rows:
        path = REPO / "src" / library / source
        if path.name == "__init__.cpp":
            files = [path]
        else:  # the module's file and its parts (<module>_<part>.cpp / .h; not another module's file)
            files = [p for p in path.parent.iterdir()
                     if p.suffix in (".cpp", ".h") and (p.stem == path.stem or p.stem.startswith(path.stem + "_"))
                     and (p == path or p.with_suffix(".cpp") not in module_files)]
        # and the headers of the library they include (a helper header such as ide/neighbours.h
        # holds lookups of the modules that include it)
        headers = {REPO / "src" / included for p in files
                   for included in re.findall(r'#include "(' + library + r'/[\w/]+\.h)"', p.read_text())}
        text = "".join(p.read_text() for p in set(files) | headers)
        found = set()
        for dotted in named.findall(text):
            while dotted not in names and dotted.count(".") > 1:
                dotted = dotted.rsplit(".", 1)[0]
            if dotted in names and dotted != f"tessaly.{library}.{name}":
                found.add(dotted)
        edges[f"tessaly.{library}.{name}"] = found
    return edges


@pytest.mark.parametrize("libraries, known_edge", [
    (("vexil",), ("tessaly.vexil.testing", "tessaly.vexil.utils.misc")),
    (("fast",), ("tessaly.fast.module_registry", "tessaly.fast.module_processor")),
    (("fast",), ("tessaly.fast.module_processor", "tessaly.fast.frame_injector")),
    (("vexil", "fast"), ("tessaly.vexil.symbols.symbol_base", "tessaly.fast.frame_injector")),
    (("vexil", "fast"), ("tessaly.vexil.core", "tessaly.fast.module_registry")),  # and across the two
])
def test_modules_name_each_other_without_cycles(libraries, known_edge):
    edges = module_lookups(libraries)
    assert known_edge[1] in edges[known_edge[0]]  # the scan sees the lookups
    done, path = set(), []

    def visit(node):
        if node in path:
            raise AssertionError("cycle: " + " -> ".join(path[path.index(node):] + [node]))
        if node in done:
            return
        path.append(node)
        for dep in sorted(edges[node]):
            visit(dep)
        path.pop()
        done.add(node)

    for node in sorted(edges):
        visit(node)


# The lookups by dotted name from one subsystem of the core library to another that stay, with
# their reasons (docs/layers.md, "Lookups by name that stay"). Every other use of another
# subsystem goes through that subsystem's public C++ header. Not listed: the settings (the user's
# settings and the tests replace them), lookups inside one package, and the whole-engine import.
LOOKUPS_THAT_STAY = {
    ("core", "logs"): "the core offers logs.log_manager as it is when the core loads",
    ("core", "utils.debugger_tracing"): "loaded while the program idles, before the first reload's code walks need it",
    ("core", "utils"): "the core binds the utils package as its attribute",
    ("core", "ide.connection"): "an optional service of the layer above, made by the Core when built in",
    ("core", "telemetry"): "the run session and its clients, optional services that the Core makes when built in",
    ("core", "debugger"): "the debugger bridge, an optional service of the layer above, made by the Core when built in",
    ("core", "frames.frame_manager"): "the frame manager, an optional service of the layer above, made by the Core when built in",
    ("core", "frames"): "the frame services not in every build (the package stands for a module it does not hold)",
    ("core", "frames.fast_debug"): "fast debug, an optional service of the layer above, made by the Core when built in",
    ("frames.fast_debug", "ide.events"): "the IDE's events, an optional subsystem beside it, late-bound",
    ("core.import_watcher", "ide.events"): "optional events of the layer above, late-bound",
    ("symbols.reload_run", "ide.events"): "optional events of the layer above, late-bound",
    ("core", "frames.frame_update_planner"): "the frame update planner, made by the Core only while a debugger drives the process",
    ("frames.frame_guard", "ide.events"): "the IDE's stack and debugger events, optional in a build without the IDE link, late-bound",
    ("frames.frame_manager", "ide.events"): "the IDE's events, optional in a build without the IDE link, late-bound",
    ("frames.frame_updater", "ide.events"): "the IDE's events of a frame update, optional in a build without the IDE link, late-bound",
    ("frames.frame_manager", "telemetry"): "the run session's records, an optional service, late-bound",
    ("logs", "_stdlib"): "the engine's private copy of a standard module exists only as a module",
    ("testing", "utils.misc"): "the probe's tests replace the helpers' module to see its wait",
    ("telemetry.web_api.http_api", "utils.misc"): "the web client's tests replace the helper to see its pauses",
    ("debugger.bridge", "frames.thread_stacks"): "only its file's name, for the debugger's list of files not to trace; a module of a sibling subsystem that a build may lack",
    ("debugger.bridge", "frames.fast_debug"): "only its file's name, for the debugger's list of files not to trace; a module of a sibling subsystem that a build may lack",
    ("frames.frame_guard", "profiler.line_profiler"): "the line profiler, an optional service beside the guard, made by it when built in",
    ("profiler.line_profiler", "ide.events"): "the IDE link's event, late-bound: the profiler sits beside the link",
    ("profiler.line_profiler", "frames.frame_manager"): "the frame records' mode names, when the frame machinery is built in",
}


def test_subsystems_reach_each_other_by_name_only_where_listed():
    found = set()
    for source, targets in module_lookups(("vexil",)).items():
        source = source.removeprefix("tessaly.vexil.")
        if source == "import_all":  # imports every module by name, on purpose
            continue
        for target in targets:
            target = target.removeprefix("tessaly.vexil.")
            if target != "settings" and source.split(".")[0] != target.split(".")[0]:
                found.add((source, target))
    assert ("testing", "utils.misc") in found  # the scan sees the lookups
    assert found <= set(LOOKUPS_THAT_STAY), sorted(found - set(LOOKUPS_THAT_STAY))


def test_module_system_gives_loggers_and_package_modules_on_first_use():
    res = run_python("""
        import sys
        import tessaly.fast.utils as fast_utils
        print("ast_utils" in vars(fast_utils), "tessaly.fast.utils.ast_utils" in sys.modules)
        print(fast_utils.ast_utils is sys.modules["tessaly.fast.utils.ast_utils"])
        from tessaly.vexil.utils import hashing
        print("logger" in vars(hashing), hashing.logger is hashing.logger, "logger" in vars(hashing))
        try:
            hashing.nope
        except AttributeError as e:
            print(e)
        print(hasattr(fast_utils, "nope"), hashing.__TESSALY__)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "False False",
        "True",
        "False True True",
        "module 'tessaly.vexil.utils.hashing' has no attribute 'nope'",
        "False True",
    ]


# A package that binds its modules' names on first use, asked for its names by several threads at
# once in a fresh interpreter (the IDE's first commands, each on a thread of its own): each
# thread finds its name, also while another thread is still binding.
@pytest.mark.parametrize("package", ["tessaly.vexil.ide.commands", "tessaly.vexil.ide", "tessaly.vexil.symbols"])
def test_a_package_bound_on_first_use_gives_every_thread_its_names(package):
    names = run_python(f"import {package} as p; print(' '.join(p.__all__))")
    assert names.returncode == 0, names.stderr
    res = run_python(f"""
        import threading
        import {package} as package
        names = {names.stdout.split()!r}
        start = threading.Barrier(len(names))
        missing = []
        def ask(name):
            start.wait()
            try:
                getattr(package, name)
            except AttributeError as e:
                missing.append(str(e))
        threads = [threading.Thread(target=ask, args=(name,)) for name in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(missing)
    """)
    assert (res.returncode, res.stdout) == (0, "[]\n"), res.stderr


# The import system asks a finder under its global lock. The library's finder answering for one
# of its modules while importlib.machinery is out of sys.modules and another thread holds
# importlib's module lock (a fresh import of importlib, as the standard library's tests make,
# on the program's thread): the answer comes without waiting for that thread, which itself
# waits for the global lock when its import ends, so a wait here stops both for good.
def test_the_library_finder_answers_under_the_import_lock_without_importing():
    res = run_python("""
        import _imp, importlib, sys, threading
        import tessaly.fast, tessaly.vexil
        from importlib import _bootstrap
        finders = [f for f in sys.meta_path if type(f).__name__ == "_ModuleFinder"]
        machinery = sys.modules.pop("importlib.machinery")
        held = _bootstrap._ModuleLockManager("importlib")
        held.__enter__()
        importlib.__spec__._initializing = True
        answers = []
        def ask():
            _imp.acquire_lock()
            try:
                for f in finders:
                    name = type(f).__module__ + ".utils"
                    answers.append(f.find_spec(name).name)
            finally:
                _imp.release_lock()
        asker = threading.Thread(target=ask, daemon=True)
        asker.start()
        asker.join(5)
        print(sorted(answers), "importlib.machinery" in sys.modules)
        importlib.__spec__._initializing = False
        held.__exit__(None, None, None)
        asker.join(30)
        sys.modules["importlib.machinery"] = machinery
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "['tessaly.fast.utils', 'tessaly.vexil.utils'] False\n", res.stderr


# What a function-local static's initialiser may not do: run Python code (import, read an
# attribute, call). The static's init guard is held while it runs, Python code lets other
# threads run, and one that meets the held guard waits for it holding the interpreter lock.
PYTHON_MARKERS = ("tk::module(", ".attr(", "PyImport_", "PyObject_Call", "PyObject_GetAttr", "module_state(",
                  "builtin(", "ast_module(", "injected(", "parsed(")
LOCAL_STATIC = re.compile(r"^[ \t]+static\s+[^;(){}=]+?=", re.M)


def initialiser(text: str, start: int) -> str:
    """The text from start to the `;` that ends the declaration (outside brackets)."""
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == ";" and depth == 0:
            return text[start:i]
    return text[start:]


def python_made_statics(files):
    found = []
    for path in files:
        text = path.read_text()
        for m in LOCAL_STATIC.finditer(text):
            body = initialiser(text, m.end())
            if any(marker in body for marker in PYTHON_MARKERS):
                line = text.count("\n", 0, m.start()) + 1
                found.append(f"{path}:{line}: {m.group(0).strip()}")
    return found


def test_the_scan_finds_a_static_made_by_python_code(tmp_path):
    source = tmp_path / "sample.cpp"
    source.write_text(
        "py::handle a() {\n"
        "    static py::handle kind = tk::keep(tk::module(\"ast\").attr(\"Module\"));\n"
        "    static const std::string* name = new std::string(py::str(\n"
        "        holder.attr(\"name\")));\n"
        "    static PyObject* kinds = [] {\n"
        "        return PyImport_ImportModule(\"ast\");\n"
        "    }();\n"
        "    static py::handle word = tk::intern(\"word\");\n"
        "    static long count = 0;\n"
        "    return tk::made_once([] { return py::object(tk::module(\"ast\")); });\n"
        "}\n")
    found = [entry.split(": ", 1)[0].rsplit(":", 1)[1] for entry in python_made_statics([source])]
    assert found == ["2", "3", "5"]


def test_no_function_static_is_made_by_python_code():
    files = [p for p in sorted((REPO / "src").rglob("*")) if p.suffix in (".cpp", ".h")]
    assert files
    assert python_made_statics(files) == []
