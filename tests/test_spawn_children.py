"""Children of the multiprocessing spawn method run under an engine of their own: the main
script runs once in each as `__mp_main__`, the child is one level deeper, and its code reloads."""
from __future__ import annotations

import collections
import re
import time

import pytest

from conftest import PYTHON  # noqa: F401  (the interpreter the fixtures run)
from live import save

POOL_APP = """\
    import multiprocessing as mp, os, sys, time
    import work

    def say(*parts):
        # One write of the whole line: with unbuffered streams print writes each part on its own,
        # and the processes' parts would interleave on the shared pipe.
        os.write(1, (" ".join(str(p) for p in parts) + "\\n").encode())

    say("MAIN RUN", __name__, os.getpid())

    def level(_):
        import threading
        from tessaly.lib.environ import env
        from tessaly.vexil.core_access import core_accessor
        main = sys.modules["__main__"]
        watcher = core_accessor.is_ready() and (type(core_accessor.core.import_watcher).__name__ == "ImportWatcher"
                                                or any("import-watcher" in t.name for t in list(threading._active.values())))
        return (env.sub_process, main is sys.modules["__mp_main__"], main.__name__, core_accessor.is_ready(), watcher)

    def grandchild(queue):
        queue.put(level(0))

    def child(queue):
        inner = mp.get_context("spawn").Process(target=grandchild, args=(queue,))
        inner.start()
        inner.join()
        queue.put(level(0))

    if __name__ == "__main__":
        ctx = mp.get_context("spawn")
        queue = ctx.Queue()
        p = ctx.Process(target=child, args=(queue,))
        p.start()
        say("LEVELS", sorted([queue.get(), queue.get()]))
        p.join()
        with ctx.Pool(4) as pool:
            say("POOL", sorted(set(pool.map(level, range(8)))))
            say("BEFORE", sorted({r[0] for r in pool.map(work.task, range(16))}))
            say("EDIT NOW")
            while not os.path.exists("edited"):
                time.sleep(0.05)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                results = pool.map(work.task, range(32), chunksize=1)
                if {r[0] for r in results} == {"v2"} and len({r[1] for r in results}) == 4:
                    break
                time.sleep(0.2)
            say("AFTER", sorted({r[0] for r in results}), len({r[1] for r in results}))
    """


# The parent's main module as a script, and as a module of a package run with -m (the child
# finds it by its name and runs it once, with its package, as __mp_main__).
@pytest.mark.parametrize("main_file, target", [("app.py", ["app.py"]), ("pkg/app.py", ["-m", "pkg.app"])])
def test_spawned_pool_workers_run_their_own_engine_and_reload(project, main_file, target):
    project.write("work.py", """\
        import os, time
        def task(x):
            time.sleep(0.01)
            return ("v1", os.getpid())
        """)
    if main_file.startswith("pkg/"):
        project.write("pkg/__init__.py", "")
    project.write(main_file, POOL_APP)
    prog = project.start("run", *target)
    prog.wait_for("EDIT NOW", timeout=60)
    save(project.folder / "work.py", """\
        import os, time
        def task(x):
            time.sleep(0.01)
            return ("v2", os.getpid())
        """)
    (project.folder / "edited").write_text("")
    assert prog.wait(120) == 0, prog.stderr
    out = prog.stdout.splitlines()
    # Each process writes its lines whole, but a line of one may come between two of another.
    runs = collections.Counter(re.findall(r"MAIN RUN\s+(__\w+?__)", prog.stdout))
    assert runs["__main__"] == 1 and runs["__mp_main__"] == 6, out  # the child, the grandchild, 4 workers
    # Each child: one level deeper, __main__ is __mp_main__, its own Core, no import watcher.
    assert "LEVELS [(1, True, '__mp_main__', True, False), (2, True, '__mp_main__', True, False)]" in out
    assert "POOL [(1, True, '__mp_main__', True, False)]" in out
    assert "BEFORE ['v1']" in out
    assert "AFTER ['v2'] 4" in out
    assert "Traceback" not in prog.stderr, prog.stderr


CHILD_ERROR_MAIN = """\
    import multiprocessing as mp
    if __name__ == "__mp_main__":
        raise ValueError("only in the child")
    def nothing():
        pass
    if __name__ == "__main__":
        p = mp.get_context("spawn").Process(target=nothing)
        p.start()
        p.join()
        print("child ended with", p.exitcode)
    """
CHILD_ERROR_PACKAGE = """\
    import os
    if os.environ.get("CHILD_FAILS"):  # set by the parent before it starts the child
        raise ValueError("only in the child")
    """

CHILD_ERROR_PACKAGE_MAIN = """\
    import multiprocessing as mp, os
    def nothing():
        pass
    if __name__ == "__main__":
        os.environ["CHILD_FAILS"] = "1"
        p = mp.get_context("spawn").Process(target=nothing)
        p.start()
        p.join()
        print("child ended with", p.exitcode)
    """


# The main script, a main module run with -m, and the package of that module failing in the
# child only (the child imports it to find the module).
@pytest.mark.parametrize("files, target", [
    ({"app.py": CHILD_ERROR_MAIN}, ["app.py"]),
    ({"pkg/__init__.py": "", "pkg/app.py": CHILD_ERROR_MAIN}, ["-m", "pkg.app"]),
    ({"pkg/__init__.py": CHILD_ERROR_PACKAGE, "pkg/app.py": CHILD_ERROR_PACKAGE_MAIN},
     ["-m", "pkg.app"]),
], ids=["script", "module", "package"])
def test_a_users_error_in_the_main_module_of_a_child_is_the_users(project, files, target):
    for name, text in files.items():
        project.write(name, text)
    import subprocess
    plain = subprocess.run([PYTHON, *target], cwd=project.folder, capture_output=True, text=True, timeout=60)
    engine = project.run("run", *target)
    assert plain.stdout == engine.stdout == "child ended with 1\n", engine.stderr
    for res in (plain, engine):
        assert "ValueError: only in the child" in res.stderr
    assert "Critical" not in engine.stderr and "internal error" not in engine.stderr, engine.stderr


# Descriptors 97 to 99 are open in no child the tests start; 2 (the error stream) is.
@pytest.mark.parametrize("args", [[], ["5", "7"], ["x", "7", "main.py"], ["5", "y", "main.py"],
                                  ["99", "99", "main.py"], ["2", "98", "main.py"], ["97", "2", "-m", "main"]])
def test_spawn_process_with_bad_arguments_ends_with_a_message(project, args):
    project.write("main.py", "print('main ran')")
    res = project.run("spawn_process", *args)
    assert res.returncode == 1
    assert "Traceback" not in res.stderr and len(res.stderr.strip().splitlines()) == 1, res.stderr
    assert "internal error" not in res.stderr and "main ran" not in res.stdout


def test_children_of_a_package_run_with_m_run_no_main_as_under_python(project):
    """A package's __main__ is not run again in a spawned child (the standard bootstrap skips a
    main module named __main__); the child still has an engine of its own."""
    project.write("tool/__init__.py", "")
    project.write("tool/work.py", """\
        import sys
        def task(x):
            access = sys.modules.get("tessaly.vexil.core_access")
            return x * 2, bool(access and access.core_accessor.is_ready())
        """)
    project.write("tool/__main__.py", """\
        import multiprocessing as mp
        from tool import work
        print("MAIN RUN", __name__, flush=True)
        if __name__ == "__main__":
            with mp.get_context("spawn").Pool(2) as pool:
                print("RESULTS", [r[0] for r in pool.map(work.task, range(4))], flush=True)
                print("ENGINE IN CHILDREN", {r[1] for r in pool.map(work.task, range(4))}, flush=True)
        """)
    import subprocess
    plain = subprocess.run([PYTHON, "-m", "tool"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    engine = project.run("run", "-m", "tool")
    assert engine.returncode == plain.returncode == 0, engine.stderr
    lines = engine.stdout.splitlines()
    assert lines[:2] == plain.stdout.splitlines()[:2] == ["MAIN RUN __main__", "RESULTS [0, 2, 4, 6]"]
    assert plain.stdout.splitlines()[2] == "ENGINE IN CHILDREN {False}"
    assert lines[2] == "ENGINE IN CHILDREN {True}", engine.stdout


def test_a_child_finds_a_main_module_run_with_m_after_the_parent_changed_folder(project):
    """The child starts in the parent's present folder, from which the main module's package may
    not be found; the standard bootstrap gives it the parent's sys.path only later."""
    project.write("pkg/__init__.py", "")
    project.write("pkg/app.py", """\
        import multiprocessing as mp, os
        def where(_):
            return os.path.basename(os.getcwd()), __name__
        if __name__ == "__main__":
            os.chdir("elsewhere")
            with mp.get_context("spawn").Pool(2) as pool:
                print(sorted(set(pool.map(where, range(4)))), flush=True)
        """)
    (project.folder / "elsewhere").mkdir()
    import subprocess
    plain = subprocess.run([PYTHON, "-m", "pkg.app"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    engine = project.run("run", "-m", "pkg.app")
    assert plain.returncode == engine.returncode == 0, engine.stderr
    assert engine.stdout == plain.stdout == "[('elsewhere', '__mp_main__')]\n", engine.stderr
