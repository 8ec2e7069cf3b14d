"""The on-disk analysis cache across runs of a program: a second start of an unchanged package
takes source models and code from the cache, a changed file is analysed anew, and a cache file
that this engine did not write for this user is never unpickled or executed, only replaced."""
from __future__ import annotations

import json
import os
import pickle
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON, engine_env

MODULES = 200

# Reports, per module of the package, whether its model came from the cache and whether its code
# did (a module whose model and code are cached is never parsed: it has no tree).
REPORT = """\
import builtins, json, sys
import bigpkg
core = builtins.__qz__.__qz_core__
mods = [m for m in core.module_registry.modules.values() if m.fullname.startswith("bigpkg")]
print(json.dumps({
    "count": len(mods),
    "models": sorted(m.fullname for m in mods if m.source_module.from_cache),
    "codes": sorted(m.fullname for m in mods if m.tree is None),
    "total": bigpkg.total(),
}))
"""


def module_text(i: int) -> str:
    return f"from . import m{i - 1}\n\ndef value():\n    return {i} + m{i - 1}.value()\n" if i else \
        "def value():\n    return 0\n"


@pytest.fixture
def big(project):
    init = "".join(f"from . import m{i}\n" for i in range(MODULES))
    project.write("bigpkg/__init__.py", init + f"\ndef total():\n    return m{MODULES - 1}.value()\n")
    for i in range(MODULES):
        project.write(f"bigpkg/m{i}.py", module_text(i))
    project.write("app.py", REPORT)
    return project


def run_report(project):
    res = project.run("run", "app.py", env={"HOME": str(project.home)})
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.splitlines()[-1])


def everything():
    return sorted(["bigpkg"] + [f"bigpkg.m{i}" for i in range(MODULES)])


def cache_files(project, name: str) -> list[Path]:
    base = project.home / ".tessaly" / "cache"
    return sorted(p for p in base.glob(f"*/{name}/*.pkl"))


def test_second_start_reads_models_and_code_from_the_cache(big):
    first = run_report(big)
    assert first["count"] == MODULES + 1 and first["models"] == [] and first["codes"] == []
    second = run_report(big)
    assert second["models"] == everything() and second["codes"] == everything()
    assert second["total"] == first["total"] == sum(range(MODULES))


def test_a_changed_file_is_analysed_anew(big):
    run_report(big)
    big.write("bigpkg/m7.py", "from . import m6\n\ndef value():\n    return 1000 + m6.value()\n")
    second = run_report(big)
    assert "bigpkg.m7" not in second["models"] and "bigpkg.m7" not in second["codes"]
    assert len(second["models"]) == MODULES  # every other module, and the package
    assert second["total"] == sum(range(MODULES)) - 7 + 1000
    # The new entry was written: the next start takes m7 from the cache too.
    assert run_report(big)["models"] == everything()


def test_a_cache_of_an_earlier_layout_is_dropped_whole(big):
    run_report(big)
    infos = list((big.home / ".tessaly" / "cache").glob("*/*/info.json"))
    assert infos
    for info in infos:
        data = json.loads(info.read_text())
        assert isinstance(data["format"], int) and data["format"] > 2
        info.write_text(json.dumps({**data, "format": data["format"] - 1}))
    second = run_report(big)
    assert second["models"] == [] and second["codes"] == []
    assert second["total"] == sum(range(MODULES))
    assert run_report(big)["models"] == everything()


def test_cache_is_private_to_the_user(big):
    cache = big.home / ".tessaly" / "cache"
    cache.mkdir(parents=True)
    os.chmod(cache, 0o777)
    run_report(big)
    for folder in [cache, *[p for p in cache.rglob("*") if p.is_dir()]]:
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, folder
    files = [p for p in cache.rglob("*") if p.is_file()]
    assert files and all(stat.S_IMODE(p.stat().st_mode) == 0o600 for p in files)
    key = big.home / ".tessaly" / "keys" / "cache.key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600 and len(key.read_bytes()) == 32


def hand_over_to_another_user(path: Path) -> None:
    os.chown(path, 65534, 65534)


# How a cache that others could have written is met: each is never read, and the program runs.
#   folder link  - the cache folder is a symbolic link to a folder elsewhere: nothing is written there
#   foreign owner - the cache folder belongs to another user: nothing is written in it
#   open entries - entries readable and writable by others: not read, rewritten private
#   linked entries - each entry a symbolic link to a copy elsewhere: not followed, rewritten
UNSAFE_CACHES = ["folder link", "foreign owner", "open entries", "linked entries"]


@pytest.mark.parametrize("how", UNSAFE_CACHES)
def test_a_cache_others_could_have_written_is_not_read(big, tmp_path, how):
    if how == "foreign owner" and os.geteuid() != 0:
        pytest.skip("handing a folder to another user needs root")
    cache = big.home / ".tessaly" / "cache"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    if how == "folder link":
        cache.parent.mkdir(mode=0o700)
        cache.symlink_to(elsewhere, target_is_directory=True)
    elif how == "foreign owner":
        cache.mkdir(parents=True, mode=0o700)
        hand_over_to_another_user(cache)
    else:
        run_report(big)
        for path in cache_files(big, "sources") + cache_files(big, "run"):
            if how == "open entries":
                os.chmod(path, 0o666)
            else:
                copy = elsewhere / f"{path.parent.name}-{path.name}"
                shutil.copyfile(path, copy)
                path.unlink()
                path.symlink_to(copy)
    report = run_report(big)
    assert report["total"] == sum(range(MODULES))
    assert report["models"] == [] and report["codes"] == []
    if how in ("folder link", "foreign owner"):
        assert not list(elsewhere.rglob("*.pkl")) and not list(cache.rglob("*.pkl"))
        return
    entries = cache_files(big, "sources") + cache_files(big, "run")
    assert entries and all(not p.is_symlink() and stat.S_IMODE(p.stat().st_mode) == 0o600 for p in entries)
    assert run_report(big)["models"] == everything()


class Payload:
    """A pickle that runs a command when it is unpickled."""

    def __init__(self, marker: Path):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def corrupt(path: Path, how: str, marker: Path) -> None:
    data = path.read_bytes()
    if how == "truncated":
        path.write_bytes(data[: len(data) // 2])
    elif how == "flipped":
        path.write_bytes(data[:-10] + bytes(b ^ 0xFF for b in data[-10:]))
    elif how == "plain pickle":
        path.write_bytes(pickle.dumps(Payload(marker)))
    elif how == "foreign seal":
        # The engine's layout, sealed with a key that is not this user's.
        path.write_bytes(data[:11] + os.urandom(32) + pickle.dumps(Payload(marker)))
    os.chmod(path, 0o600)


@pytest.mark.parametrize("how", ["truncated", "flipped", "plain pickle", "foreign seal"])
def test_a_cache_file_not_written_by_this_engine_is_ignored_and_rewritten(big, tmp_path, how):
    run_report(big)
    marker = tmp_path / "payload-ran"
    for cache in ("sources", "run"):
        files = cache_files(big, cache)
        assert len(files) == MODULES + 2  # the package, its modules and the program
        for path in files:
            corrupt(path, how, marker)
    second = run_report(big)
    assert not marker.exists()
    assert second["total"] == sum(range(MODULES))
    assert second["models"] == [] and second["codes"] == []
    # Rewritten as good entries: the next start reads every one of them.
    third = run_report(big)
    assert third["models"] == everything() and third["codes"] == everything()


def test_cache_off_writes_nothing(big):
    res = big.run("run", "app.py", env={"HOME": str(big.home), "QZ_CACHE": "0"})
    assert res.returncode == 0, res.stderr
    assert not (big.home / ".tessaly" / "cache").exists() or not list((big.home / ".tessaly" / "cache").rglob("*.pkl"))


def test_unpickler_builds_only_engine_classes_and_plain_data(python, tmp_path):
    res = python(f"""
        import os, pickle, collections, pathlib
        from tessaly.vexil import cache_seal
        class Payload:
            def __reduce__(self):
                return (os.system, ("touch {tmp_path}/ran",))
        for bad in (Payload(), pickle.Pickler, collections.Counter(a=1)):
            try:
                cache_seal.restricted_loads(pickle.dumps(bad))
                print("built", type(bad).__name__)
            except pickle.UnpicklingError as e:
                print("refused")
        plain = {{"a": [1, 2.5, (3, b"x")], "s": {{1}}, "p": pathlib.Path("/x"),
                  "d": collections.defaultdict(set)}}
        print(cache_seal.restricted_loads(pickle.dumps(plain)) == plain)
        from tessaly.fast.source_analysis.symbol_trace import SymbolKey
        print(cache_seal.restricted_loads(pickle.dumps(SymbolKey("k"))) == SymbolKey("k"))
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["refused", "refused", "refused", "True", "True"]
    assert not (tmp_path / "ran").exists()


def test_programs_started_at_once_share_a_new_cache(project):
    # Each first start resets the cache folder that the others are already writing into: none of
    # them may fail for it.
    project.write("pkg/__init__.py", "".join(f"from . import m{i}\n" for i in range(20)))
    for i in range(20):
        project.write(f"pkg/m{i}.py", f"VALUE = {i}\n")
    project.write("app.py", "import pkg\nprint(sum(getattr(pkg, f'm{i}').VALUE for i in range(20)))\n")
    for attempt in range(3):
        shutil.rmtree(project.home / ".tessaly", ignore_errors=True)
        runs = [subprocess.Popen([PYTHON, "-m", "tessaly", "run", "app.py"], cwd=project.folder,
                                 env=engine_env(project._env(None)), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(8)]
        for run in runs:
            out, err = run.communicate(timeout=60)
            assert (run.returncode, out) == (0, "190\n"), err


def test_cache_info_as_this_engine_wrote_it_is_read_without_the_json_parser(project):
    # The first start writes the cache's info files; a later start recognises them as written
    # and loads no JSON parser into the program's process for them.
    project.write("app.py", "import sys\nprint('json' in sys.modules)\n")
    first = project.run("run", "app.py", env={"HOME": str(project.home)})
    second = project.run("run", "app.py", env={"HOME": str(project.home)})
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    assert list((project.home / ".tessaly" / "cache").glob("*/*/info.json"))
    assert second.stdout.split() == ["False"]


def test_seals_are_the_keyed_blake2b_of_the_users_key(python, tmp_path):
    # The seal is the standard keyed BLAKE2b (32 bytes) of the magic, the context and the
    # contents, whatever their size: a later process, or any BLAKE2b, checks it the same way.
    # The sizes put the message's end on each side of a 128-byte block's end (the block that
    # ends the message is compressed as the last one, whole or not), for contexts of two lengths.
    res = python(f"""
        import hashlib, pathlib
        from tessaly.vexil import cache_seal
        folder = pathlib.Path({str(tmp_path)!r}) / "home" / ".tessaly" / "cache" / "t"
        cache_seal.private_folders(folder.parent.parent, folder)
        magic = b"TSLY-CACHE\\x02"
        for name in ("ctx", "run/0123456789abcdef"):
            head = len(magic) + len(name) + 1
            sizes = {{1000, 400_000, 0}} | {{128 * k - head + d for k in (1, 2, 3) for d in (-1, 0, 1)}}
            for size in sorted(sizes):
                contents = bytes(range(256)) * (size // 256) + bytes(size % 256)
                cache_seal.write_sealed(str(folder / "entry"), name, contents)
                key = (folder.parent.parent / "keys" / "cache.key").read_bytes()
                data = (folder / "entry").read_bytes()
                mac = hashlib.blake2b(magic + name.encode() + b"\\0" + contents, key=key, digest_size=32).digest()
                read = cache_seal.read_sealed(str(folder / "entry"), name)
                if len(key) != 32 or data != magic + mac + contents or read != contents:
                    print("differs", name, size)
        print("done")
    """, env={"HOME": str(tmp_path / "home")})
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["done"]


def test_entry_sealed_by_any_blake2b_verifies_and_the_start_loads_no_openssl(python, tmp_path):
    # An entry written before (the format is the magic, the keyed BLAKE2b of magic, context, a
    # zero byte and contents, then the contents) still verifies; a changed byte is refused. The
    # digests come from the interpreter's built-in modules: no OpenSSL binding is loaded.
    res = python(f"""
        import pathlib, sys
        from tessaly.vexil import cache_seal
        from tessaly.vexil.utils import hashing
        folder = pathlib.Path({str(tmp_path)!r}) / "home" / ".tessaly" / "cache" / "t"
        cache_seal.private_folders(folder.parent.parent, folder)
        cache_seal.write_sealed(str(folder / "made"), "ctx", b"x")  # makes the user's key
        key = (folder.parent.parent / "keys" / "cache.key").read_bytes()
        print(hashing.md5_hex("caf\u00e9 " * 100), "_hashlib" in sys.modules)
        import hashlib
        contents = bytes(range(256)) * 40
        magic = b"TSLY-CACHE\\x02"
        mac = hashlib.blake2b(magic + b"ctx\\0" + contents, key=key, digest_size=32).digest()
        (folder / "old").write_bytes(magic + mac + contents)
        (folder / "old").chmod(0o600)
        print(cache_seal.read_sealed(str(folder / "old"), "ctx") == contents)
        (folder / "bad").write_bytes(magic + mac + contents[:-1] + b"?")
        (folder / "bad").chmod(0o600)
        try:
            print(cache_seal.read_sealed(str(folder / "bad"), "ctx"))
        except ValueError:
            print("refused")
        print(hashlib.md5(("caf\u00e9 " * 100).encode()).hexdigest())
    """, env={"HOME": str(tmp_path / "home")})
    assert res.returncode == 0, res.stderr
    digest, openssl, old, bad, expected = res.stdout.split()
    assert (digest, openssl, old, bad) == (expected, "False", "True", "refused")


def test_code_entries_are_one_marshalled_record_and_only_of_their_own_class(python, tmp_path):
    # Compiled code is kept as one marshalled record (class, digest, state without the path) and
    # read back for the path it is loaded for. A sealed record that names any other class (one
    # that is no entry of plain data, or no engine class at all) is refused, never built.
    res = python(f"""
        import marshal, pathlib
        from tessaly.vexil import cache_seal
        from tessaly.vexil.source_analysis import source_symbols as ss
        source = pathlib.Path({str(tmp_path)!r}) / "mod.py"
        source.write_text("VALUE = 6 * 7\\n")
        cache = ss.CachedCodeCache(root={str(tmp_path)!r}, name="run")
        cache.save(ss.CachedCode.from_code(path=source, code=compile(source.read_text(), str(source), "exec")))
        (entry_file,) = pathlib.Path(cache.folder).glob("*.pkl")
        key = entry_file.stem
        contents = cache_seal.read_sealed(str(entry_file), "run:" + key)
        print(contents[:1], marshal.loads(contents[1:])[:2])
        loaded = cache.load(source)
        namespace = {{}}
        exec(loaded.code(), namespace)
        print(loaded.path == source, loaded.from_cache, namespace["VALUE"])
        digest = marshal.loads(contents[1:])[2]
        for module, name in (("os", "system"), ("tessaly.vexil.source_analysis.source_symbols", "SourceModule"),
                             ("builtins", "dict")):
            record = b"M" + marshal.dumps((module, name, digest, {{"code_bytes": b""}}))
            cache_seal.write_sealed(str(entry_file), "run:" + key, record)
            print(name, cache.load(source))
    """, env={"HOME": str(tmp_path / "home")})
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "b'M' ('tessaly.vexil.source_analysis.source_symbols', 'CachedCode')",
        "True True 42",
        "system None", "SourceModule None", "dict None",
    ]


def test_an_entry_class_that_restores_its_state_itself_is_restored_through_it(python, tmp_path):
    # CacheEntry's own restore of an entry's state is taken without a call through the class; an
    # entry class that has another one (its own, or a replaced one of its base) gets that one
    # called with the state read, and the entry is loaded as ever.
    res = python(f"""
        import pathlib
        from tessaly.vexil import cache
        from tessaly.vexil.source_analysis import source_symbols as ss
        source = pathlib.Path({str(tmp_path)!r}) / "mod.py"
        source.write_text("VALUE = 1\\n")
        code_cache = ss.CachedCodeCache(root={str(tmp_path)!r}, name="run")
        code_cache.save(ss.CachedCode.from_code(path=source, code=compile("VALUE = 1\\n", str(source), "exec")))
        seen = []
        own_restore = cache.CacheEntry.__setstate__
        def restore(self, state):
            seen.append(sorted(state))
            own_restore(self, state)
        for cls in (ss.CachedCode, cache.CacheEntry):
            original = cls.__dict__.get("__setstate__")
            cls.__setstate__ = restore
            loaded = code_cache.load(source)
            print(seen, loaded.from_cache, loaded.path == source)
            seen.clear()
            if original is None:
                del cls.__setstate__
            else:
                cls.__setstate__ = original
        loaded = code_cache.load(source)
        print(seen, loaded.from_cache, loaded.path == source)
    """, env={"HOME": str(tmp_path / "home")})
    assert res.returncode == 0, res.stderr
    fields = "['cache_key', 'code_bytes', 'deferrable', 'file_signature', 'from_cache', 'path', 'source_hash']"
    assert res.stdout.splitlines() == [f"[{fields}] True True", f"[{fields}] True True", "[] True True"]


HOLDS = """\
import builtins, json, pathlib
import mod
cache = builtins.__qz__.__qz_core__.module_registry.source_cache
path = pathlib.Path("mod.py").absolute()
text = path.read_text()
print(json.dumps([cache.holds(path, text, name="mod"), cache.holds(path, text + "# changed\\n", name="mod"),
                  cache.holds(path, text, name="other"), cache.holds(pathlib.Path("other.py").absolute(), "")]))
"""


def test_the_cache_tells_whether_it_holds_the_model_of_a_text(project):
    # What the exit asks before it makes a waiting model full: only an entry made from that very
    # text counts, and an entry this engine did not write counts as none.
    project.write("mod.py", "def f():\n    return 1\n")
    project.write("app.py", HOLDS)

    def holds():
        res = project.run("run", "app.py", env={"HOME": str(project.home)})
        assert res.returncode == 0, res.stderr
        return json.loads(res.stdout.splitlines()[-1])

    assert holds() == [False, False, False, False]  # nothing saved before the first exit
    assert holds() == [True, False, False, False]  # the model of mod.py as the module "mod" only
    for entry in cache_files(project, "sources"):
        entry.write_bytes(entry.read_bytes()[:-1] + b"?")
    assert holds() == [False, False, False, False]


def test_load_and_holds_take_their_arguments_by_position_or_by_name(python, tmp_path):
    # The loader asks by name (text=, digest=, into=); a text, or the digest given for it, other
    # than the entry's is a stale entry; a call that does not fit the parameters fails as a call.
    res = python(f"""
        import pathlib
        from tessaly.vexil.source_analysis import source_symbols as ss
        from tessaly.vexil.utils.hashing import md5_hex
        source = pathlib.Path({str(tmp_path)!r}) / "mod.py"
        text = "VALUE = 1\\n"
        source.write_text(text)
        cache = ss.CachedCodeCache(root={str(tmp_path)!r}, name="run")
        cache.save(ss.CachedCode.from_code(path=source, code=compile(text, str(source), "exec")))
        digest = md5_hex(text)
        calls = [
            lambda: cache.load(source), lambda: cache.load(path=source), lambda: cache.load(source, None, None, None),
            lambda: cache.load(source, text=text, digest=digest), lambda: cache.load(source, digest=digest),
            lambda: cache.load(source, text="VALUE = 2\\n"), lambda: cache.load(source, text=text, digest="0" * 32),
            lambda: cache.holds(source, text), lambda: cache.holds(path=source, text=text, digest=None),
            lambda: cache.holds(source, "VALUE = 2\\n"), lambda: cache.holds(source, text, digest="0" * 32),
            lambda: cache.load(), lambda: cache.load(source, bogus=1), lambda: cache.load(source, path=source),
            lambda: cache.holds(source), lambda: cache.load(source, 1, 2, 3, 4, 5),
        ]
        for call in calls:
            try:
                found = call()
                print(found if isinstance(found, bool) else found is not None)
            except TypeError:
                print("TypeError")
    """, env={"HOME": str(tmp_path / "home")})
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["True"] * 5 + ["False"] * 2 + ["True"] * 2 + ["False"] * 2 + ["TypeError"] * 5


OPTIMIZED = '''\
def documented():
    """the docstring"""

try:
    assert False
    asserts = "off"
except AssertionError:
    asserts = "on"
import helper
print(__debug__, asserts, documented.__doc__, helper.DEBUG)
'''


def test_runs_at_other_optimisation_levels_get_code_compiled_at_theirs(project):
    # The cache holds compiled code: a run with -O after a plain one (and back) must not be given
    # the other level's asserts, __debug__ and docstrings.
    project.write("app.py", OPTIMIZED)
    project.write("helper.py", "DEBUG = __debug__\n")
    for flags in ([], ["-O"], [], ["-OO"], ["-O"], []):
        plain, engine = (subprocess.run([PYTHON, *flags, *head, "app.py"], cwd=project.folder, capture_output=True,
                                        text=True, timeout=60,
                                        env=engine_env({"HOME": str(project.home), "PYTHONDONTWRITEBYTECODE": "1"}))
                         for head in ([], ["-m", "tessaly", "run"]))
        assert plain.returncode == engine.returncode == 0, (flags, plain.stderr, engine.stderr)
        assert engine.stdout == plain.stdout, flags


# A file's model holds the name it was loaded under. The same file can be the main script of one
# run and a module imported by its name in the next (or, at once, a parent's "__main__" and a
# spawned child's "__mp_main__"): the model the cache gives must be that of the module loading it,
# else a reload compares the edit with another module's symbols and applies nothing.
SHARED = """\
import time

def value():
    return "old"

if __name__ == "__main__":
    print("RAN AS MAIN", flush=True)
"""

IMPORTER = """\
import time
import shared

shown = None
deadline = time.monotonic() + 60
while shown != "new" and time.monotonic() < deadline:
    if shared.value() != shown:
        shown = shared.value()
        print(f"VALUE {shown}", flush=True)
    time.sleep(0.02)
"""


def test_a_file_cached_under_another_module_name_reloads_under_its_own(project):
    from live import save

    path = project.write("shared.py", SHARED)
    project.write("importer.py", IMPORTER)
    for _ in range(2):  # the exit saves the model it made; the second run is then served from the cache
        res = project.run("run", "shared.py")
        assert res.returncode == 0 and "RAN AS MAIN" in res.stdout, res.stderr
    assert cache_files(project, "sources")
    prog = project.start("run", "importer.py")
    prog.wait_for("VALUE old", timeout=30)
    save(path, SHARED.replace('return "old"', 'return "new"'))
    prog.wait_for("VALUE new", timeout=30)
    assert prog.wait(60) == 0, prog.stderr
    assert "Update Module: shared" in prog.stdout and "Update Function: value" in prog.stdout
