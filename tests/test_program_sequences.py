"""Generated edit sequences over a small multi-module program: a package of modules holding
functions (plain, calling one another across modules, with defaults taken from a constants
module, decorated), closures made by factories, classes (properties, class and static methods,
class attributes, bases in other modules), data classes and enums, module values and dicts. Each
step adds, removes or renames an item, a method, a field or a member, changes a value, moves a
function to another module, adds a module or deletes one; the changed files are saved one right
after the other, each in one editor's way. After each step the running program's summary (its
items called on fixed inputs, and the instances it made at the start) equals a fresh python run's."""
from __future__ import annotations

import os
import random
import subprocess

import pytest

from conftest import PYTHON
from live import Live, requires_reload, save
from test_editor_saves import ide_safe_write, in_place_in_two_writes, vim_by_rename

pytestmark = requires_reload

PROBE = r'''
import enum, dataclasses, sys, types
import shop

def _call(f, *args):
    try:
        value = f(*args)
    except Exception as e:
        return f"!{type(e).__name__}"
    return "<function>" if isinstance(value, types.FunctionType) else repr(value)

def _where(cls, name):
    for k in cls.__mro__:
        if name in vars(k):
            return vars(k)[name]
    return None

def _members(cls, inst):
    out = []
    for name in sorted(dir(cls)):
        if name.startswith("_"):
            continue
        raw = _where(cls, name)
        if isinstance(raw, property):
            out.append(f"{name}:p={_call(lambda: getattr(inst, name))}")
        elif isinstance(raw, (classmethod, staticmethod)):
            out.append(f"{name}:s={_call(getattr(cls, name), 3)}")
        elif isinstance(raw, types.FunctionType):
            out.append(f"{name}()={_call(getattr(inst, name), 3)}")
        elif not isinstance(raw, (dataclasses.Field, types.MemberDescriptorType)) and raw is not None:
            out.append(f"{name}={raw!r}")
    return out

def digest_class(cls):
    if isinstance(cls, enum.EnumMeta):
        return "enum " + " ".join(f"{k}={m.value!r}:{_call(m.label)}" for k, m in cls.__members__.items())
    try:
        inst = cls()
    except Exception as e:
        return f"!new {type(e).__name__}"
    head = f"dc {[f.name for f in dataclasses.fields(cls)]} {inst!r} " if dataclasses.is_dataclass(cls) else "cls "
    bases = ",".join(b.__name__ for b in cls.__bases__)
    return head + f"({bases}) " + " ".join(_members(cls, inst))

def digest_value(m, name, value):
    if isinstance(value, type):
        return digest_class(value)
    if isinstance(value, types.FunctionType):
        if name.startswith("make_"):
            return _call(lambda: value(2)(3))
        return _call(value, 3)
    return repr(value)

def summary(kept=None):
    out = []
    for modname in shop.MODULES:
        m = getattr(shop, modname)
        for name in sorted(vars(m)):
            value = vars(m)[name]
            if name.startswith("_") or isinstance(value, types.ModuleType):
                continue
            origin = getattr(value, "__module__", m.__name__)
            if isinstance(value, (type, types.FunctionType)) and origin != m.__name__:
                out.append(f"{modname}.{name}=<from {origin}>")
                continue
            try:
                line = digest_value(m, name, value)
            except Exception as e:
                line = f"!{type(e).__name__}: {e}"
            out.append(f"{modname}.{name}:{line}")
    if kept is not None:
        # The instances made when each class first showed: of the live class, running its code.
        for (modname, name), inst in sorted(kept.items()):
            cls = getattr(getattr(shop, modname, None), name, None)
            if modname in shop.MODULES and isinstance(cls, type):
                methods = [p for p in _members(cls, inst) if "()=" in p or ":p=" in p]
                out.append(f"kept {modname}.{name}:{isinstance(inst, cls)} " + " ".join(methods))
    return " | ".join(out)

def keep_new(kept):
    for modname in shop.MODULES:
        m = getattr(shop, modname)
        for name, value in list(vars(m).items()):
            if (name.startswith("C_") and isinstance(value, type) and value.__module__ == m.__name__
                    and (modname, name) not in kept):
                kept[(modname, name)] = value()
'''

APP = r'''
import sys, time
import probe

kept = {}
print("READY", flush=True)
last = None
while True:
    try:
        probe.keep_new(kept)
        now = probe.summary(kept)
    except Exception as e:
        now = f"error {type(e).__name__}: {e}"
    if now != last:
        sys.stdout.write(f"SUM {now}\n")
        sys.stdout.flush()
        last = now
    time.sleep(0.005)
'''

FRESH = r'''
import probe
kept = {}
probe.keep_new(kept)
print(probe.summary(kept))
'''

TOOLS = '''
import functools

OFFSET = {offset}


def scaled(k):
    def deco(func):
        @functools.wraps(func)
        def wrapper(x):
            return func(x) * k + OFFSET
        return wrapper
    return deco
'''


class Program:
    """The package's text as a table: constants, and modules holding items. An item refers to at
    most one other item (a function it calls, an enum it sums, a base class); a module reaches an
    item of another module by a from-import when that module comes before it, by the module
    imported at its end otherwise (a cycle then finds the names defined)."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.count = 0
        self.consts = {self.fresh("K_"): self.num() for _ in range(3)}
        self.offset = self.num()
        self.modules: list[int] = [0, 1, 2]
        self.next_module = 3
        self.items: dict[str, dict] = {}
        for maker in (self.new_func, self.new_enum, self.new_dataclass, self.new_class, self.new_closure,
                      self.new_value, self.new_func, self.new_class):
            maker()

    def fresh(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def num(self):
        return self.rng.randrange(1, 50)

    def where(self):
        return self.rng.choice(self.modules)

    def of_kind(self, *kinds):
        return [n for n, it in self.items.items() if it["kind"] in kinds]

    # Makers.
    def new_func(self):
        style = self.rng.choice(["plain", "call", "default", "decorated", "enum", "value"])
        item = {"kind": "func", "mod": self.where(), "style": style, "a": self.num(), "b": self.num(),
                "ref": None, "const": self.rng.choice(list(self.consts))}
        if style == "call":
            item["ref"] = self.rng.choice(self.of_kind("func") or [None])
        elif style == "enum":
            item["ref"] = self.rng.choice(self.of_kind("enum") or [None])
        elif style == "value":
            item["ref"] = self.rng.choice(self.of_kind("value") or [None])
        if item["ref"] is None and style in ("call", "enum", "value"):
            item["style"] = "plain"
        self.items[self.fresh("f_")] = item

    def new_closure(self):
        self.items[self.fresh("make_")] = {"kind": "closure", "mod": self.where(), "a": self.num(), "b": self.num()}

    def new_enum(self):
        members = {self.fresh("M"): v for v in self.rng.sample(range(1, 60), self.rng.randint(2, 4))}
        self.items[self.fresh("E_")] = {"kind": "enum", "mod": self.where(), "members": members, "c": self.num()}

    def new_dataclass(self):
        fields = {self.fresh("x"): self.num() for _ in range(self.rng.randint(1, 3))}
        self.items[self.fresh("D_")] = {"kind": "dataclass", "mod": self.where(), "fields": fields,
                                        "frozen": self.rng.random() < 0.3, "c": self.num()}

    def new_member(self):
        return (self.rng.choice(["method", "method", "property", "classmethod", "staticmethod", "attr", "super"]),
                self.num())

    def new_class(self):
        mod = self.where()
        # A base defined before: earlier in the same module, or in a module that comes before.
        bases = [n for n, it in self.items.items() if it["kind"] == "class" and it["mod"] <= mod]
        base = self.rng.choice(bases) if bases and self.rng.random() < 0.4 else None
        members = {self.fresh("m"): self.new_member() for _ in range(self.rng.randint(1, 3))}
        self.items[self.fresh("C_")] = {"kind": "class", "mod": mod, "base": base, "members": members}

    def new_value(self):
        if self.rng.random() < 0.5:
            self.items[self.fresh("V_")] = {"kind": "value", "mod": self.where(), "value": self.num()}
        else:
            self.items[self.fresh("T_")] = {"kind": "dict", "mod": self.where(),
                                            "value": {self.fresh("k"): self.num() for _ in range(2)}}

    # Edits.
    def used(self, name):
        return any(it.get("ref") == name or it.get("base") == name for it in self.items.values())

    def rename_item(self, name):
        prefix = name.rstrip("0123456789")
        new = self.fresh(prefix)
        self.items = {(new if k == name else k): v for k, v in self.items.items()}
        for it in self.items.values():
            for key in ("ref", "base"):
                if it.get(key) == name:
                    it[key] = new
        return new

    def rename_in(self, table, prefix):
        old = self.rng.choice(list(table))
        new = self.fresh(prefix)
        return {(new if k == old else k): v for k, v in table.items()}

    def edit_item(self, name):
        it = self.items[name]
        kind = it["kind"]
        if kind == "func":
            op = self.rng.choice(["body", "body", "const", "style"])
            if op == "body":
                it["a"], it["b"] = self.num(), self.num()
            elif op == "const":
                it["const"] = self.rng.choice(list(self.consts))
            else:
                it["style"] = self.rng.choice(["plain", "default", "decorated"])
                it["ref"] = None
        elif kind == "closure":
            it[self.rng.choice(["a", "b"])] = self.num()
        elif kind == "enum":
            members = it["members"]
            op = self.rng.choice(["add", "remove", "rename", "value", "method"])
            if op == "add":
                free = sorted(set(range(1, 60)) - set(members.values()))
                members[self.fresh("M")] = self.rng.choice(free)
            elif op == "remove" and len(members) > 1:
                del members[self.rng.choice(list(members))]
            elif op == "rename":
                it["members"] = self.rename_in(members, "M")
            elif op == "value":
                free = sorted(set(range(1, 60)) - set(members.values()))
                members[self.rng.choice(list(members))] = self.rng.choice(free)
            else:
                it["c"] = self.num()
        elif kind == "dataclass":
            fields = it["fields"]
            op = self.rng.choice(["add", "remove", "rename", "default", "method"])
            if op == "add":
                fields[self.fresh("x")] = self.num()
            elif op == "remove" and len(fields) > 1:
                del fields[self.rng.choice(list(fields))]
            elif op == "rename":
                it["fields"] = self.rename_in(fields, "x")
            elif op == "default":
                fields[self.rng.choice(list(fields))] = self.num()
            else:
                it["c"] = self.num()
        elif kind == "class":
            members = it["members"]
            op = self.rng.choice(["add", "remove", "rename", "value", "value", "kind"])
            if op == "add":
                members[self.fresh("m")] = self.new_member()
            elif op == "remove" and len(members) > 1:
                del members[self.rng.choice(list(members))]
            elif op == "rename":
                it["members"] = self.rename_in(members, "m")
            elif op == "kind":
                m = self.rng.choice(list(members))
                members[m] = (self.new_member()[0], members[m][1])
            else:
                m = self.rng.choice(list(members))
                members[m] = (members[m][0], self.num())
        elif kind == "dict":
            d = it["value"]
            if self.rng.random() < 0.5 or len(d) < 2:
                d[self.fresh("k")] = self.num()
            else:
                del d[self.rng.choice(list(d))]
        else:
            it["value"] = self.num()

    def step(self) -> str:
        op = self.rng.choice(["edit"] * 8 + ["add", "add", "remove", "rename", "move", "move", "const", "tools",
                                             "module", "drop_module", "rename_module"])
        names = list(self.items)
        if not names:
            op = "add"
        name = self.rng.choice(names) if names else None
        if op == "add":
            self.rng.choice([self.new_func, self.new_func, self.new_closure, self.new_enum, self.new_dataclass,
                             self.new_class, self.new_value])()
            return "add " + list(self.items)[-1]
        it = self.items[name]
        if op == "remove" and not self.used(name):
            del self.items[name]
            return "remove " + name
        # A class's bases stay as they are: a save that changes them is refused, and says so.
        if op == "rename" and not any(it.get("base") == name for it in self.items.values()):
            return f"rename {name} {self.rename_item(name)}"
        if op == "move":
            funcs = self.of_kind("func", "closure")
            if funcs:
                name = self.rng.choice(funcs)
                self.items[name]["mod"] = self.where()
                return f"move {name} m{self.items[name]['mod']}"
        if op == "const":
            self.consts[self.rng.choice(list(self.consts))] = self.num()
            return "const"
        if op == "tools":
            self.offset = self.num()
            return "tools"
        if op == "module":
            self.modules.append(self.next_module)
            self.next_module += 1
            self.new_func()
            moved = list(self.items)[-1]
            self.items[moved]["mod"] = self.modules[-1]
            return f"module m{self.modules[-1]}"
        if op == "rename_module":
            # Every item of one module moves to a new module, and the old one is deleted.
            gone = self.rng.choice(self.modules)
            mine = [n for n, it in self.items.items() if it["mod"] == gone]
            # The new module comes after the others: a class there cannot be a base of theirs.
            if not any(it.get("base") in mine for n, it in self.items.items() if n not in mine):
                new = self.next_module
                self.next_module += 1
                self.modules[self.modules.index(gone)] = new
                for n in mine:
                    self.items[n]["mod"] = new
                return f"rename m{gone} m{new}"
        if op == "drop_module" and len(self.modules) > 2:
            gone = self.rng.choice(self.modules)
            mine = {n for n, it in self.items.items() if it["mod"] == gone}
            if not any(it.get("base") in mine for n, it in self.items.items() if n not in mine):
                for n in mine:
                    del self.items[n]
                for it in self.items.values():
                    if it.get("ref") in mine:
                        it["ref"], it["style"] = None, "plain"
                self.modules.remove(gone)
                return f"drop m{gone}"
        self.edit_item(name)
        return "edit " + name

    # Text.
    def reach(self, mod, name, top, late):
        """How module `mod` names item `name`: its own, from-imported, or through its module."""
        where = self.items[name]["mod"]
        if where == mod:
            return name
        if where < mod:
            top.append(f"from .m{where} import {name}")
            return name
        late.append(f"from . import m{where}")
        return f"m{where}.{name}"

    def item_text(self, mod, name, it, top, late) -> list[str]:
        kind = it["kind"]
        if kind == "func":
            style = it["style"]
            if style == "call":
                ref = self.reach(mod, it["ref"], top, late)
                return [f"def {name}(x):", f"    return {ref}(x) + {it['b']}"]
            if style == "enum":
                ref = self.reach(mod, it["ref"], top, late)
                return [f"def {name}(x):", f"    return sum(m.value for m in {ref}) * x + {it['b']}"]
            if style == "value":
                ref = self.reach(mod, it["ref"], top, late)
                return [f"def {name}(x):", f"    return x * {ref} + {it['b']}"]
            if style == "default":
                # The engine follows a constant into the modules that from-import it.
                top.append(f"from .consts import {it['const']}")
                return [f"def {name}(x, k={it['const']}):", f"    return x * {it['a']} + k"]
            if style == "decorated":
                return [f"@tools.scaled({it['a']})", f"def {name}(x):", f"    return x + {it['b']}"]
            return [f"def {name}(x):", f"    return x * {it['a']} + {it['b']}"]
        if kind == "closure":
            return [f"def {name}(k):", "    def inner(x):", f"        return x * k + {it['b']}", "    return inner",
                    "", f"h{name[5:]} = {name}({it['a']})"]
        if kind == "enum":
            lines = [f"class {name}(enum.Enum):"] + [f"    {m} = {v}" for m, v in it["members"].items()]
            return lines + ["", "    def label(self):", f"        return f'{{self.name}}/{{self.value + {it['c']}}}'"]
        if kind == "dataclass":
            lines = [f"@dataclasses.dataclass(frozen={it['frozen']})", f"class {name}:"]
            lines += [f"    {f}: int = {v}" for f, v in it["fields"].items()]
            total = " + ".join(f"self.{f}" for f in it["fields"])
            return lines + ["", "    def total(self, x):", f"        return {total} + x * {it['c']}"]
        if kind == "class":
            base = self.reach(mod, it["base"], top, late) if it["base"] else ""
            if base and "." in base:
                raise AssertionError("a base is always defined before")
            lines = [f"class {name}({base}):"]
            for m, (mk, v) in it["members"].items():
                if mk == "method":
                    lines += [f"    def {m}(self, x):", f"        return x + {v}"]
                elif mk == "property":
                    lines += ["    @property", f"    def {m}(self):", f"        return {v}"]
                elif mk == "classmethod":
                    lines += ["    @classmethod", f"    def {m}(cls, x):", f"        return (cls.__name__, x + {v})"]
                elif mk == "super":
                    # What a base of the class has under the name, whichever class that is now.
                    lines += [f"    def {m}(self, x):",
                              f"        return (super().{m}(x) if hasattr(super(), {m!r}) else 0) + {v}"]
                elif mk == "staticmethod":
                    lines += ["    @staticmethod", f"    def {m}(x):", f"        return x * {v}"]
                else:
                    lines += [f"    {m} = {v}"]
            return lines
        return [f"{name} = {it['value']!r}"]

    def files(self) -> dict[str, str]:
        texts = {"shop/consts.py": "".join(f"{k} = {v}\n" for k, v in self.consts.items()),
                 "shop/tools.py": TOOLS.format(offset=self.offset)}
        names = ["consts", "tools"] + [f"m{i}" for i in self.modules]
        texts["shop/__init__.py"] = (f"MODULES = {names!r}\n\nfrom . import " + ", ".join(names) + "\n")
        for mod in self.modules:
            top, late, body = [], [], []
            # Base classes first: a class's base defined before it in the same module.
            order = [n for n, it in self.items.items() if it["mod"] == mod]
            placed: list[str] = []
            while order:
                for n in order:
                    base = self.items[n].get("base")
                    if not base or self.items[base]["mod"] != mod or base in placed:
                        placed.append(n)
                        order.remove(n)
                        break
            for n in placed:
                body += self.item_text(mod, n, self.items[n], top, late) + ["", ""]
            head = ["import dataclasses, enum", "from . import consts, tools"] + list(dict.fromkeys(top))
            texts[f"shop/m{mod}.py"] = "\n".join(head + ["", ""] + body + list(dict.fromkeys(late))) + "\n"
        return texts


# Emptied by the open and written in two parts; vim's probe, backup and swap files; an IDE's safe
# write.
EDITORS = {"truncate": in_place_in_two_writes, "vim": vim_by_rename, "ide": ide_safe_write}
STYLES = ["in_place", "rename", "recreate", *EDITORS]


def save_file(path, text, how):
    if not path.exists():
        path.write_text(text)
    elif how in EDITORS:
        EDITORS[how](path, text)
    else:
        save(path, text, how)


def fresh_summary(folder, files):
    """The summary of a fresh python run of the files, copied beside the watched folder."""
    fresh = folder.parent / "fresh"
    if fresh.exists():
        subprocess.run(["rm", "-rf", str(fresh)], check=True)
    for name, text in {**files, "probe.py": PROBE}.items():
        path = fresh / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    done = subprocess.run([PYTHON, "-c", FRESH], cwd=fresh, capture_output=True, text=True, timeout=30,
                          env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stderr + "\n" + "\n".join(f"# {n}\n{t}" for n, t in files.items())
    return done.stdout.rstrip("\n")


def summary_of(line):
    at = line.rfind("SUM ")
    return line[at + 4:] if at >= 0 else None


def differences(want, got):
    want, got = set(want.split(" | ")), set(got.split(" | "))
    return ("plain python only:\n" + "\n".join(sorted(want - got)) + "\nengine only:\n" + "\n".join(sorted(got - want)))


def run_sequence(project, seed, steps):
    rng = random.Random(seed)
    model = Program(rng)
    files = model.files()
    for name, text in {**files, "probe.py": PROBE, "app.py": APP}.items():
        project.write(name, text)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home), "QZ_MERGEEVENTSPERIOD": "0.02"})
    try:
        seen = live.wait_line("READY", timeout=30)
        expected = fresh_summary(project.folder, files)
        seen = live.wait_line(lambda line: summary_of(line) == expected, seen, timeout=30)
        history = []
        for _ in range(steps):
            history.append(" & ".join(model.step() for _ in range(rng.choice([1, 1, 1, 2]))))
            new = model.files()
            changed = [n for n in new if new[n] != files.get(n)]
            gone = [n for n in files if n not in new]
            rng.shuffle(changed)
            how = rng.choice(STYLES)
            history[-1] += f" ({how}: {' '.join(changed + ['-' + n for n in gone])})"
            for n in changed:
                save_file(project.folder / n, new[n], how)
            for n in gone:
                (project.folder / n).unlink()
            files = new
            expected = fresh_summary(project.folder, files)
            try:
                seen = live.wait_line(lambda line: summary_of(line) == expected, seen, timeout=20)
            except AssertionError:
                last = [summary_of(line) for line in live.lines if summary_of(line) is not None][-1]
                engine = [line for line in live.lines if summary_of(line) is None][-15:]
                pytest.fail(f"seed {seed} after:\n" + "\n".join(history) + "\n" + differences(expected, last)
                            + "\nengine lines:\n" + "\n".join(engine) + "\nfiles:\n"
                            + "\n".join(f"# {n}\n{t}" for n, t in files.items() if n.startswith("shop/m")),
                            pytrace=False)
        assert live.proc.poll() is None, live.output
        assert "internal error" not in live.output.lower(), live.output
    finally:
        live.stop()


SEEDS = [int(s) for s in os.environ.get("PROGRAM_SEEDS", "3,7,11").split(",")]
STEPS = int(os.environ.get("PROGRAM_STEPS", "60"))


@pytest.mark.parametrize("seed", SEEDS)
def test_program_follows_generated_edit_sequences(project, seed):
    run_sequence(project, seed, STEPS)
