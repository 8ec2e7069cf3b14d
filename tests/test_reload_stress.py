"""Generated edit sequences applied to a running program: functions, methods, classes and globals
added, changed, deleted and renamed, with bad saves in between. After every good save the running
program must equal a fresh run of that source; no crash, no hang, no edit lost."""
from __future__ import annotations

import random
import subprocess
import time

import pytest

from conftest import PYTHON
from live import Live, requires_reload, save

pytestmark = requires_reload

EDITS_PER_RUN = 100
SEEDS = [11, 23, 37]

FINGERPRINT = '''
import types

def fingerprint(mod):
    parts = []
    for name in sorted(vars(mod)):
        if name.startswith("_"):
            continue
        value = getattr(mod, name)
        if isinstance(value, types.ModuleType):
            continue
        if isinstance(value, types.FunctionType):
            parts.append(f"{name}()={value(1)}")
        elif isinstance(value, type):
            instance = value()
            methods = sorted(k for k, v in vars(value).items() if isinstance(v, types.FunctionType))
            parts.append(name + "[" + ",".join(f"{m}={getattr(instance, m)()}" for m in methods) + "]")
        else:
            parts.append(f"{name}={value!r}")
    return " ".join(parts)
'''

APP = FINGERPRINT + '''
import sys
import time
import mod

last = None
print("READY", flush=True)
while True:
    try:
        now = fingerprint(mod)
    except Exception as e:
        now = f"error {type(e).__name__}: {e}"
    if now != last:
        # One write per line: the engine's own messages (one write each) never land inside it.
        sys.stdout.write(f"FP {now}\\n")
        sys.stdout.flush()
        last = now
    time.sleep(0.005)
'''


class Model:
    """The module's source as a table: functions, classes with methods, globals."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.counter = 0
        self.items: dict[str, tuple] = {}
        self.version = 0
        for _ in range(4):
            self.add()

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def const(self):
        return self.rng.randrange(1000)

    def add(self):
        kind = self.rng.choice(["func", "cls", "glob"])
        if kind == "func":
            self.items[self.fresh("f")] = ("func", self.const())
        elif kind == "cls":
            self.items[self.fresh("C")] = ("cls", {self.fresh("m"): self.const() for _ in range(self.rng.randint(1, 3))})
        else:
            self.items[self.fresh("G")] = ("glob", self.const())

    def step(self):
        """One random edit of the table."""
        op = self.rng.choice(["add", "change", "change", "delete", "rename", "method"])
        names = list(self.items)
        if op == "add" or not names:
            self.add()
            return
        name = self.rng.choice(names)
        kind, value = self.items[name]
        if op == "change":
            if kind == "cls":
                methods = dict(value)
                m = self.rng.choice(list(methods))
                methods[m] = self.const()
                self.items[name] = (kind, methods)
            else:
                self.items[name] = (kind, self.const())
        elif op == "delete":
            del self.items[name]
        elif op == "rename":
            prefix = {"func": "f", "cls": "C", "glob": "G"}[kind]
            self.items = {(self.fresh(prefix) if k == name else k): v for k, v in self.items.items()}
        elif op == "method":
            if kind != "cls":
                self.items[name] = (kind, self.const())
                return
            methods = dict(value)
            action = self.rng.choice(["add", "delete", "rename"])
            m = self.rng.choice(list(methods))
            if action == "add":
                methods[self.fresh("m")] = self.const()
            elif action == "delete" and len(methods) > 1:
                del methods[m]
            else:
                methods = {(self.fresh("m") if k == m else k): v for k, v in methods.items()}
            self.items[name] = (kind, methods)

    def source(self):
        self.version += 1
        lines = [f"VERSION = {self.version}", ""]
        for name, (kind, value) in self.items.items():
            if kind == "func":
                lines += [f"def {name}(x):", f"    return x + {value}", ""]
            elif kind == "glob":
                lines += [f"{name} = {value}", ""]
            else:
                lines.append(f"class {name}:")
                for m, c in value.items():
                    lines += [f"    def {m}(self):", f"        return {c}", ""]
        return "\n".join(lines) + "\n"


def fresh_fingerprint(folder, source):
    """The fingerprint of a fresh run of the source, in a plain interpreter. The fresh copy lives
    beside the project, outside the folder the engine watches."""
    fresh = folder.parent / "fresh"
    fresh.mkdir(exist_ok=True)
    (fresh / "mod.py").write_text(source)
    code = FINGERPRINT + "\nimport mod\nprint(fingerprint(mod))\n"
    done = subprocess.run([PYTHON, "-c", code], cwd=fresh, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def fingerprint_of(line):
    """The program's fingerprint on the line, or None (an engine line may share its start)."""
    at = line.rfind("FP ")
    return line[at + 3:] if at >= 0 else None


def at_version(line, version):
    found = fingerprint_of(line)
    return found is not None and f"VERSION={version}" in found.split()


def broken(source, rng):
    return rng.choice([
        source + "\ndef broken(:\n    pass\n",
        source.replace("return", "return (", 1),
        source + "\nG_BROKEN = 1 // 0\n",
    ])


@pytest.mark.parametrize("seed", SEEDS)
def test_generated_edit_sequences(project, seed):
    rng = random.Random(seed)
    model = Model(rng)
    source = model.source()
    project.write("app.py", APP)
    path = project.write("mod.py", source)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home), "QZ_MERGEEVENTSPERIOD": "0.02"})
    try:
        seen = live.wait_line("READY")
        seen = live.wait_line(lambda line: at_version(line, model.version), seen)
        for n in range(EDITS_PER_RUN):
            if rng.random() < 0.15:
                save(path, broken(source, rng), rng.choice(["in_place", "rename"]))
                if rng.random() < 0.5:
                    live.wait_line("mod.py", seen)  # reported before the next save
            for _ in range(rng.randint(1, 3)):
                model.step()
            source = model.source()
            save(path, source, rng.choice(["in_place", "rename", "rename", "recreate"]))
            # Each good save shows with its own version: nothing is lost, nothing hangs.
            seen = live.wait_line(lambda line: at_version(line, model.version), seen, timeout=30)
            if n % 25 == 24 or n == EDITS_PER_RUN - 1:
                # The program, once this source is applied, equals a fresh run of it.
                expected = fresh_fingerprint(project.folder, source)
                seen = live.wait_line(lambda line: fingerprint_of(line) == expected, seen, timeout=30)
        time.sleep(0.3)
        last = [fingerprint_of(line) for line in live.lines if fingerprint_of(line) is not None][-1]
        assert last == expected, live.output[-3000:]
        assert live.proc.poll() is None, live.output
    finally:
        live.stop()


# Several modules of a package that copy each other's names with from-imports, straight from the
# defining module or through the package's __init__, which re-exports them (and so makes import
# cycles: a submodule imports from the package that imports it). Each save changes names of one
# or two modules, often into another kind; the program must then equal a fresh run.
PACKAGE_KINDS = {
    "value": "{n} = {v}\n",
    "function": "def {n}():\n    return {v}\n",
    "class": "class {n}:\n    V = {v}\n\n    def __call__(self):\n        return {v}\n",
    "partial": "{n} = functools.partial(int, {v})\n",
    "lambda": "{n} = lambda: {v}\n",
    "dict": "{n} = {{'v': {v}}}\n",
}
PACKAGE_SEEDS = [4, 10, 14]
PACKAGE_PROBE = '''
import importlib
import pkg

MODULES = [importlib.import_module(f"pkg.m{i}") for i in range(4)]

def value(x):
    if isinstance(x, dict):
        return x["v"]
    if isinstance(x, type):
        return ("class", x.V, x()())
    return x() if callable(x) else x

def fingerprint():
    spaces = [vars(m) for m in MODULES] + [vars(pkg)]
    return repr([sorted((k, value(v)) for k, v in space.items() if k.startswith(("n", "imp_"))) for space in spaces])
'''
PACKAGE_APP = "import sys, time\nfrom probe import fingerprint\n" + APP.split("import mod\n", 1)[1].replace(
    "fingerprint(mod)", "fingerprint()")


class PackageModel:
    """Four modules' names (kind and value) and the names each imports from the earlier ones."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.names = {i: {f"n{i}_{j}": (rng.choice(list(PACKAGE_KINDS)), rng.randrange(100)) for j in range(3)}
                      for i in range(4)}
        self.imports = {i: [] for i in range(4)}
        for i in range(1, 4):
            for _ in range(2):
                source = rng.randrange(i)
                self.imports[i].append((source, rng.choice(list(self.names[source])), rng.random() < 0.5))
        self.exported = sorted({(s, n) for i in self.imports for s, n, via in self.imports[i] if via})

    def files(self) -> dict:
        texts = {"pkg/__init__.py": "".join(f"from .m{s} import {n}\n" for s, n in self.exported)}
        for i in range(4):
            lines = ["import functools\n"]
            lines += [f"from pkg import {n} as imp_{n}\n" if via else f"from pkg.m{s} import {n} as imp_{n}\n"
                      for s, n, via in self.imports[i]]
            lines += [PACKAGE_KINDS[k].format(n=n, v=v) for n, (k, v) in self.names[i].items()]
            texts[f"pkg/m{i}.py"] = "".join(lines)
        return texts

    def step(self) -> int:
        """Changes one name (its value, and often its kind); answers its module."""
        i = self.rng.randrange(4)
        name = self.rng.choice(list(self.names[i]))
        kind = self.names[i][name][0]
        if self.rng.random() < 0.4:
            kind = self.rng.choice(list(PACKAGE_KINDS))
        self.names[i][name] = (kind, self.rng.randrange(100))
        return i


def fresh_package_fingerprint(folder, files: dict, probe: str = PACKAGE_PROBE) -> str:
    fresh = folder.parent / "fresh"
    for name, text in files.items():
        path = fresh / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    code = probe + "\nprint(fingerprint())\n"
    done = subprocess.run([PYTHON, "-c", code], cwd=fresh, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("seed", PACKAGE_SEEDS)
def test_generated_edit_sequences_over_a_package(project, seed):
    rng = random.Random(seed)
    model = PackageModel(rng)
    files = model.files()
    for name, text in {**files, "probe.py": PACKAGE_PROBE, "app.py": PACKAGE_APP}.items():
        project.write(name, text)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home), "QZ_MERGEEVENTSPERIOD": "0.02"})
    try:
        seen = live.wait_line("READY")
        for _ in range(30):
            changed = {model.step() for _ in range(rng.randint(1, 2))}
            files = model.files()
            how = rng.choice(["in_place", "rename", "recreate"])
            for i in sorted(changed):
                save(project.folder / f"pkg/m{i}.py", files[f"pkg/m{i}.py"], how)
            expected = fresh_package_fingerprint(project.folder, files)
            seen = live.wait_line(lambda line: fingerprint_of(line) == expected, seen, timeout=30)
        assert live.proc.poll() is None, live.output
        assert "internal error" not in live.output.lower(), live.output
    finally:
        live.stop()


# A day's refactors over a package: functions that call functions of other modules (imported by
# name, by module, relatively, or as a module of the package, whose late imports make the
# modules import each other), with default values taken from a constants module. Each save moves
# a function to another module, renames it with its callers, changes a body, a constant, a default
# or the way a caller imports, in one to three files saved one after the other; the program must
# then equal a fresh run.
REFACTOR_MODULES = 4
REFACTOR_SEEDS = [1, 5]
REFACTOR_STYLES = ["from", "module", "relative", "package"]
REFACTOR_PROBE = f'''
import importlib
import gen.consts

MODULES = [gen.consts] + [importlib.import_module(f"gen.m{{i}}") for i in range({REFACTOR_MODULES})]

def fingerprint():
    out = []
    for m in MODULES:
        for k in sorted(vars(m)):
            v = getattr(m, k)
            if k.startswith("f_"):
                out.append(f"{{m.__name__}}.{{k}}={{v(3)}}")
            elif k.startswith("K_"):
                out.append(f"{{m.__name__}}.{{k}}={{v}}")
    return " ".join(out)
'''


class RefactorModel:
    """Constants and functions of a package: where each function lives, what it computes, which
    earlier function it calls (calls never go round) and how its module imports that one."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.count = 0
        self.consts: dict[str, int] = {}
        self.funcs: dict[str, dict] = {}
        for _ in range(3):
            self.consts[self.fresh("K_")] = rng.randrange(100)
        for _ in range(8):
            self.add()

    def fresh(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def add(self):
        kind = self.rng.choice(["plain", "call", "default"] if self.funcs else ["plain", "default"])
        self.funcs[self.fresh("f_")] = dict(
            mod=self.rng.randrange(REFACTOR_MODULES), kind=kind, a=self.rng.randrange(10), b=self.rng.randrange(10),
            callee=self.rng.choice(list(self.funcs)) if kind == "call" else None,
            default=self.rng.choice(list(self.consts)), style=self.rng.choice(REFACTOR_STYLES))

    def step(self):
        op = self.rng.choice(["const", "body", "move", "move", "rename", "add", "delete", "style", "default"])
        f = self.funcs[self.rng.choice(list(self.funcs))]
        if op == "const":
            self.consts[self.rng.choice(list(self.consts))] = self.rng.randrange(100)
        elif op == "body":
            f["a"], f["b"] = self.rng.randrange(10), self.rng.randrange(10)
        elif op == "move":
            f["mod"] = self.rng.randrange(REFACTOR_MODULES)
        elif op == "rename":
            old, new = self.rng.choice(list(self.funcs)), self.fresh("f_")
            self.funcs = {(new if k == old else k): v for k, v in self.funcs.items()}
            for v in self.funcs.values():
                if v["callee"] == old:
                    v["callee"] = new
        elif op == "add":
            self.add()
        elif op == "delete":
            unused = [k for k in self.funcs if all(v["callee"] != k for v in self.funcs.values())]
            if len(self.funcs) > 3 and unused:
                del self.funcs[self.rng.choice(unused)]
        elif op == "style":
            f["style"] = self.rng.choice(REFACTOR_STYLES)
        else:
            f["default"] = self.rng.choice(list(self.consts))

    def files(self) -> dict:
        texts = {"gen/__init__.py": "", "gen/consts.py": "".join(f"{k} = {v}\n" for k, v in self.consts.items())}
        for i in range(REFACTOR_MODULES):
            # From-imports only from modules before this one (a fresh run resolves them); imports
            # of whole modules come after the definitions, where a cycle finds them defined.
            top, body, late = [], [], []
            for name, f in self.funcs.items():
                if f["mod"] != i:
                    continue
                if f["kind"] == "plain":
                    body.append(f"def {name}(x):\n    return x * {f['a']} + {f['b']}\n")
                    continue
                if f["kind"] == "default":
                    top.append(f"from gen.consts import {f['default']}\n")
                    body.append(f"def {name}(x, k={f['default']}):\n    return x * {f['a']} + k\n")
                    continue
                callee, where = f["callee"], self.funcs[f["callee"]]["mod"]
                if where == i:
                    ref = callee
                elif f["style"] in ("from", "relative") and where < i:
                    top.append(f"from gen.m{where} import {callee}\n" if f["style"] == "from"
                               else f"from .m{where} import {callee}\n")
                    ref = callee
                elif f["style"] == "package":
                    late.append(f"from gen import m{where}\n")
                    ref = f"m{where}.{callee}"
                else:
                    late.append(f"import gen.m{where}\n")
                    ref = f"gen.m{where}.{callee}"
                body.append(f"def {name}(x):\n    return {ref}(x) + {f['b']}\n")
            texts[f"gen/m{i}.py"] = "".join(dict.fromkeys(top)) + "\n" + "\n".join(body) + "\n" + "".join(dict.fromkeys(late))
        return texts


@pytest.mark.parametrize("seed", REFACTOR_SEEDS)
def test_generated_refactors_across_modules(project, seed):
    rng = random.Random(seed)
    model = RefactorModel(rng)
    files = model.files()
    app = "import sys, time\nfrom probe import fingerprint\n" + APP.split("import mod\n", 1)[1].replace(
        "fingerprint(mod)", "fingerprint()")
    for name, text in {**files, "probe.py": REFACTOR_PROBE, "app.py": app}.items():
        project.write(name, text)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home), "QZ_MERGEEVENTSPERIOD": "0.02"})
    try:
        seen = live.wait_line("READY")
        for _ in range(40):
            for _ in range(rng.randint(1, 2)):
                model.step()
            new = model.files()
            changed = [name for name in new if new[name] != files[name]]
            rng.shuffle(changed)
            how = rng.choice(["in_place", "rename", "recreate"])
            for name in changed:
                save(project.folder / name, new[name], how)
                if rng.random() < 0.3:
                    time.sleep(rng.choice([0.01, 0.3]))  # within the merge period, or after it
            files = new
            expected = fresh_package_fingerprint(project.folder, {**files, "probe.py": REFACTOR_PROBE},
                                                 REFACTOR_PROBE)
            seen = live.wait_line(lambda line: fingerprint_of(line) == expected, seen, timeout=30)
        assert live.proc.poll() is None, live.output
    finally:
        live.stop()
