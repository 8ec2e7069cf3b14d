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
        from tessaly.lib.environ import env
        from tessaly.vexil.core_access import core_accessor
        main = sys.modules["__main__"]
        return (env.sub_process, main is sys.modules["__mp_main__"], main.__name__, core_accessor.is_ready())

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


def test_spawned_pool_workers_run_their_own_engine_and_reload(project):
    project.write("work.py", """\
        import os, time
        def task(x):
            time.sleep(0.01)
            return ("v1", os.getpid())
        """)
    project.write("app.py", POOL_APP)
    prog = project.start("run", "app.py")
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
    assert "LEVELS [(1, True, '__mp_main__', True), (2, True, '__mp_main__', True)]" in out
    assert "POOL [(1, True, '__mp_main__', True)]" in out
    assert "BEFORE ['v1']" in out
    assert "AFTER ['v2'] 4" in out
    assert "Traceback" not in prog.stderr, prog.stderr


def test_a_users_error_in_the_main_script_of_a_child_is_the_users(project):
    project.write("app.py", """\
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
        """)
    import subprocess
    plain = subprocess.run([PYTHON, "app.py"], cwd=project.folder, capture_output=True, text=True, timeout=60)
    engine = project.run("run", "app.py")
    assert plain.stdout == engine.stdout == "child ended with 1\n", engine.stderr
    for res in (plain, engine):
        assert "ValueError: only in the child" in res.stderr
    assert "Critical" not in engine.stderr and "internal error" not in engine.stderr, engine.stderr


@pytest.mark.parametrize("args", [[], ["5", "7"], ["x", "7", "main.py"], ["5", "y", "main.py"]])
def test_spawn_process_with_bad_arguments_ends_with_a_message(project, args):
    res = project.run("spawn_process", *args)
    assert res.returncode == 1
    assert "Traceback" not in res.stderr and len(res.stderr.strip().splitlines()) == 1, res.stderr
