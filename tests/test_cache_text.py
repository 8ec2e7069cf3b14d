"""A module's code taken from its code-cache entry without reading its file: an entry keeps the
signature the file had when the text its code was made from was read (the text itself kept beside
it), and a later start takes the code unread while the file still has that signature. Whatever
changes the file (a save in place, a rename over it, a delete and a new file, its times put back
as copying tools do) makes the start run the new text; a save after such an import reloads the
module from the text it was imported from, which the file no longer holds."""
from __future__ import annotations

import json
import os
import time
from pathlib import Path

import pytest

# A file's signature vouches for its text only once the file has gone unwritten for this long.
SETTLED = 2.2

MODULES = ("pkg/alpha.py", "pkg/beta.py")

# The values of the modules, then for each module's code entry: whether the text kept beside it is
# the file's (None: none is kept), and whether it holds a signature.
REPORT = """\
import builtins, json
from pathlib import Path
import pkg.alpha, pkg.beta
core = builtins.__qz__.__qz_core__
registry = core.module_registry
entries = {}
for name in ("pkg/alpha.py", "pkg/beta.py"):
    path = Path(name).absolute()
    entry = registry.run_cache.load(path)
    kept = None if entry is None else registry.run_cache.kept_text(path, entry.source_hash)
    text = None if kept is None else kept == path.read_text()
    entries[name] = None if entry is None else [text, entry.file_signature is not None]
cached = sorted(m.fullname for m in registry.modules.values() if m.fullname.startswith("pkg.") and m.tree is None)
print(json.dumps({"values": [pkg.alpha.VALUE, pkg.beta.VALUE], "entries": entries, "cached": cached}))
"""


def module_text(value: int) -> str:
    return f"VALUE = {value}\n\n\ndef twice():\n    return VALUE * 2\n"


@pytest.fixture
def package(project):
    project.write("pkg/__init__.py", "")
    for i, name in enumerate(MODULES):
        project.write(name, module_text(i + 1))
    project.write("app.py", REPORT)
    return project


def settle():
    time.sleep(SETTLED)


def report(project) -> dict:
    res = project.run("run", "app.py")
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.splitlines()[-1])


def in_place(path: Path, text: str) -> None:
    path.write_text(text)


def times_put_back(path: Path, text: str) -> None:
    before = path.stat()
    path.write_text(text)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def renamed_over(path: Path, text: str) -> None:
    before = path.stat()
    other = path.with_name(path.name + ".new")
    other.write_text(text)
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(other, path)


def made_anew(path: Path, text: str) -> None:
    before = path.stat()
    path.unlink()
    path.write_text(text)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


# Every edit keeps the file's size: only its signature's times and identity tell the change.
@pytest.mark.parametrize("change", [in_place, times_put_back, renamed_over, made_anew])
def test_a_file_changed_after_its_entry_was_written_runs_its_new_text(package, change):
    settle()
    first = report(package)
    assert first["values"] == [1, 2] and first["cached"] == []
    assert first["entries"] == {name: [True, True] for name in MODULES}
    second = report(package)
    assert second["values"] == [1, 2] and second["cached"] == ["pkg.alpha", "pkg.beta"]

    change(package.folder / "pkg" / "alpha.py", module_text(7))
    changed = report(package)
    assert changed["values"] == [7, 2]
    assert changed["cached"] == ["pkg.beta"]
    # The file was written just now: its signature cannot vouch for a text yet, and the new entry
    # holds none (the text kept for the old entry has another digest).
    assert changed["entries"] == {"pkg/alpha.py": [None, False], "pkg/beta.py": [True, True]}
    settle()
    later = report(package)
    assert later["values"] == [7, 2] and later["cached"] == ["pkg.alpha", "pkg.beta"]
    assert later["entries"] == {name: [True, True] for name in MODULES}


def test_an_entry_of_a_file_written_just_before_the_start_takes_its_signature_once_it_settles(package):
    # Written at once by the fixture: the first start's entries cannot take the files'
    # signatures; a start after the files settled gives them theirs, from its reading of the text.
    first = report(package)
    assert first["values"] == [1, 2]
    assert first["entries"] == {name: [None, False] for name in MODULES}
    settle()
    second = report(package)
    assert second["cached"] == ["pkg.alpha", "pkg.beta"]
    assert second["entries"] == {name: [True, True] for name in MODULES}


def test_a_save_after_an_import_from_the_entry_text_is_reloaded(package):
    package.write("app.py", """\
        import sys, time
        import pkg.alpha
        print("value", pkg.alpha.VALUE, pkg.alpha.twice(), flush=True)
        seen = pkg.alpha.VALUE
        for _ in range(600 if "watch" in sys.argv else 0):
            time.sleep(0.05)
            if pkg.alpha.twice() != seen * 2:
                print("value", pkg.alpha.VALUE, pkg.alpha.twice(), flush=True)
                break
    """)
    settle()
    assert package.run("run", "app.py").returncode == 0  # writes the entries
    prog = package.start("run", "app.py", "watch")
    prog.wait_for("value 1 2")
    prog.edit("pkg/alpha.py", module_text(4))
    prog.wait_for("value 4 8", timeout=30)
    assert prog.wait() == 0


# Imports the module unread, changes its file at once (before anything made its model), then makes
# the model: it must be the model of the text the module runs, which the file no longer holds.
CHANGED_UNDER = """\
import builtins, json
from pathlib import Path
import pkg.alpha
path = Path("pkg/alpha.py").absolute()
ran = path.read_text()
path.write_text(ran.replace("VALUE = 1", "VALUE = 5"))
registry = builtins.__qz__.__qz_core__.module_registry
module = registry.modules[path]
unread = module.source_text is None
registry.dependencies(registry.get_module_symbol_by_name("pkg.alpha").trace)
print(json.dumps([unread, module.source_text == ran, pkg.alpha.VALUE]))
"""


def test_a_module_imported_unread_keeps_the_text_it_runs_when_its_file_changes(package):
    settle()
    report(package)  # writes the entries
    package.write("changed.py", CHANGED_UNDER)
    res = package.run("run", "changed.py")
    assert res.returncode == 0, res.stderr
    assert json.loads(res.stdout.splitlines()[-1]) == [True, True, 1]


def test_a_module_with_option_comments_runs_its_changed_text_after_a_start_from_its_entry(package):
    # Its model is made at once (from the model cache, for the text read), so the start reads its
    # text, and takes the entry's code only while that text is the entry's.
    alpha = package.folder / "pkg" / "alpha.py"
    package.write("pkg/alpha.py", "LIMIT = 3  # tessaly: no_reload\n" + module_text(1))
    settle()
    assert report(package)["values"] == [1, 2]
    assert report(package)["cached"] == ["pkg.alpha", "pkg.beta"]
    in_place(alpha, alpha.read_text().replace("VALUE = 1", "VALUE = 6"))
    assert report(package)["values"] == [6, 2]
