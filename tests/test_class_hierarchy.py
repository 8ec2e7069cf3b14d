"""Class hierarchies across modules: a base class in one module, the classes derived from it in
another, the base's module (or the other) saved while the program runs under `tessaly run`,
checked by what the program prints against a fresh plain-python run of the new texts."""
from __future__ import annotations

import pytest

from live import launch, plain_value, report_loop, requires_reload, save, wait_state  # noqa: F401  (launch)

pytestmark = requires_reload


def app_text(target: str) -> str:
    return "import time\nimport a, b\n" + report_loop(target, 0.05)


def follows(launch, tmp_path, files: dict, saved: str, text: str, target: str) -> None:
    """The program shows what a fresh run of the files shows, then, once `saved` is saved with
    `text`, what a fresh run of the new texts shows."""
    before = plain_value(tmp_path / "before", files, "a, b", target)
    after = plain_value(tmp_path / "after", {**files, saved: text}, "a, b", target)
    assert before != after
    live = launch({"app.py": app_text(target), **files})
    mark = wait_state(live, before)
    save(live.folder / saved, text)
    wait_state(live, after, mark, timeout=30)


ABSTRACT = "import abc\n\nclass Base(abc.ABC):\n    @abc.abstractmethod\n    def f(self): ...\n"
TWO_ABSTRACT = ABSTRACT + "\n    @abc.abstractmethod\n    def g(self): ...\n"
DERIVED = ("from a import Base\n\nclass Child(Base):\n    def f(self):\n        return 1\n\n"
           "class Grand(Child):\n    pass\n")
# Which methods each class still lacks, and whether the grandchild can be made.
ABSTRACT_STATE = ("f'{sorted(b.Grand.__abstractmethods__)} {sorted(b.Child.__abstractmethods__)} "
                  "{sorted(a.Base.__abstractmethods__)} {b.Grand().f()}'")

SUPER = ("class Base:\n    limit = 3\n\n    def f(self):\n        return 'base'\n\n"
         "    @property\n    def p(self):\n        return 'p1'\n")
SUPER_DERIVED = ("from a import Base\n\nclass Child(Base):\n    def f(self):\n        return 'child+' + super().f()\n\n"
                 "    def g(self):\n        try:\n            return super().g()\n        except AttributeError:\n"
                 "            return 'none'\n")
SUPER_STATE = "f'{b.Child().f()} {b.Child().g()} {b.Child.limit} {b.Child().p}'"

# Per case: the files as the program starts, the saved file and its new text, what is shown.
CASES = {
    "abstract method added to the base": (
        {"a.py": ABSTRACT, "b.py": DERIVED}, "a.py", TWO_ABSTRACT, ABSTRACT_STATE),
    "abstract method removed from the base": (
        {"a.py": TWO_ABSTRACT, "b.py": DERIVED}, "a.py", ABSTRACT, ABSTRACT_STATE),
    "abstract method of the base made concrete": (
        {"a.py": TWO_ABSTRACT, "b.py": DERIVED}, "a.py",
        ABSTRACT + "\n    def g(self):\n        return 2\n", ABSTRACT_STATE),
    "concrete method of the base made abstract": (
        {"a.py": ABSTRACT + "\n    def g(self):\n        return 2\n", "b.py": DERIVED}, "a.py", TWO_ABSTRACT,
        ABSTRACT_STATE),
    "derived class implements the missing method": (
        {"a.py": TWO_ABSTRACT, "b.py": DERIVED}, "b.py",
        DERIVED.replace("class Grand", "    def g(self):\n        return 3\n\nclass Grand"), ABSTRACT_STATE),
    "base method changed under super()": (
        {"a.py": SUPER, "b.py": SUPER_DERIVED}, "a.py", SUPER.replace("'base'", "'base2'"), SUPER_STATE),
    "base method added that super() reaches": (
        {"a.py": SUPER, "b.py": SUPER_DERIVED}, "a.py", SUPER + "\n    def g(self):\n        return 'g'\n",
        SUPER_STATE),
    "base class attribute and property changed": (
        {"a.py": SUPER, "b.py": SUPER_DERIVED}, "a.py", SUPER.replace("limit = 3", "limit = 5").replace("'p1'", "'p2'"),
        SUPER_STATE),
}


@pytest.mark.parametrize("case", list(CASES))
def test_derived_classes_follow_their_base(launch, tmp_path, case):
    follows(launch, tmp_path, *CASES[case])


SLOTTED = "class S:\n    __slots__ = ('x',)\n\n    def __init__(self):\n        self.x = 1\n"
NAMED = "from typing import NamedTuple\n\nclass P(NamedTuple):\n    x: int = 0\n"

# A change the live class's instances cannot take (their layout was fixed when the class was
# made) fails the save with its reason; the class keeps working as before, and a later save that
# leaves the layout alone applies.
REFUSED = {
    "new slot": (
        SLOTTED, SLOTTED.replace("('x',)", "('x', 'y')").replace("self.x = 1\n", "self.x = 1\n        self.y = 2\n"),
        'Changed slots of class "a.S" (x to x, y)',
        SLOTTED.replace("('x',)", "['x']").replace("self.x = 1", "self.x = 5"),
        "f'{a.S().x} {a.S.__slots__}'"),
    "new field of a named tuple": (
        NAMED, NAMED + "    y: int = 5\n", 'Changed fields of named tuple "a.P"',
        NAMED + "\n    def twice(self):\n        return self.x * 2\n",
        "f'{a.P()} {a.P._fields} {a.P(4).twice() if hasattr(a.P, \"twice\") else None}'"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_change_of_the_instance_layout_is_refused(launch, tmp_path, case):
    old, refused, message, later, target = REFUSED[case]
    files = {"a.py": old, "b.py": "\n"}
    before = plain_value(tmp_path / "before", files, "a, b", target)
    after = plain_value(tmp_path / "after", {**files, "a.py": later}, "a, b", target)
    live = launch({"app.py": app_text(target), **files})
    mark = wait_state(live, before)
    save(live.folder / "a.py", refused)
    failed = live.wait_line("the changes were rolled back", mark, timeout=30)
    live.wait_line(message, failed)
    save(live.folder / "a.py", later)
    shown = wait_state(live, after, failed, timeout=30)
    assert [line for line in live.lines[mark + 1:shown] if "STATE " in line] == []


TYPED = "from typing import TypedDict\n\nclass P(TypedDict):\n    x: int\n"
TYPED_STATE = "(a.P.__annotations__, sorted(a.P.__required_keys__), sorted(a.P.__optional_keys__), a.P.__total__)"
NAMED_TWO = NAMED + "    y: int = 1\n"
# The program reads the fields through their accessors, on instances made with and without them.
NAMED_STATE = "(a.P(), a.P(5).y, a.P(5, 6).y, a.P._field_defaults, a.P.__annotations__, a.P(2)._replace(y=7))"


@pytest.mark.parametrize("old, new, target", [
    (TYPED, TYPED + "    y: str\n", TYPED_STATE),
    (TYPED + "    y: str\n", TYPED, TYPED_STATE),
    (TYPED, TYPED.replace("(TypedDict)", "(TypedDict, total=False)").replace("x: int", "x: float"), TYPED_STATE),
    (NAMED_TWO, NAMED_TWO.replace("y: int = 1", "y: int = 9"), NAMED_STATE),
    (NAMED_TWO, NAMED_TWO.replace("y: int = 1", "y: float = 1.5"), NAMED_STATE),
], ids=["typed dictionary key added", "typed dictionary key removed", "typed dictionary total and a type changed",
        "named tuple default changed", "named tuple type and default changed"])
def test_tables_made_from_the_whole_class_body_follow_it(launch, tmp_path, old, new, target):
    follows(launch, tmp_path, {"a.py": old, "b.py": "\n"}, "a.py", new, target)


def typed_state(*names: str) -> str:
    return (f"[(c.__annotations__, sorted(c.__required_keys__), sorted(c.__optional_keys__), c.__total__) "
            f"for c in [{', '.join(names)}]]")


DERIVED_TYPED = ("from typing import TypedDict\nfrom a import P\nimport a\n\nclass Q(P, total=False):\n    y: str\n\n"
                 "class R(Q):\n    z: bytes\n\nclass S(a.P, Q):\n    w: float\n")
SAME_MODULE = TYPED + "\nclass Q(P, total=False):\n    y: str\n"


@pytest.mark.parametrize("files, new, target", [
    ({"a.py": TYPED, "b.py": DERIVED_TYPED}, TYPED + "    v: list\n", typed_state("b.Q", "b.R", "b.S")),
    ({"a.py": TYPED + "    v: list\n", "b.py": DERIVED_TYPED}, TYPED, typed_state("b.Q", "b.R", "b.S")),
    ({"a.py": TYPED, "b.py": DERIVED_TYPED}, TYPED.replace("(TypedDict)", "(TypedDict, total=False)"),
     typed_state("b.Q", "b.R", "b.S", "a.P")),
    ({"a.py": SAME_MODULE, "b.py": "\n"}, SAME_MODULE.replace("x: int", "x: float\n    u: int"), typed_state("a.Q")),
], ids=["key added to the base", "key removed from the base", "base made not total", "derived in the same module"])
def test_typed_dictionaries_derived_from_a_changed_one_take_its_new_keys(launch, tmp_path, files, new, target):
    follows(launch, tmp_path, files, "a.py", new, target)


FLAG = "import enum\n\nclass Perm(enum.Flag):\n    R = 1\n    W = 2\n"
# The program combines and inverts members before the save: their cached answers must not stay.
FLAG_STATE = ("(repr(a.Perm.R | a.Perm.W | getattr(a.Perm, 'X', a.Perm.R)), repr(~a.Perm.R), "
              "[p.name for p in a.Perm], repr(a.Perm(3)))")


@pytest.mark.parametrize("old, new", [
    (FLAG, FLAG + "    X = 4\n"),
    (FLAG + "    X = 4\n", FLAG),
    (FLAG + "    X = 4\n", FLAG + "    X = 8\n"),
], ids=["member added", "member removed", "member value changed"])
def test_flag_combinations_take_every_member_in(launch, tmp_path, old, new):
    follows(launch, tmp_path, {"a.py": old, "b.py": "\n"}, "a.py", new, FLAG_STATE)


@pytest.mark.parametrize("old", [
    "class Base:\n    def __init_subclass__(cls, **kw):\n        cls.tag = 'one'\n",
    "class Base:\n    pass\n",
], ids=["changed", "added"])
def test_a_new_init_subclass_runs_for_classes_made_after_the_save(launch, old):
    new = "class Base:\n    def __init_subclass__(cls, **kw):\n        cls.tag = 'two'\n"
    files = {"a.py": old, "b.py": "from a import Base\n\nclass Child(Base):\n    pass\n"}
    # A class made by each turn of the loop meets the hook as it stands then.
    target = "(getattr(b.Child, 'tag', None), getattr(type('Later', (a.Base,), {}), 'tag', None))"
    live = launch({"app.py": app_text(target), **files})
    first = "'one'" if "one" in old else "None"
    mark = wait_state(live, f"({first}, {first})")
    save(live.folder / "a.py", new)
    live.wait_line('The classes derived from "a.Base" before this save were made with its __init_subclass__ as it '
                   'was then', mark, timeout=30)
    wait_state(live, f"({first}, 'two')", mark)
