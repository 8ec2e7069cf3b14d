"""Edits saved while multiprocessing children run functions of the main file: the parent applies
every save to its own main module, whatever the start method, and a spawned child (an engine of
its own) reloads its own copy while a forked one keeps the code it was forked with."""
from __future__ import annotations

import ast

import pytest

from live import save

# The workers run `work` of the main file while the parent calls `tick` of the same file. A
# spawned worker runs the main file as `__mp_main__` under its engine, and keeps the analysis
# of it as that module: the parent's reloads of its `__main__` must not take that one for its own.
APP = """\
    import multiprocessing as mp, os, sys, time

    def tick():
        return "v1"

    def say(*parts):
        # One write per line: the children write to the same pipe.
        os.write(1, (" ".join(str(p) for p in parts) + "\\n").encode())

    def work(n):
        open(f"working-{n}", "w").close()
        seen = [tick()]
        deadline = time.monotonic() + 60
        while seen[-1] != "v3" and not os.path.exists("done") and time.monotonic() < deadline:
            if tick() != seen[-1]:
                seen.append(tick())
            time.sleep(0.02)
        return seen

    if __name__ == "__main__":
        ctx = mp.get_context(sys.argv[1])
        with ctx.Pool(2) as pool:
            result = pool.map_async(work, range(2))
            while not all(os.path.exists(f"working-{n}") for n in range(2)):
                time.sleep(0.02)
            say("EDIT NOW")
            shown = None
            deadline = time.monotonic() + 90
            while shown != "v3" and time.monotonic() < deadline:
                if tick() != shown:
                    shown = tick()
                    say("PARENT", shown)
                time.sleep(0.02)
            say("CHILDREN", result.get(90))
    """


def version(text: str) -> str:
    return APP.replace('return "v1"', f'return "{text}"')


@pytest.mark.parametrize("method, main_file, target, child_reloads", [
    ("spawn", "app.py", ["app.py"], True),
    ("spawn", "pkg/app.py", ["-m", "pkg.app"], True),
    ("fork", "app.py", ["app.py"], False),
    ("forkserver", "app.py", ["app.py"], False),
])
def test_the_parent_applies_every_save_of_the_main_file_while_workers_run(project, method, main_file, target,
                                                                          child_reloads):
    if main_file.startswith("pkg/"):
        project.write("pkg/__init__.py", "")
    path = project.write(main_file, APP)
    prog = project.start("run", *target, method)
    prog.wait_for("EDIT NOW", timeout=60)
    assert "PARENT v1" in prog.wait_for("PARENT v1")
    # The second save is the one the fault lost as well: the first reload's model decides it.
    for text in ("v2", "v3"):
        save(path, version(text))
        prog.wait_for(f"PARENT {text}", timeout=30)
    if not child_reloads:
        (project.folder / "done").write_text("")
    assert prog.wait(120) == 0, prog.stderr
    line = next(line for line in prog.stdout.splitlines() if line.startswith("CHILDREN "))
    children = ast.literal_eval(line[len("CHILDREN "):])
    assert len(children) == 2
    for seen in children:
        # A forked worker has the code of the parent at the fork; a spawned one reloads its own copy.
        assert seen[0] == "v1"
        assert seen[-1] == ("v3" if child_reloads else "v1"), children
    assert "Traceback" not in prog.stderr, prog.stderr
