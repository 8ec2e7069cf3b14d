"""Names that other modules copied with from-imports, changed while the program runs: every
importer, and the importer of an importer (a package's `__init__` that re-exports the name, a
module that takes it from the package), must hold what a fresh run of the new texts holds, save
after save."""
from __future__ import annotations

import shutil
import subprocess
import textwrap
import time

import pytest

from conftest import PYTHON
from live import Launcher, report_loop, requires_reload, save, wait_state

pytestmark = requires_reload

APP = "import time\nimport probe\n" + report_loop("probe.report()", 0.01)

# The name goes three ways: straight from the module that defines it, through the package that
# re-exports it, and through a module of the package that takes it from the package.
FILES = {
    "pkg/__init__.py": "from .util import helper\n",
    "pkg/user.py": "from . import helper\n\ndef show():\n    return helper\n",
    "pkg/other.py": "def a():\n    return 'a'\n\ndef b():\n    return 'b'\n\ndef c():\n    return 'c'\n",
    "probe.py": """\
        from pkg import helper as via_package
        from pkg.util import helper as direct
        import pkg.user

        def text(h):
            return str(h() if callable(h) else h)

        def report():
            return ",".join(text(h) for h in (via_package, direct, pkg.user.show()))
        """,
}

FUNCTION = "def helper():\n    return '{}'\n"
VALUE = "helper = '{}'\n"
PARTIAL = "import functools\n\nhelper = functools.partial(str, '{}')\n"
CLASS = "class helper:\n    def __str__(self):\n        return '{}'\n"
IMPORTED = "from .other import {} as helper\n"


def fresh_report(project, files: dict) -> str:
    """What a plain interpreter prints for the texts, run in a folder beside the project's."""
    fresh = project.folder.parent / "fresh"
    shutil.rmtree(fresh, ignore_errors=True)
    for name, text in files.items():
        path = fresh / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    done = subprocess.run([PYTHON, "-c", "import probe; print(probe.report())"], cwd=fresh,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def saved_one_by_one(live, project, files: dict, saves, seen: int) -> int:
    """Saves each (name, text) in turn; after each, the program must show what a fresh run of
    the texts shows. Answers the line where it last did."""
    for name, text in saves:
        files[name] = text
        save(project.folder / name, text)
        seen = wait_state(live, fresh_report(project, files), seen, timeout=30)
    return seen


@pytest.mark.parametrize("before, after", [
    (VALUE, VALUE),
    (IMPORTED, IMPORTED),
    # The name is made anew as another kind: its importers must take the new object, and
    # later changes of it must still reach them.
    (FUNCTION, PARTIAL),
    (VALUE, FUNCTION),
    (FUNCTION, CLASS),
    (CLASS, FUNCTION),
    (FUNCTION, IMPORTED),
], ids=["value", "import", "function to value", "value to function", "function to class", "class to function",
        "function to import"])
def test_a_from_imported_name_reaches_every_importer(project, before, after):
    launch = Launcher(project)
    files = {**FILES, "pkg/util.py": before.format("a")}
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, fresh_report(project, files))
        for value in ("b", "c"):
            files["pkg/util.py"] = after.format(value)
            save(project.folder / "pkg/util.py", files["pkg/util.py"])
            seen = wait_state(live, fresh_report(project, files), seen, timeout=30)
        assert "error" not in live.output.lower(), live.output
    finally:
        launch.stop_all()


@pytest.mark.parametrize("first_save", ["at once", "after the imports quietened"])
def test_a_module_in_an_import_cycle_takes_the_names_it_imports_after_the_cycle(project, first_save):
    # The package's __init__ imports a submodule that imports from the package: whichever of the
    # two has its model made first meets the other one under analysis. The names it finds there
    # and the imports after that statement must still be recorded, or the changes of the names
    # they copy never reach it. The models wait until the imports quieten, unless a save comes
    # first and asks for them.
    launch = Launcher(project)
    user = "from pkg import NAME\nfrom pkg.limits import STEP\n\nLIMIT = '{}'\n\ndef shown():\n    return NAME + LIMIT + STEP\n"
    files = {
        "pkg/__init__.py": "from .base import NAME\nfrom .user import LIMIT, shown\n",
        "pkg/base.py": "NAME = 'pkg'\n",
        "pkg/limits.py": "STEP = '1'\n",
        "pkg/user.py": user.format("a"),
        "pkg/reader.py": "from pkg import LIMIT\n",
        "probe.py": "import pkg\nimport pkg.reader\n\ndef report():\n"
                    "    return ','.join((pkg.shown(), pkg.LIMIT, pkg.reader.LIMIT, pkg.user.STEP))\n",
    }
    saves = [("pkg/user.py", user.format("b")), ("pkg/limits.py", "STEP = '2'\n"),
             ("pkg/user.py", user.format("c")), ("pkg/limits.py", "STEP = '3'\n")]
    try:
        # The engine lists the watched paths once the program's imports have quietened and the
        # models it left for later are made.
        live = launch({**files, "app.py": APP}, {"QZ_PRINTLOGO": "1"})
        seen = live.wait_line("Loaded") if first_save != "at once" else live.mark()
        saved_one_by_one(live, project, files, saves, seen)
    finally:
        launch.stop_all()


def test_names_imported_from_a_module_the_save_loads_follow_its_changes(project):
    # The developer adds new modules and, in the same minute, the from-imports that load them
    # into a running module: that module's model is built before they are loaded. Its records
    # must still name what they import, or the new modules' later changes never reach it.
    launch = Launcher(project)
    files = {
        "pkg/__init__.py": "",
        "pkg/user.py": "def show():\n    return 'none'\n",
        "probe.py": "import pkg.user\n\ndef report():\n    return pkg.user.show()\n",
    }
    user = ("from pkg.limits import LIMIT\nfrom .names import *\nfrom pkg.steps import STEP as step\n\n"
            "def show():\n    return f'{LIMIT},{NAME},{step}'\n")
    new = {"pkg/limits.py": "LIMIT = 1\n", "pkg/names.py": "NAME = 'a'\n", "pkg/steps.py": "STEP = 'x'\n"}
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, "none")
        for name, text in new.items():
            files[name] = text
            project.write(name, text)
        saved_one_by_one(live, project, files, [("pkg/user.py", user), ("pkg/limits.py", "LIMIT = 2\n"),
                                                ("pkg/names.py", "NAME = 'b'\n"), ("pkg/steps.py", "STEP = 'y'\n"),
                                                ("pkg/limits.py", "LIMIT = 3\n")], seen)
    finally:
        launch.stop_all()


def test_default_values_follow_the_constants_they_read_from_another_module(project):
    # Default values are taken when a definition runs: a fresh run of the new texts takes the
    # constant's new value, in every kind of definition that reads it, and under its `as` name.
    # A running function among them goes on in its frame.
    launch = Launcher(project)
    files = {
        "limits.py": "LIMIT = 1\nSTEP = 'a'\n",
        "probe.py": """\
            import threading
            import time
            from limits import LIMIT, STEP as step

            def f(n=LIMIT, names=(LIMIT, 'x')):
                return n, names

            class Box:
                def cap(self, *, n=LIMIT + 1, s=step):
                    return n, s

                class Inner:
                    def get(self, n=[LIMIT]):
                        return n

            g = lambda n=LIMIT: n
            SEEN = []

            def loop(n=LIMIT):
                SEEN.append(n)
                while True:
                    time.sleep(0.01)

            threading.Thread(target=loop, daemon=True).start()
            while not SEEN:
                time.sleep(0.01)

            def report():
                return repr((f(), Box().cap(), Box.Inner().get(), g(), loop.__defaults__, len(SEEN)))
            """,
    }
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, fresh_report(project, files))
        saved_one_by_one(live, project, files, [("limits.py", text) for text in (
            "LIMIT = 2\nSTEP = 'a'\n", "LIMIT = 2\nSTEP = 'b'\n", "LIMIT = 3\nSTEP = 'c'\n")], seen)
    finally:
        launch.stop_all()


@pytest.mark.parametrize("pause", [0, 1.0], ids=["saved together", "one after the other"])
def test_a_function_moved_into_the_module_that_re_exported_it_reaches_its_importers(project, pause):
    # `pkg.api` re-exported `helper` from `pkg.impl`; the developer moves the definition into
    # `pkg.api` itself. A module that imports it from `pkg.api` recorded the name under where it
    # first came from, and must still take the new function.
    launch = Launcher(project)
    files = {
        "pkg/__init__.py": "",
        "pkg/impl.py": "def helper():\n    return 'impl'\n",
        "pkg/api.py": "from pkg.impl import helper\n",
        "probe.py": "import pkg.impl\nfrom pkg.api import helper\n\n"
                    "def report():\n    return helper() + ',' + ','.join(sorted(n for n in vars(pkg.impl) if n[0] != '_'))\n",
    }
    moved = {"pkg/impl.py": "def other():\n    return 'other'\n", "pkg/api.py": "def helper():\n    return 'api'\n"}
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, fresh_report(project, files))
        for name, text in moved.items():
            files[name] = text
            save(project.folder / name, text)
            time.sleep(pause)
        seen = wait_state(live, fresh_report(project, files), seen, timeout=30)
        files["pkg/api.py"] = "def helper():\n    return 'api again'\n"
        save(project.folder / "pkg/api.py", files["pkg/api.py"])
        wait_state(live, fresh_report(project, files), seen, timeout=30)
    finally:
        launch.stop_all()


def test_a_star_import_drops_the_names_its_module_no_longer_exports(project):
    # A star import run again binds what the module exports now; a name the module deleted, or
    # left out of its `__all__`, is gone from the importer as from a fresh run.
    launch = Launcher(project)
    files = {
        "pkg/__init__.py": "",
        "pkg/src.py": "def a():\n    return 1\n",
        "probe.py": "from pkg.src import *\n\ndef report():\n"
                    "    return ','.join(sorted(n for n in globals() if not n.startswith('_') and n != 'report'))\n",
    }
    saves = ["def a():\n    return 1\n\ndef b():\n    return 2\n", "def b():\n    return 2\n",
             "__all__ = ['c']\n\ndef b():\n    return 2\n\nc = 3\n"]
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, fresh_report(project, files))
        seen = saved_one_by_one(live, project, files, [("pkg/src.py", text) for text in saves], seen)
        # The star import line removed: every name it bound goes with it, not only one of them.
        files["pkg/src.py"] = "def a():\n    return 1\n\ndef b():\n    return 2\n"
        save(project.folder / "pkg/src.py", files["pkg/src.py"])
        seen = wait_state(live, fresh_report(project, files), seen, timeout=30)
        saved_one_by_one(live, project, files, [("probe.py", files["probe.py"].replace("from pkg.src import *\n", ""))], seen)
    finally:
        launch.stop_all()


def test_a_name_moved_to_another_module_with_its_importers_saved_one_by_one(project):
    # Two modules take the function from where it was; the save moves it and both importers,
    # the file it left before them. Each importer's reload must not run the other's import of
    # the old place again: that import is the other's to change, and it fails now.
    launch = Launcher(project)
    files = {"mv/__init__.py": "", "mv/new.py": "V = 1\n", "mv/old.py": "def f():\n    return 'old'\n",
             "mv/one.py": "from .old import f\n", "mv/two.py": "from .old import f\n",
             "probe.py": "import mv.one, mv.two\n\ndef report():\n    return mv.one.f() + ',' + mv.two.f()\n"}
    try:
        live = launch({**files, "app.py": APP}, {"QZ_MERGEEVENTSPERIOD": "0.02"})
        seen = wait_state(live, "old,old")
        files["mv/new.py"] = "V = 1\n\ndef f():\n    return 'new'\n"
        files.update({"mv/old.py": "V = 2\n", "mv/one.py": "from .new import f\n", "mv/two.py": "from .new import f\n"})
        for name in ("mv/new.py", "mv/old.py", "mv/one.py", "mv/two.py"):
            save(project.folder / name, files[name])
            time.sleep(0.3)
        wait_state(live, fresh_report(project, files), seen, timeout=30)
        assert "Oops" not in live.output, live.output
    finally:
        launch.stop_all()
