"""Generated edit sequences over the symbol kinds: a module of enums, data classes, named tuples,
typed dictionaries, protocols, plain classes with properties and class members, closures and
decorators, module values and `__all__`, changed one edit at a time (add, remove, rename, a new
value or body, a new order) and saved in the ways editors save. After each save the running
program's digest of the module equals that of a fresh plain-python run of the same text, and the
instances it made at the start still belong to the live classes and run their new methods."""
from __future__ import annotations

import os
import random
import subprocess
import time

import pytest

from conftest import PYTHON
from live import Live, requires_reload, save

pytestmark = requires_reload

DIGEST = r'''
import dataclasses, enum, functools, types, typing

def _call(f):
    try:
        return repr(f())
    except Exception as e:
        return f"!{type(e).__name__}"

def _members(cls, inst):
    parts = []
    for k, v in sorted(vars(cls).items()):
        if k.startswith("_"):
            continue
        if isinstance(v, property):
            parts.append(f"{k}:p={_call(lambda: getattr(inst, k))}")
        elif isinstance(v, functools.cached_property):
            parts.append(f"{k}:c={_call(lambda: getattr(inst, k))}")
        elif isinstance(v, classmethod):
            parts.append(f"{k}:cm={_call(getattr(cls, k))}")
        elif isinstance(v, staticmethod):
            parts.append(f"{k}:sm={_call(getattr(cls, k))}")
        elif isinstance(v, types.FunctionType):
            parts.append(f"{k}()={_call(getattr(inst, k))}")
        elif isinstance(v, type):
            parts.append(f"{k}:[{digest_class(v)}]")
        elif not isinstance(v, (dataclasses.Field, types.MemberDescriptorType)):
            parts.append(f"{k}={v!r}")
    return parts

def digest_class(cls, inst=None):
    if isinstance(cls, enum.EnumMeta):
        first = next(iter(cls), None)
        parts = [f"{k}={m.value!r}" + ("" if k == m.name else f"->{m.name}") for k, m in cls.__members__.items()]
        parts += [f"{k}()={_call(getattr(first, k))}" for k, v in sorted(vars(cls).items())
                  if isinstance(v, types.FunctionType) and not k.startswith("_") and first is not None]
        if issubclass(cls, enum.Flag) and len(cls):
            whole = functools.reduce(lambda a, b: a | b, cls)
            parts.append(f"all={int(whole.value)}:{sorted(m.name for m in whole)}")
        parts.append(f"iter={[m.name for m in cls]}")
        return "enum " + " ".join(parts)
    if typing.is_typeddict(cls):
        return (f"td req={sorted(cls.__required_keys__)} opt={sorted(cls.__optional_keys__)} "
                f"ann={sorted(cls.__annotations__)}")
    if issubclass(cls, tuple) and hasattr(cls, "_fields"):
        return f"nt {cls._fields} {cls._field_defaults} {_call(cls)} " + " ".join(_members(cls, cls()))
    if getattr(cls, "_is_protocol", False):
        return "proto " + " ".join(sorted(k for k in vars(cls) if not k.startswith("_")))
    if inst is None:
        try:
            inst = cls()
        except Exception as e:
            return f"!new {type(e).__name__}"
    if dataclasses.is_dataclass(cls):
        fields = [(f.name, f.kw_only) for f in dataclasses.fields(cls)]
        params = cls.__dataclass_params__
        return (f"dc {fields} frozen={params.frozen} {_call(cls)} eq={cls() == cls()} "
                + " ".join(_members(cls, inst)))
    return "cls " + " ".join(_members(cls, inst))

def digest(mod, kept=None):
    out = [f"all={getattr(mod, '__all__', None)}"]
    for name in sorted(vars(mod)):
        if name.startswith("_") or name in ("dataclasses", "enum", "functools", "typing", "auto", "field"):
            continue
        value = getattr(mod, name)
        try:
            if isinstance(value, type):
                line = digest_class(value)
            elif isinstance(value, types.FunctionType):
                line = _call(value)
            else:
                line = repr(value)
        except Exception as e:
            line = f"!{type(e).__name__}: {e}"
        out.append(f"{name}:{line}")
    return " | ".join(out)

def kept_digest(mod, kept):
    """The instances made at the start: still of the live class, running its methods now."""
    out = []
    for name, inst in sorted(kept.items()):
        cls = getattr(mod, name, None)
        if not isinstance(cls, type):
            continue
        out.append(f"{name}:{isinstance(inst, cls)}:" + " ".join(
            p for p in _members(cls, inst) if "()=" in p or ":p=" in p))
    return " | ".join(out)
'''

APP = DIGEST + r'''
import sys, time
import mod

kept = {}
print("READY", flush=True)
last = None
while True:
    try:
        # An instance of each class the first time it shows, kept from then on.
        for name, value in list(vars(mod).items()):
            if isinstance(value, type) and name.startswith("P") and name not in kept:
                kept[name] = value()
        now = digest(mod) + " || " + kept_digest(mod, kept)
    except Exception as e:
        now = f"error {type(e).__name__}: {e}"
    if now != last:
        sys.stdout.write(f"DG {now}\n")
        sys.stdout.flush()
        last = now
    time.sleep(0.005)
'''

FRESH = DIGEST + r'''
import mod
kept = {name: value() for name, value in vars(mod).items() if isinstance(value, type) and name.startswith("P")}
print(digest(mod) + " || " + kept_digest(mod, kept))
'''


class Kinds:
    """The module's text as a table of items, each a kind with its parameters."""

    ENUM_BASES = ["enum.Enum", "enum.IntEnum", "enum.Flag", "enum.StrEnum"]

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.counter = 0
        self.items: dict[str, dict] = {}
        self.version = 0
        self.exported: list[str] = []
        for maker in (self.new_enum, self.new_dataclass, self.new_namedtuple, self.new_typeddict,
                      self.new_protocol, self.new_plain, self.new_decorated, self.new_value):
            maker()
        self.new_dataclass(derived=True)

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def const(self):
        return self.rng.randrange(1, 100)

    def renamed(self, table: dict, prefix: str) -> tuple[dict, str, str]:
        """The table with one of its names, chosen at random, made new; and both names."""
        old, new = self.rng.choice(list(table)), self.fresh(prefix)
        return {(new if k == old else k): v for k, v in table.items()}, old, new

    # Makers: each adds one item of its kind.
    def enum_value(self, item):
        base = item["base"]
        if self.rng.random() < 0.3:
            return "auto()"
        if base == "enum.Flag":
            return str(1 << self.rng.randrange(8))
        if base == "enum.StrEnum":
            return repr(f"s{self.const()}")
        return str(self.const())

    def new_enum(self):
        item = {"kind": "enum", "base": self.rng.choice(self.ENUM_BASES), "members": {}, "method": self.const(),
                "alias": None}
        for _ in range(self.rng.randint(2, 4)):
            item["members"][self.fresh("M")] = self.enum_value(item)
        self.items[self.fresh("E")] = item

    def new_field(self):
        how = self.rng.choice(["const", "const", "factory", "none"])
        return {"type": self.rng.choice(["int", "list"]), "default": how, "value": self.const()}

    def new_dataclass(self, derived=False):
        bases = [n for n, it in self.items.items() if it["kind"] == "dataclass" and not it["base"]]
        base = self.rng.choice(bases) if derived and bases else None
        options = {"frozen": False, "slots": False, "kw_only": False}
        if base:
            options["frozen"] = self.items[base]["options"]["frozen"]
        else:
            options[self.rng.choice(list(options))] = self.rng.random() < 0.6
        item = {"kind": "dataclass", "base": base, "options": options,
                "fields": {self.fresh("f"): self.new_field() for _ in range(self.rng.randint(1, 3))},
                "method": self.const()}
        self.items[self.fresh("P")] = item

    def new_namedtuple(self):
        item = {"kind": "namedtuple", "fields": {self.fresh("n"): self.const() for _ in range(2)},
                "method": self.const()}
        self.items[self.fresh("T")] = item

    def new_typeddict(self):
        item = {"kind": "typeddict", "total": True, "keys": {self.fresh("k"): False for _ in range(2)}}
        self.items[self.fresh("D")] = item

    def new_protocol(self):
        item = {"kind": "protocol", "methods": [self.fresh("p") for _ in range(2)]}
        self.items[self.fresh("R")] = item

    def new_plain(self):
        members = {}
        for _ in range(self.rng.randint(2, 4)):
            kind = self.rng.choice(["method", "property", "cached", "classmethod", "staticmethod", "nested", "attr"])
            members[self.fresh("a")] = (kind, self.const())
        self.items[self.fresh("P")] = {"kind": "plain", "members": members}

    def new_decorated(self):
        self.items[self.fresh("g")] = {"kind": "decorated", "offset": self.const(), "value": self.const()}

    def new_value(self):
        if self.rng.random() < 0.5:
            self.items[self.fresh("V")] = {"kind": "value", "value": self.const()}
        else:
            self.items[self.fresh("V")] = {"kind": "dict", "value": {self.fresh("x"): self.const() for _ in range(2)}}

    # Edits: each changes one thing of an item, as a developer's save would.
    def edit_enum(self, item):
        members = item["members"]
        op = self.rng.choice(["add", "remove", "rename", "value", "method", "reorder", "alias"])
        names = list(members)
        if op == "add":
            members[self.fresh("M")] = self.enum_value(item)
        elif op == "remove" and len(names) > 1:
            del members[self.rng.choice(names)]
            if item["alias"] and item["alias"][1] not in members:
                item["alias"] = None
        elif op == "rename":
            item["members"], old, new = self.renamed(members, "M")
            if item["alias"] and item["alias"][1] == old:
                item["alias"] = (item["alias"][0], new)
        elif op == "value":
            members[self.rng.choice(names)] = self.enum_value(item)
        elif op == "reorder":
            self.rng.shuffle(names)
            item["members"] = {k: members[k] for k in names}
        elif op == "alias":
            item["alias"] = None if item["alias"] else (self.fresh("A"), self.rng.choice(names))
        else:
            item["method"] = self.const()

    def edit_dataclass(self, item):
        fields = item["fields"]
        # A live class keeps its slots (a save that changes them is refused, and says so).
        slotted = item["options"]["slots"] or (item["base"] and self.items[item["base"]]["options"]["slots"])
        op = self.rng.choice(["default", "method", "reorder"] if slotted else
                             ["add", "remove", "rename", "default", "method", "reorder"])
        names = list(fields)
        if op == "add":
            fields[self.fresh("f")] = self.new_field()
        elif op == "remove" and len(names) > 1:
            del fields[self.rng.choice(names)]
        elif op == "rename":
            item["fields"] = self.renamed(fields, "f")[0]
        elif op == "default":
            fields[self.rng.choice(names)] = self.new_field()
        elif op == "reorder":
            self.rng.shuffle(names)
            item["fields"] = {k: fields[k] for k in names}
        else:
            item["method"] = self.const()

    def edit_namedtuple(self, item):
        if self.rng.random() < 0.5:
            item["fields"][self.rng.choice(list(item["fields"]))] = self.const()
        else:
            item["method"] = self.const()

    def edit_typeddict(self, item):
        keys = item["keys"]
        op = self.rng.choice(["add", "remove", "required", "total"])
        if op == "add":
            keys[self.fresh("k")] = False
        elif op == "remove" and len(keys) > 1:
            del keys[self.rng.choice(list(keys))]
        elif op == "required":
            k = self.rng.choice(list(keys))
            keys[k] = not keys[k]
        else:
            item["total"] = not item["total"]

    def edit_protocol(self, item):
        methods = item["methods"]
        if self.rng.random() < 0.5 or len(methods) < 2:
            methods.append(self.fresh("p"))
        else:
            methods.remove(self.rng.choice(methods))

    def edit_plain(self, item):
        members = item["members"]
        op = self.rng.choice(["add", "remove", "rename", "value", "value", "kind"])
        names = list(members)
        if op == "add":
            members[self.fresh("a")] = (self.rng.choice(["method", "property", "cached", "classmethod",
                                                         "staticmethod", "nested", "attr"]), self.const())
        elif op == "remove" and len(names) > 1:
            del members[self.rng.choice(names)]
        elif op == "rename":
            item["members"] = self.renamed(members, "a")[0]
        elif op == "kind":
            name = self.rng.choice(names)
            members[name] = (self.rng.choice(["method", "property", "cached", "classmethod", "staticmethod",
                                               "attr"]), members[name][1])
        else:
            name = self.rng.choice(names)
            members[name] = (members[name][0], self.const())

    def edit_decorated(self, item):
        item[self.rng.choice(["offset", "value"])] = self.const()

    def edit_value(self, item):
        if item["kind"] == "dict":
            d = item["value"]
            if self.rng.random() < 0.5:
                d[self.fresh("x")] = self.const()
            elif len(d) > 1:
                del d[self.rng.choice(list(d))]
        else:
            item["value"] = self.const()

    def step(self) -> str:
        """One edit of the table; answers what it did."""
        op = self.rng.choice(["edit"] * 6 + ["add", "remove", "rename", "reorder", "all"])
        names = list(self.items)
        if op == "add":
            self.rng.choice([self.new_enum, self.new_dataclass, self.new_namedtuple, self.new_typeddict,
                             self.new_protocol, self.new_plain, self.new_decorated, self.new_value])()
            return "add " + list(self.items)[-1]
        name = self.rng.choice(names)
        item = self.items[name]
        used = {it.get("base") for it in self.items.values()}
        if op == "remove" and name not in used:
            del self.items[name]
            return "remove " + name
        if op == "rename" and name not in used:
            new = self.fresh(name.rstrip("0123456789"))
            self.items = {(new if k == name else k): v for k, v in self.items.items()}
            return f"rename {name} {new}"
        if op == "reorder":
            # Items move, a base class always before the classes derived from it.
            order = [n for n in names if n != name]
            order.insert(self.rng.randrange(len(order) + 1), name)
            bases = {n: self.items[n].get("base") for n in order}
            placed: list[str] = []
            for n in order:
                if bases[n] and bases[n] not in placed:
                    continue
                placed.append(n)
                placed += [d for d in order if bases[d] == n and d not in placed]
            self.items = {n: self.items[n] for n in placed}
            return "reorder " + name
        if op == "all":
            public = [n for n in names if self.rng.random() < 0.5]
            self.exported = public
            return "all"
        kind = "value" if item["kind"] == "dict" else item["kind"]
        getattr(self, "edit_" + kind)(item)
        return f"edit {name}"

    # Text.
    def field_text(self, name, spec):
        if spec["default"] == "none":
            # A field without a default would need arguments to make the class, and orders fields;
            # an optional value stands for it.
            return f"    {name}: {spec['type']} | None = None"
        if spec["default"] == "factory":
            factory = "list" if spec["type"] == "list" else f"lambda: {spec['value']}"
            return f"    {name}: {spec['type']} = field(default_factory={factory})"
        value = spec["value"] if spec["type"] == "int" else "None"
        return f"    {name}: {spec['type']} | None = {value}"

    def item_text(self, name, item) -> list[str]:
        kind = item["kind"]
        if kind == "enum":
            lines = [f"class {name}({item['base']}):"]
            lines += [f"    {m} = {v}" for m, v in item["members"].items()]
            if item["alias"]:
                lines.append(f"    {item['alias'][0]} = {item['alias'][1]}")
            lines += ["", "    def describe(self):", f"        return f'{{self.name}}-{item['method']}'"]
            return lines
        if kind == "dataclass":
            opts = ", ".join(f"{k}=True" for k, v in item["options"].items() if v)
            lines = [f"@dataclasses.dataclass({opts})", f"class {name}({item['base'] or ''}):"]
            lines += [self.field_text(f, spec) for f, spec in item["fields"].items()]
            lines += ["", "    def total(self):", f"        return {item['method']}"]
            return lines
        if kind == "namedtuple":
            lines = [f"class {name}(typing.NamedTuple):"]
            lines += [f"    {f}: int = {v}" for f, v in item["fields"].items()]
            lines += ["", "    def total(self):", f"        return sum(self) + {item['method']}"]
            return lines
        if kind == "typeddict":
            total = "" if item["total"] else ", total=False"
            lines = [f"class {name}(typing.TypedDict{total}):"]
            lines += [f"    {k}: typing.NotRequired[int]" if nr else f"    {k}: int" for k, nr in item["keys"].items()]
            return lines
        if kind == "protocol":
            lines = ["@typing.runtime_checkable", f"class {name}(typing.Protocol):"]
            for m in item["methods"]:
                lines += [f"    def {m}(self) -> int:", "        ..."]
            return lines
        if kind == "plain":
            lines = [f"class {name}:"]
            for m, (mk, v) in item["members"].items():
                if mk == "method":
                    lines += [f"    def {m}(self):", f"        return {v}"]
                elif mk == "property":
                    lines += ["    @property", f"    def {m}(self):", f"        return {v}"]
                elif mk == "cached":
                    lines += ["    @functools.cached_property", f"    def {m}(self):", f"        return {v}"]
                elif mk == "classmethod":
                    lines += ["    @classmethod", f"    def {m}(cls):", f"        return (cls.__name__, {v})"]
                elif mk == "staticmethod":
                    lines += ["    @staticmethod", f"    def {m}():", f"        return {v}"]
                elif mk == "nested":
                    lines += [f"    class {m}:", "        def value(self):", f"            return {v}"]
                else:
                    lines += [f"    {m} = {v}"]
            return lines
        if kind == "decorated":
            deco = f"deco_{name}"
            return [f"def {deco}(func):", "    @functools.wraps(func)", "    def wrapper():",
                    f"        return func() + {item['offset']}", "    return wrapper", "", f"@{deco}",
                    f"def {name}():", f"    return {item['value']}"]
        return [f"{name} = {item['value']!r}"]

    def source(self) -> str:
        self.version += 1
        lines = ["import dataclasses, enum, functools, typing", "from dataclasses import field",
                 "from enum import auto", "", f"VERSION = {self.version}", ""]
        exported = [n for n in self.exported if n in self.items]
        if exported:
            lines += [f"__all__ = {exported!r}", ""]
        for name, item in self.items.items():
            lines += self.item_text(name, item) + ["", ""]
        return "\n".join(lines)


def save_as(path, text, how):
    if how != "truncate":
        save(path, text, how)
        return
    # An editor that empties the file, then writes it a moment later.
    with open(path, "w") as f:
        f.flush()
        time.sleep(0.05)
        f.write(text)


def fresh_digest(folder, source):
    fresh = folder.parent / "fresh"
    fresh.mkdir(exist_ok=True)
    (fresh / "mod.py").write_text(source)
    done = subprocess.run([PYTHON, "-c", FRESH], cwd=fresh, capture_output=True, text=True, timeout=30,
                          env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stderr + "\n" + source
    return done.stdout.strip()


def digest_of(line):
    at = line.rfind("DG ")
    return line[at + 3:] if at >= 0 else None


SEEDS = [int(s) for s in os.environ.get("KIND_SEEDS", "27,36,52").split(",")]
STEPS = int(os.environ.get("KIND_STEPS", "22"))


@pytest.mark.parametrize("seed", SEEDS)
def test_kinds_in_generated_edit_sequences(project, seed):
    rng = random.Random(seed)
    model = Kinds(rng)
    source = model.source()
    project.write("app.py", APP)
    path = project.write("mod.py", source)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home), "QZ_MERGEEVENTSPERIOD": "0.02"})
    try:
        seen = live.wait_line("READY")
        expected = fresh_digest(project.folder, source)
        seen = live.wait_line(lambda line: digest_of(line) == expected, seen, timeout=30)
        history = []
        for _ in range(STEPS):
            history.append(model.step())
            source = model.source()
            how = rng.choice(["in_place", "rename", "recreate", "truncate"])
            history[-1] += f" ({how})"
            save_as(path, source, how)
            expected = fresh_digest(project.folder, source)
            try:
                seen = live.wait_line(lambda line: digest_of(line) == expected, seen, timeout=20)
            except AssertionError:
                last = [digest_of(line) for line in live.lines if digest_of(line) is not None][-1]
                want, got = set(expected.replace(" || ", " | ").split(" | ")), set(last.replace(" || ", " | ").split(" | "))
                engine = [line for line in live.lines if digest_of(line) is None][-12:]
                pytest.fail("after " + "; ".join(history) + f"\nsource:\n{source}\nplain python only:\n"
                            + "\n".join(sorted(want - got)) + "\nengine only:\n" + "\n".join(sorted(got - want))
                            + "\nengine lines:\n" + "\n".join(engine), pytrace=False)
        assert live.proc.poll() is None, live.output
    finally:
        live.stop()
