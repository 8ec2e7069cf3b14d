"""Start time of a program under the engine with its cache folder kept pruned, against a start
with an empty cache folder, and the cost of the start that prunes.

A project of 40 modules is started under `tessaly run` (best of several starts each, measured up
to the program's first line of output, which it prints once its imports are done):
  - empty: a new home folder each start, so the cache is made from nothing;
  - pruned: a cache folder that also holds 1,500 other projects' folders, pruned less than a day
    ago (the usual start: the prune is not due, and the project's entries are read);
  - pruning: the same, but the prune is due and 1,500 folders of roots that are gone are removed.
Goals: a start with a pruned cache costs no more than one with an empty cache, and the start
that prunes 1,500 folders costs under 150 ms more than the usual one. Plain python's start of
the same program is shown beside them. Run with the built tree on PYTHONPATH:

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_cache_start.py
"""
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = str(Path(__file__).resolve().parent.parent)
MODULES = 40
OTHERS = 1500
RUNS = 7


def make_project(folder: Path) -> None:
    pkg = folder / "pkg"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("".join(f"from . import m{i}\n" for i in range(MODULES)))
    for i in range(MODULES):
        body = "".join(f"def f{j}(x):\n    return x + {j}\n\n" for j in range(30))
        (pkg / f"m{i}.py").write_text(f"class C{i}:\n    value = {i}\n\n" + body)
    (folder / "app.py").write_text("import pkg\nprint('ok')\n")


def start(folder: Path, home: Path, engine: bool = True) -> float:
    env = {**os.environ, "HOME": str(home), "QZ_PRINTLOGO": "0", "PYTHONPATH": TREE}
    args = [PYTHON, "-m", "tessaly", "run", "app.py"] if engine else [PYTHON, "app.py"]
    began = time.perf_counter()
    proc = subprocess.Popen(args, cwd=folder, env=env, stdout=subprocess.PIPE)
    first = proc.stdout.readline()  # the program's first line: it has started
    took = time.perf_counter() - began
    proc.stdout.read()
    assert proc.wait() == 0 and first == b"ok\n"
    return took


def fill_with_others(cache: Path, gone_root: str) -> None:
    for i in range(OTHERS):
        folder = cache / f"{i:032x}"
        (folder / "sources").mkdir(parents=True, mode=0o700, exist_ok=True)
        for name in ("a.pkl", "b.pkl"):
            (folder / "sources" / name).write_bytes(b"x" * 2000)
        (folder / "root").write_text(f"{gone_root}/{i}")
        os.chmod(folder / "root", 0o600)


def set_prune_due(cache: Path, due: bool) -> None:
    stamp = cache / "pruned"
    when = time.time() - (2 * 24 * 3600 if due else 0)
    stamp.touch()
    os.utime(stamp, (when, when))


def main():
    base = Path(tempfile.mkdtemp(prefix="tessaly-bench-cache-"))
    try:
        project = base / "project"
        make_project(project)
        plain = min(start(project, base, engine=False) for _ in range(RUNS))

        empty = []
        for i in range(RUNS):
            home = base / f"empty-home-{i}"
            home.mkdir()
            empty.append(start(project, home))

        home = base / "home"
        home.mkdir()
        start(project, home)  # the project's own entries
        cache = home / ".tessaly" / "cache"
        fill_with_others(cache, str(base / "gone"))
        set_prune_due(cache, False)
        pruned = [start(project, home) for _ in range(RUNS)]

        pruning = []
        for _ in range(RUNS):
            fill_with_others(cache, str(base / "gone"))
            set_prune_due(cache, True)
            pruning.append(start(project, home))
            left = sum(1 for p in cache.iterdir() if len(p.name) == 32)
            assert left == 1, f"{left} folders left after the prune"

        e, p, q = min(empty), min(pruned), min(pruning)
        print(f"plain python: {plain * 1000:.1f} ms")
        print(f"start, empty cache: {e * 1000:.1f} ms ({e / plain:.2f}x python)")
        print(f"start, pruned cache holding {OTHERS} other projects: {p * 1000:.1f} ms ({p / plain:.2f}x python); "
              f"goal: no more than the empty cache's: {'met' if p <= e else 'NOT met'}")
        print(f"start that prunes {OTHERS} folders: {q * 1000:.1f} ms, {(q - p) * 1000:.1f} ms more than the usual "
              f"start; goal: under 150 ms more: {'met' if q - p < 0.150 else 'NOT met'}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
