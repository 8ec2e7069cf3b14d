"""Data classes that derive from a data class whose fields a save changes, in the same module or
in other modules: programs under `tessaly run`, the base's module edited on disk, checked by
what they print against a fresh plain-python run of the new texts."""
from __future__ import annotations

import pytest

from live import launch, plain_value, report_loop, requires_reload, save, wait_state  # noqa: F401  (launch)

pytestmark = requires_reload

# What the program and the plain run print of each class: an instance (the fields without a
# default given 10, 11, ...), the field table, the signature, the match arguments, which fields
# take part in equality, a method of the class, and whether instances are frozen and keep a
# __dict__.
PROBE = '''
import dataclasses, inspect

def one(cls):
    required = [f.name for f in dataclasses.fields(cls)
                if f.init and f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING]
    obj = cls(**{name: 10 + i for i, name in enumerate(required)})
    names = [f.name for f in dataclasses.fields(cls)]
    compared = [f.name for f in dataclasses.fields(cls)
                if f.init and obj != dataclasses.replace(obj, **{f.name: getattr(obj, f.name) + 1})]
    text = (f"{obj!r} fields={','.join(names)} sig={inspect.signature(cls)} "
            f"match={getattr(cls, '__match_args__', None)} eq={','.join(compared)} "
            f"total={obj.total() if hasattr(obj, 'total') else '-'} dict={hasattr(obj, '__dict__')}")
    try:
        setattr(obj, names[0], 99)
        return text + " mutable"
    except dataclasses.FrozenInstanceError:
        return text + " frozen"

def describe(*classes):
    return " || ".join(one(cls) for cls in classes)
'''


def app_text(imports: str, target: str) -> str:
    return f"import time\nimport probe\nimport {imports}\n" + report_loop(f"probe.describe({target})", 0.05)


def plain_state(folder, files: dict, imports: str, target: str) -> str:
    """What the probe gives in a fresh plain-python run of the texts."""
    return plain_value(folder, {"probe.py": PROBE, **files}, f"probe, {imports}", f"probe.describe({target})")


DC = "from dataclasses import dataclass\n"
BASE = DC + "\n@dataclass\nclass Base:\n    x: int = 0\n"
CHILD = DC + "from a import Base\n\n@dataclass\nclass Child(Base):\n    y: int = 1\n\n    def total(self):\n        return self.x + self.y\n"

# Per case: the files as the program starts, the new text of a.py, the modules the probe
# imports and the classes it describes.
CASES = {
    "field added": (
        {"a.py": BASE, "b.py": CHILD},
        BASE + "    z: int = 2\n", "a, b", "b.Child, a.Base"),
    "field removed": (
        {"a.py": BASE + "    z: int = 2\n", "b.py": CHILD},
        BASE, "a, b", "b.Child"),
    "default and type changed": (
        {"a.py": BASE, "b.py": CHILD},
        BASE.replace("x: int = 0", "x: float = 7"), "a, b", "b.Child"),
    "field excluded from equality and init": (
        {"a.py": BASE.replace("import dataclass", "import dataclass, field"), "b.py": CHILD},
        BASE.replace("import dataclass", "import dataclass, field") +
        "    w: int = field(default=4, compare=False)\n    v: int = field(default=5, init=False)\n", "a, b", "b.Child"),
    "chain of three modules": (
        {"a.py": BASE, "b.py": CHILD,
         "c.py": DC + "from b import Child\n\n@dataclass\nclass Leaf(Child):\n    w: int = 3\n"},
        BASE + "    z: int = 2\n", "a, b, c", "c.Leaf, b.Child"),
    "subclass in the same module": (
        {"a.py": BASE + "\n\n@dataclass\nclass Same(Base):\n    w: int = 5\n"},
        BASE + "    z: int = 2\n\n\n@dataclass\nclass Same(Base):\n    w: int = 5\n", "a", "a.Same"),
    "subclass in the same module changed too": (
        {"a.py": BASE + "\n\n@dataclass\nclass Same(Base):\n    w: int = 5\n"},
        BASE + "    z: int = 2\n\n\n@dataclass\nclass Same(Base):\n    w: int = 6\n    v: int = 7\n", "a", "a.Same"),
    "slotted classes, default changed": (
        {"a.py": BASE.replace("@dataclass", "@dataclass(slots=True)"),
         "b.py": CHILD.replace("@dataclass", "@dataclass(slots=True)")},
        BASE.replace("@dataclass", "@dataclass(slots=True)").replace("x: int = 0", "x: int = 4"), "a, b", "b.Child"),
    "frozen classes": (
        {"a.py": BASE.replace("@dataclass", "@dataclass(frozen=True)"),
         "b.py": CHILD.replace("@dataclass", "@dataclass(frozen=True)")},
        BASE.replace("@dataclass", "@dataclass(frozen=True)") + "    z: int = 2\n", "a, b", "b.Child"),
    "plain class between data classes": (
        {"a.py": BASE,
         "b.py": "from a import Base\n\nclass Plain(Base):\n    def total(self):\n        return -self.x\n",
         "c.py": DC + "from b import Plain\n\n@dataclass\nclass Leaf(Plain):\n    w: int = 3\n"},
        BASE + "    z: int = 2\n", "a, b, c", "b.Plain, c.Leaf"),
    # The decorator refuses a second registration of a name.
    "registering decorator of the subclass": (
        {"a.py": BASE,
         "b.py": DC + "from a import Base\n\nnames = []\n\ndef register(cls):\n    assert cls.__name__ not in names\n"
                      "    names.append(cls.__name__)\n    return cls\n\n@register\n@dataclass\nclass Child(Base):\n"
                      "    y: int = 1\n"},
        BASE + "    z: int = 2\n", "a, b", "b.Child"),
    "registering decorator of the edited class": (
        {"a.py": DC + "\nnames = []\n\ndef register(cls):\n    assert cls.__name__ not in names\n"
                      "    names.append(cls.__name__)\n    return cls\n\n@register\n" + BASE[len(DC) + 1:],
         "b.py": CHILD},
        DC + "\nnames = []\n\ndef register(cls):\n    assert cls.__name__ not in names\n"
             "    names.append(cls.__name__)\n    return cls\n\n@register\n" + BASE[len(DC) + 1:] + "    z: int = 2\n",
        "a, b", "b.Child, a.Base"),
    "written methods of the subclass kept": (
        {"a.py": BASE,
         "b.py": DC + "from a import Base\n\n@dataclass(eq=False)\nclass Child(Base):\n    y: int = 1\n\n"
                      "    def __repr__(self):\n        return f'C<{self.x}>'\n\n"
                      "    def __eq__(self, other):\n        return self.x == other.x\n"},
        BASE + "    z: int = 2\n", "a, b", "b.Child"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_derived_data_classes_follow_their_base(launch, tmp_path, case):
    files, new_a, imports, target = CASES[case]
    before = plain_state(tmp_path / "before", files, imports, target)
    after = plain_state(tmp_path / "after", {**files, "a.py": new_a}, imports, target)
    assert before != after
    live = launch({"probe.py": PROBE, "app.py": app_text(imports, target), **files})
    mark = wait_state(live, before)
    save(live.folder / "a.py", new_a)
    wait_state(live, after, mark, timeout=30)
    assert "keeps the fields" not in live.output


# A change the derived class cannot take fails the whole save, with a message that names the
# class; every class keeps what it had: the next save that both can take applies as a fresh run
# of its text would.
REFUSED = {
    "field without a default after one with a default": (
        DC + "from a import Base\n\n@dataclass\nclass Child(Base):\n    y: int\n",
        BASE.replace(" = 0", ""), BASE.replace(" = 0", "") + "    z: int = 2\n", BASE.replace(" = 0", "") + "    z: int\n",
        "Data class \"b.Child\" cannot take the change of its base class \"a.Base\" "
        "(TypeError: non-default argument 'y' follows default argument)"),
    "new field of a slotted subclass": (
        CHILD.replace("@dataclass", "@dataclass(slots=True)"),
        BASE, BASE + "    z: int = 2\n", BASE.replace("x: int = 0", "x: int = 5"),
        "Changed slots of class \"b.Child\" (x, y to x, z, y)"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_change_the_derived_class_cannot_take_is_refused(launch, tmp_path, case):
    child, old_a, refused_a, next_a, message = REFUSED[case]
    files = {"a.py": old_a, "b.py": child}
    target = "b.Child, a.Base"
    before = plain_state(tmp_path / "before", files, "a, b", target)
    after = plain_state(tmp_path / "after", {**files, "a.py": next_a}, "a, b", target)
    live = launch({"probe.py": PROBE, "app.py": app_text("a, b", target), **files})
    mark = wait_state(live, before)
    save(live.folder / "a.py", refused_a)
    live.wait_line("the changes were rolled back", mark, timeout=30)
    failed = live.wait_line(message, mark)
    save(live.folder / "a.py", next_a)
    shown = wait_state(live, after, failed, timeout=30)
    states = [line for line in live.lines[mark + 1:shown] if "STATE " in line]
    assert states == [], states


def test_a_derived_class_no_reload_can_reach_keeps_its_fields_and_the_user_is_told(launch, tmp_path):
    # A class made inside a function has no statement of its own to run again.
    maker = DC + "from a import Base\n\ndef make():\n    @dataclass\n    class Local(Base):\n        y: int = 1\n    return Local\n\nLocal = make()\n"
    files = {"a.py": BASE, "b.py": maker}
    live = launch({"probe.py": PROBE, "app.py": app_text("a, b", "b.Local, a.Base"), **files})
    mark = wait_state(live, plain_state(tmp_path / "before", files, "a, b", "b.Local, a.Base"))
    save(live.folder / "a.py", BASE + "    z: int = 2\n")
    told = live.wait_line('Data class "b.make.Local" keeps the fields it had before the change of its base '
                          'class "a.Base"', mark, timeout=30)
    shown = live.wait_line(lambda line: "STATE " in line and "Base(x=0, z=2) fields=x,z" in line, mark)
    assert "make.<locals>.Local(x=0, y=1) fields=x,y sig=(x: int = 0, y: int = 1)" in live.lines[shown] and told > mark
