"""Several files saved at once (one save of a whole edit, a branch checked out): an importer's new
text takes a name that another of the files adds, drops one that another removes, imports a
module made in the same save, or a chain of three files each needs the next one's new name. The
program must take them all as a fresh run of the new texts does, and the user sees no error."""
from __future__ import annotations

import os
import textwrap
import time

import pytest

from conftest import run_python
from live import Launcher, report_loop, requires_reload, save, wait_state

pytestmark = requires_reload

H = "def h():\n    return 'h'\n"
H_V = "V = 'v'\n\ndef h():\n    return 'h'\n"
SUB = "from ..helpers import h\n\ndef show():\n    return h()\n"
SUB_V = "from ..helpers import h, V\n\ndef show():\n    return h() + V\n"
USER = "from .helpers import h\n\ndef show():\n    return h()\n"
USER_V = "from .helpers import h, V\n\ndef show():\n    return h() + V\n"

# The files as the program starts with them.
FILES = {
    "add_first/__init__.py": "", "add_first/helpers.py": H, "add_first/sub/__init__.py": SUB,
    "add_last/__init__.py": "", "add_last/helpers.py": H, "add_last/sub/__init__.py": SUB,
    "removed/__init__.py": "", "removed/helpers.py": H_V, "removed/user.py": USER_V,
    "made/__init__.py": "", "made/user.py": "def show():\n    return 'u'\n",
    "chain/__init__.py": "",
    "chain/a.py": "from .b import B\n\ndef show():\n    return B\n",
    "chain/b.py": "from .c import C\n\nB = 'b' + C\n",
    "chain/c.py": "C = 'c'\n",
    "probe.py": """\
        import add_first.sub, add_last.sub, removed.user, made.user, chain.a

        def report():
            return ",".join(m.show() for m in (add_first.sub, add_last.sub, removed.user, made.user, chain.a))
        """,
}

# The saves, each of several files written one after the other within the time the engine
# gathers the events of one save: the importer before or after the file that adds its name, the
# file that drops a name before its importer, the importer before the module it now imports (a
# new file), and each file of the chain before the one it takes its new name from.
SAVES = [
    [("add_first/sub/__init__.py", SUB_V), ("add_first/helpers.py", H_V)],
    [("add_last/helpers.py", H_V), ("add_last/sub/__init__.py", SUB_V)],
    [("removed/helpers.py", H), ("removed/user.py", USER)],
    [("made/user.py", "from .extra import X\n\ndef show():\n    return 'u' + X\n"), ("made/extra.py", "X = 'x'\n")],
    [("chain/a.py", "from .b import B, B2\n\ndef show():\n    return B + B2\n"),
     ("chain/b.py", "from .c import C, C2\n\nB = 'b' + C\nB2 = 'b2' + C2\n"),
     ("chain/c.py", "C = 'c'\nC2 = 'c2'\n")],
]

APP = "import time\nimport probe\n" + report_loop("probe.report()", 0.01)


def plain_report(folder, files: dict) -> str:
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    done = run_python(f"import sys\nsys.path.insert(0, {str(folder)!r})\nimport probe\nprint(probe.report())",
                      cwd=folder, env={"PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("how", ["in_place", "rename", "recreate"])
def test_files_saved_together_apply_without_a_false_error(project, how):
    launch = Launcher(project)
    try:
        live = launch({**FILES, "app.py": APP})
        files = dict(FILES)
        seen = wait_state(live, plain_report(project.folder.parent / "before", files))
        for step, saves in enumerate(SAVES):
            for name, text in saves:
                path = project.folder / name
                if path.exists():
                    save(path, text, how)
                else:
                    path.write_text(text)
            files.update(saves)
            seen = wait_state(live, plain_report(project.folder.parent / f"after{step}", files), seen + 1, timeout=30)
        # The new texts ran once each: no failed attempt printed its error before a retry.
        for word in ("Oops", "Traceback", "Error", "not loaded yet"):
            assert word not in live.output, live.output
    finally:
        launch.stop_all()


def test_an_importer_handled_before_the_file_it_needs_waits_for_it_unseen(project):
    """The file that adds the name is still open in its writer when the importer's save is
    handled (the importer's reload comes first, alone): the importer's failed run is not the
    user's mistake, and the other file's reload, once its writer is done, applies both."""
    launch = Launcher(project)
    try:
        files = {name: text for name, text in FILES.items() if name.startswith("add_first/")}
        files["probe.py"] = "import add_first.sub\n\ndef report():\n    return add_first.sub.show()\n"
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, "h")
        with open(project.folder / "add_first/helpers.py", "w") as writer:
            writer.write(H_V)
            writer.flush()
            save(project.folder / "add_first/sub/__init__.py", SUB_V)
            # Long enough for the importer's save to be decided and its reload to run while the
            # writer of the other file is still open.
            time.sleep(1.0)
        wait_state(live, "hv", seen + 1, timeout=30)
        for word in ("Oops", "Traceback", "Error"):
            assert word not in live.output, live.output
    finally:
        launch.stop_all()


def version(value: str) -> str:
    return f"def v():\n    return {value!r}\n"


MODULES = [f"m{i}" for i in range(12)]
TREE_APP = ("import time\nimport " + ", ".join(MODULES) + "\n"
            + report_loop("','.join(m.v() for m in (" + ", ".join(MODULES) + ",))", 0.01))


@pytest.mark.parametrize("how", ["in_place", "rename", "recreate"])
def test_a_tool_rewriting_the_tree_applies_each_file_once_and_tells_one_error(project, how):
    """A branch switch, a formatter or a copy over the tree: every module rewritten in one go (one
    importing a module the same change adds, one deleted, one left with a syntax error), then every
    file touched and given a new mode without a change of its text."""
    launch = Launcher(project)
    try:
        live = launch({**{f"{name}.py": version("a") for name in MODULES}, "app.py": TREE_APP})
        seen = wait_state(live, ",".join("a" for _ in MODULES))
        broken, deleted = project.folder / "m11.py", project.folder / "m10.py"
        project.write("extra.py", "X = 'x'\n")
        save(project.folder / "m0.py", "from extra import X\n\ndef v():\n    return 'b' + X\n", how)
        for name in MODULES[1:10]:
            save(project.folder / f"{name}.py", version("b"), how)
        save(broken, "def v(:\n    return 'b'\n", how)
        deleted.unlink()
        # The deleted and the broken module keep what they ran (a busy machine may see the
        # change in more than one batch: all of it is handled once these lines are out).
        wait_state(live, ",".join(["bx"] + ["b"] * 9 + ["a", "a"]), seen, timeout=30)
        live.wait_line('m10.py" deleted', seen, timeout=30)
        live.wait_line("Fix your changes", seen, timeout=30)
        updates = live.output.count("Update Module:")
        for name in MODULES[:10]:
            os.utime(project.folder / f"{name}.py")
            os.chmod(project.folder / f"{name}.py", 0o600)
        time.sleep(0.5)
        # A later save, after the touches were decided, is the one reload that follows, and
        # tells nothing more of the broken file.
        save(project.folder / "m1.py", version("c"), how)
        wait_state(live, ",".join(["bx", "c"] + ["b"] * 8 + ["a", "a"]), seen + 1, timeout=30)
        out = live.output
        assert out.count("Update Module:") == updates + 1, out
        assert out.count("SyntaxError") == 1 and out.count("Traceback") == 1 and "m11.py" in out, out
        assert out.count('" deleted') == 1 and "not loaded yet" not in out, out
    finally:
        launch.stop_all()


# A file whose reload failed waits, and every later reload runs it again. When that run fails
# again, the reload is undone as a whole, the good save of the other file with it: that file
# must wait as well, or its save never reaches the program. `third` is pending after the first
# save; `first` is saved next (its reload runs `third` again, which still fails), then the save
# that lets `third` through.
PENDING_CASES = {
    # `third` takes a name from `second`, which is saved right after `first`: its failed run
    # while `first` is reloaded only waits for that save.
    "waits for another save": (
        [("mv/third.py", "from .second import f\n\ndef show():\n    return f()\n")],
        [("mv/first.py", "def other():\n    return 'other'\n"), ("mv/second.py", "def f():\n    return 'moved'\n")]),
    # `third` holds a real mistake, fixed only after `first` was saved.
    "fixed later": (
        [("mv/third.py", "from .first import f\n\nBROKEN = missing\n\ndef show():\n    return f()\n")],
        [("mv/first.py", "def f():\n    return 'new'\n\ndef other():\n    return 'other'\n"),
         ("mv/third.py", "from .first import f\n\ndef show():\n    return f()\n")]),
}


@pytest.mark.parametrize("case", PENDING_CASES)
def test_a_save_undone_with_a_waiting_file_is_applied_with_it(project, case):
    launch = Launcher(project)
    files = {
        "mv/__init__.py": "",
        "mv/first.py": "def f():\n    return 'first'\n",
        "mv/second.py": "def g():\n    return 'g'\n",
        "mv/third.py": "from .first import f\n\ndef show():\n    return f()\n",
        "probe.py": "import mv.first, mv.second, mv.third\n\ndef names(m):\n"
                    "    return '+'.join(sorted(n for n in vars(m) if n[0] != '_' and callable(getattr(m, n))))\n\n"
                    "def report():\n    return ','.join((mv.third.show(), names(mv.first), names(mv.second)))\n",
    }
    broken, fixes = PENDING_CASES[case]
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, plain_report(project.folder.parent / "before", files))
        for name, text in broken:
            save(project.folder / name, text)
        seen = live.wait_line("Oops", seen, timeout=30)
        for name, text in fixes:
            save(project.folder / name, text)
            time.sleep(0.3)
        files.update(broken + fixes)
        wait_state(live, plain_report(project.folder.parent / "after", files), seen, timeout=30)
    finally:
        launch.stop_all()


def test_an_importer_saved_before_the_new_module_it_imports_is_reloaded_when_that_is_written(project):
    # The developer writes the import first and creates the module after it: the importer's
    # reload fails while the module is missing, and runs again once the module is written.
    launch = Launcher(project)
    files = {"pk/__init__.py": "", "pk/user.py": "def show():\n    return 'none'\n",
             "probe.py": "import pk.user\n\ndef report():\n    return pk.user.show()\n"}
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, "none")
        files["pk/user.py"] = "from pk import extra\nfrom pk.more import Y\n\ndef show():\n    return extra.X + Y\n"
        save(project.folder / "pk/user.py", files["pk/user.py"])
        seen = live.wait_line("Oops", seen, timeout=30)
        for name, text in [("pk/extra.py", "X = 'x'\n"), ("pk/more.py", "Y = 'y'\n")]:
            files[name] = text
            project.write(name, text)
            time.sleep(0.3)
        wait_state(live, plain_report(project.folder.parent / "after", files), seen, timeout=30)
    finally:
        launch.stop_all()


# Names a star import binds, seen from the importer: what is left of them after the source and
# the importer are saved together must be what a fresh run of both new texts binds.
STAR_REPORT = ("\ndef report():\n"
               "    return ','.join(sorted(n for n in globals() if not n.startswith('_') and n != 'report')) or '-'\n")
STAR_SRC = "def a():\n    return 1\n\ndef b():\n    return 2\n"


@pytest.mark.parametrize("saves", [
    # The source drops a name while the importer changes too (either one written first).
    [("star/src.py", "def a():\n    return 1\n"), ("probe.py", "from star.src import *\nX = 1\n" + STAR_REPORT)],
    [("probe.py", "from star.src import *\nX = 1\n" + STAR_REPORT), ("star/src.py", "def a():\n    return 1\n")],
    # The importer drops its star import while the source changes.
    [("star/src.py", "def a():\n    return 1\n\ndef c():\n    return 3\n"), ("probe.py", "X = 1\n" + STAR_REPORT)],
    [("probe.py", "X = 1\n" + STAR_REPORT), ("star/src.py", "def a():\n    return 1\n\ndef c():\n    return 3\n")],
    # The source narrows its exports by `__all__` as the importer changes.
    [("star/src.py", "__all__ = ['b']\n" + STAR_SRC), ("probe.py", "from star.src import *\nX = 1\n" + STAR_REPORT)],
], ids=["drop_then_importer", "importer_then_drop", "unstar_then_source", "source_then_unstar", "all_narrowed"])
def test_a_star_import_saved_with_its_source_binds_the_new_exports(project, saves):
    launch = Launcher(project)
    files = {"star/__init__.py": "", "star/src.py": STAR_SRC, "probe.py": "from star.src import *\n" + STAR_REPORT}
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, plain_report(project.folder.parent / "before", files))
        for name, text in saves:
            save(project.folder / name, text)
        files.update(saves)
        wait_state(live, plain_report(project.folder.parent / "after", files), seen + 1, timeout=30)
        for word in ("Traceback", "Error"):
            assert word not in live.output, live.output
    finally:
        launch.stop_all()


# Two modules that one change rewrites together (a branch checked out): `pair` of the second
# calls the first, and a thread of the program calls it without pause. The files of the change
# are applied as one: the thread never sees the new first module with the old second one (or the
# other way round), as no run of the program, old or new, does.
PAIR_FIRST = "def v():\n    return {!r}\n"
PAIR_SECOND = "import first\n\ndef pair():\n    return first.v(), {!r}\n"
PAIR_APP = """\
import threading, time
import second

def check():
    while True:
        got, own = second.pair()
        if got != own:
            print("MIXED", got, own, flush=True)
            time.sleep(0.05)

threading.Thread(target=check, daemon=True).start()
""" + report_loop("'+'.join(second.pair())", 0.01)


@pytest.mark.parametrize("how", ["rename", "in_place"])
def test_the_files_of_one_change_are_never_seen_half_applied(project, how):
    launch = Launcher(project)
    try:
        live = launch({"first.py": PAIR_FIRST.format("v0"), "second.py": PAIR_SECOND.format("v0"), "app.py": PAIR_APP})
        seen = wait_state(live, "v0+v0")
        for version in ("v1", "v2", "v3", "v4", "v5"):
            # The importer first, as a checkout may write it.
            save(project.folder / "second.py", PAIR_SECOND.format(version), how)
            save(project.folder / "first.py", PAIR_FIRST.format(version), how)
            seen = wait_state(live, f"{version}+{version}", seen, timeout=30)
        assert "MIXED" not in live.output and "Traceback" not in live.output, live.output
    finally:
        launch.stop_all()


def test_a_change_with_a_runtime_error_in_one_file_is_undone_whole_and_applied_with_its_fix(project):
    # The error of one file undoes the other file of the change too (the program never runs half
    # of it); the save that mends it applies both.
    launch = Launcher(project)
    try:
        live = launch({"first.py": PAIR_FIRST.format("v0"), "second.py": PAIR_SECOND.format("v0"), "app.py": PAIR_APP})
        seen = wait_state(live, "v0+v0")
        save(project.folder / "first.py", PAIR_FIRST.format("v1"))
        save(project.folder / "second.py", "BROKEN = missing\n" + PAIR_SECOND.format("v1"))
        seen = live.wait_line("Oops", seen, timeout=30)
        time.sleep(0.5)
        assert live.output.count("NameError") == 1 and "STATE v1+v0" not in live.output, live.output
        save(project.folder / "second.py", PAIR_SECOND.format("v1"))
        wait_state(live, "v1+v1", seen, timeout=30)
        assert "MIXED" not in live.output, live.output
    finally:
        launch.stop_all()
