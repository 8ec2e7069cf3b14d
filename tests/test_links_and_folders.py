"""Edits that reach a module by another road than a save of its own file: a module that is a
symbolic link, a package folder deleted and made again (a branch switch), a watched folder
deleted and made again, the project's folder (or one above it) moved away and back."""
from __future__ import annotations

import os
import shutil
import textwrap
import time

import pytest

from live import Launcher, Live, report_loop, requires_reload, save
from live import wait_state as state_line

pytestmark = requires_reload

# Reports `target.report()` whenever its result changes; `target` is the module named by TARGET.
APP = """
import importlib, os, sys, time
sys.path.insert(0, os.environ.get("EXTRA_PATH", "."))
target = importlib.import_module(os.environ.get("TARGET", "mod"))
if os.environ.get("MOVE_AWAY"):
    os.rename(*os.environ["MOVE_AWAY"].split(os.pathsep))
""" + report_loop("target.report()", 0.01)


def report(value) -> str:
    return f"def report():\n    return {value!r}\n"


@pytest.fixture
def start(project):
    launch = Launcher(project)

    def go(files: dict, env: dict | None = None):
        return launch({"app.py": APP, **files}, env)

    yield go
    launch.stop_all()


def wait_state(live, text, start=0, timeout=30):
    return state_line(live, text, start, timeout)


def link(link_path, target, how):
    """Points the symbolic link at `target`: by a new link renamed over it, or removed and made anew."""
    if how == "rename":
        tmp = link_path.with_name(link_path.name + ".tmp~")
        os.symlink(target, tmp)
        os.replace(tmp, link_path)
    else:
        link_path.unlink()
        os.symlink(target, link_path)


@pytest.mark.parametrize("how", ["in_place", "rename", "recreate"])
def test_edits_of_a_linked_modules_target_are_applied(start, project, how):
    real = project.write("impl/real_mod.py", report("one"))
    os.symlink(real, project.folder / "mod.py")
    live = start({})
    seen = wait_state(live, "one")
    save(real, report("two"), how)
    seen = wait_state(live, "two", seen)
    save(real, report("three"), how)
    seen = wait_state(live, "three", seen)
    assert "not loaded" not in live.output


@pytest.mark.parametrize("how", ["rename", "recreate"])
def test_a_linked_module_pointed_elsewhere_reloads_and_follows_its_new_target(start, project, how):
    first = project.write("impl/first.py", report("first"))
    second = project.write("impl/second.py", report("second"))
    os.symlink(first, project.folder / "mod.py")
    live = start({})
    seen = wait_state(live, "first")
    link(project.folder / "mod.py", second, how)
    seen = wait_state(live, "second", seen)
    save(second, report("second, edited"))
    wait_state(live, "second, edited", seen)


def make_package(folder, version):
    folder.mkdir(parents=True)
    (folder / "__init__.py").write_text("")
    (folder / "mod.py").write_text(report(f"version {version}"))


def switch_branch(package, version, how):
    """Deletes the package folder and makes it again at once: written in place, or made in a
    hidden staging folder (never watched) and moved in."""
    shutil.rmtree(package)
    if how == "written":
        make_package(package, version)
    else:
        staging = package.parent / ".staging" / package.name
        make_package(staging, version)
        os.rename(staging, package)


@pytest.mark.parametrize("how", ["written", "moved_in"])
def test_every_recreation_of_a_package_folder_is_applied(start, project, how):
    make_package(project.folder / "pkg", 0)
    live = start({}, env={"TARGET": "pkg.mod"})
    seen = wait_state(live, "version 0")
    for version in range(1, 11):
        switch_branch(project.folder / "pkg", version, how)
        seen = wait_state(live, f"version {version}", seen)


def recreate_folder(folder, files: dict):
    shutil.rmtree(folder)
    folder.mkdir()
    for name, text in files.items():
        (folder / name).write_text(textwrap.dedent(text))


def test_a_watched_folder_deleted_and_made_again_is_watched_again(start, project, tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "libmod.py").write_text(report("lib one"))
    live = start({}, env={"TARGET": "libmod", "EXTRA_PATH": str(lib), "TESSALYPATH": str(lib)})
    seen = wait_state(live, "lib one")
    for round_ in range(2):
        recreate_folder(lib, {"libmod.py": report(f"lib remade {round_}")})
        seen = wait_state(live, f"lib remade {round_}", seen)
        save(lib / "libmod.py", report(f"lib saved {round_}"))
        seen = wait_state(live, f"lib saved {round_}", seen)


def test_the_project_folder_deleted_and_made_again_is_watched_again(start, project):
    live = start({"mod.py": report("one")})
    seen = wait_state(live, "one")
    recreate_folder(project.folder, {"app.py": APP, "mod.py": report("remade")})
    seen = wait_state(live, "remade", seen)
    save(project.folder / "mod.py", report("saved"), "in_place")
    wait_state(live, "saved", seen)


# Where the program runs from, which script it runs, which folder is moved away and back
# (relative to the outer folder) and whether the program moves it itself as it starts, before
# the watching begins.
MOVES = {
    "the project folder": ("P", "app.py", "P", False),
    "a folder above it": ("P", "app.py", ".", False),
    "inside the watched folder": (".", "P/app.py", "P", False),
    "before the watching begins": ("P", "app.py", "P", True),
}


def told_of_move(line: str) -> bool:
    return "was moved to" in line or "is no longer in its place" in line


@pytest.mark.parametrize("moved", list(MOVES))
def test_a_moved_folder_deletes_nothing_and_its_edits_apply_once_it_is_back(tmp_path, moved):
    outer = tmp_path / "outer" / "in"
    project = outer / "P"
    project.mkdir(parents=True)
    (project / "app.py").write_text(APP)
    (project / "mod.py").write_text(report("one"))
    cwd, script, folder, at_start = MOVES[moved]
    folder = (outer / folder).resolve()
    away = folder.with_name(folder.name + "-moved")
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), **({"MOVE_AWAY": f"{folder}{os.pathsep}{away}"} if at_start else {})}
    live = Live(outer / cwd, ["run", script], env)
    try:
        seen = wait_state(live, "one")
        if not at_start:
            save(project / "mod.py", report("watched"))
            seen = wait_state(live, "watched", seen)
            os.rename(folder, away)
        moved_mod = away / project.relative_to(folder) / "mod.py"
        save(moved_mod, report("edited away"))
        told = live.wait_line(told_of_move, seen)
        os.rename(away, folder)
        back = live.wait_line(lambda line: "is back in its place" in line, told)
        seen = wait_state(live, "edited away", back)
        save(project / "mod.py", report("edited back"))
        wait_state(live, "edited back", seen)
        assert '" deleted' not in live.output and "not loaded" not in live.output, live.output
        assert sum(map(told_of_move, live.lines)) == 1, live.output
    finally:
        live.stop()


# A folder renamed away (`mv P Q`) and a new one made at its path at once, before any edit: the
# program's modules keep their paths, which now lie in the new folder, as a fresh import by those
# paths would find them; the renamed copy holds files no module was loaded from. The moved folder
# is the project folder itself (watched as a whole) or a package inside it; the new one is a copy
# of the old, or holds another text, which the program takes without a save.
@pytest.mark.parametrize("made", ["copied", "other text"])
@pytest.mark.parametrize("moved", ["the project folder", "a package folder"])
def test_a_folder_renamed_and_made_again_at_once_is_followed_at_its_path(tmp_path, moved, made):
    project = tmp_path / "P"
    package = moved == "a package folder"
    folder = project / "pkg" if package else project
    folder.mkdir(parents=True)
    if package:
        (folder / "__init__.py").write_text("")
    (project / "app.py").write_text(APP)
    (folder / "mod.py").write_text(report("one"))
    home = tmp_path / "home"
    home.mkdir()
    live = Live(project, ["run", "app.py"], {"HOME": str(home), "TARGET": "pkg.mod" if package else "mod"})
    try:
        seen = wait_state(live, "one")
        # A reload first: the watching is in place before the rename.
        save(folder / "mod.py", report("watched"))
        seen = wait_state(live, "watched", seen)
        away = folder.with_name(folder.name + "-old")
        os.rename(folder, away)
        if made == "copied":
            shutil.copytree(away, folder)
        else:
            folder.mkdir()
            for name in os.listdir(away):
                if name.endswith(".py"):
                    (folder / name).write_text((away / name).read_text())
            (folder / "mod.py").write_text(report("made again"))
            seen = wait_state(live, "made again", seen)
        save(folder / "mod.py", report("edited at its path"))
        seen = wait_state(live, "edited at its path", seen)
        save(away / "mod.py", report("edited in the old copy"))
        time.sleep(1.0)
        save(folder / "mod.py", report("edited again"))
        wait_state(live, "edited again", seen)
        assert "edited in the old copy" not in live.output and '" deleted' not in live.output, live.output
        # Told that the modules' edits wait for the folder's return, the user hears they do not.
        if package:
            live.wait_line(lambda line: "stands where the moved one was" in line)
    finally:
        live.stop()
