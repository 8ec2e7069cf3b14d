"""Enum members whose value a save changes, under `tessaly run`. A member of an enum with a data
type (IntEnum, StrEnum, IntFlag, `class E(int, Enum)`, a float or a class of the program's own
mixed in) is its value: the running program must see the new value everywhere (comparison,
hashing, formatting, lookup by value and name, pickling, the references it took before the save),
as a fresh plain-python run of the new text shows it."""
from __future__ import annotations

from live import edited, follow_saves, launch, plain_value, report_loop, requires_reload, save, wait_state  # noqa: F401  (launch)

pytestmark = requires_reload

SHAPES = """
import enum

class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2

class Name(enum.StrEnum):
    A = "a"
    B = "b"

class Perm(enum.IntFlag):
    R = 4
    W = 2

class Num(int, enum.Enum):
    ONE = 1
    TWO = 2

class Ratio(float, enum.Enum):
    HALF = 0.5

class Point:
    def __init__(self, x):
        self.x = x * 10

    def __repr__(self):
        return f"P{self.x}"

    def __eq__(self, other):
        return isinstance(other, Point) and other.x == self.x

    def __hash__(self):
        return self.x

class Spot(Point, enum.Enum):
    A = 1

class Counted(enum.IntEnum):
    P = enum.auto()
    Q = enum.auto()

class Planet(enum.Enum):
    EARTH = (5.9, 6.3)

    def __init__(self, mass, radius):
        self.mass = mass

class Plain(enum.Enum):
    X = 1
    Y = 2

class Mode(enum.IntEnum):
    ON = 1
"""

# Per save: the text replacements of SHAPES.
EDITS = [
    [("LOW = 1", "LOW = 5"), ('A = "a"', 'A = "z"'), ("R = 4", "R = 8"), ("ONE = 1", "ONE = 10"),
     ("    TWO = 2\n", "    TWO = 2\n    THREE = 3\n"), ("HALF = 0.5", "HALF = 0.25"), ("A = 1", "A = 3"),
     ("    P = enum.auto()", "    O = enum.auto()\n    P = enum.auto()"), ("(5.9, 6.3)", "(7.1, 6.3)"),
     ("X = 1", "X = 7"), ("ON = 1", "ON = 2")],
    [("LOW = 5", "LOW = 6"), ('A = "z"', 'A = "y"')],
]

# The program takes its references at import, before any save: a list, dictionary values, an
# instance attribute, a module global; dictionary keys (a plain and an ordered dictionary) and a
# set hold members too, and keep their objects and order. What cannot take the new member: a
# tuple, a frozen set, a key whose new value another key of its dictionary holds (CLASH), and the
# locals of a running thread and of a suspended generator (Mode.ON, which nothing else holds).
PROBE = """
import collections
import pickle
import threading
import time
import shapes
from shapes import Level, Name, Perm, Num, Ratio, Spot, Counted, Planet, Plain

CASES = [(Level, "LOW"), (Name, "A"), (Perm, "R"), (Num, "ONE"), (Ratio, "HALF"), (Spot, "A"),
         (Counted, "P"), (Counted, "Q"), (Planet, "EARTH"), (Plain, "X")]
LIST = [getattr(c, n) for c, n in CASES]
HELD = {i: getattr(c, n) for i, (c, n) in enumerate(CASES)}
LOW = Level.LOW

class Box:
    pass

box = Box()
box.held = Name.A
KEYS = {Level.HIGH: "high", Level.LOW: "low", Name.A: "a", 7: "seven"}
ORDERED = collections.OrderedDict([(Name.B, 2), (Name.A, 1)])
SEEN = {Name.A, Level.LOW}
HOLDERS = (KEYS, ORDERED, SEEN)
PAIR = (Level.LOW, Level.HIGH)
FROZEN = frozenset({Name.A})
CLASH = {Level.LOW: "low", 5: "five"}

def hold_in_frame():
    held = shapes.Mode.ON
    while held:
        time.sleep(0.05)

def hold_in_generator():
    held = shapes.Mode.ON
    yield held

threading.Thread(target=hold_in_frame, daemon=True).start()
GEN = hold_in_generator()
next(GEN)

def same(got, expected):
    return len(got) == len(expected) and all(a is b for a, b in zip(got, expected))

def one(i, cls, name):
    cur = getattr(cls, name)
    v = cur.value
    extra = getattr(cur, "x", None), getattr(cur, "mass", None)
    return " ".join(map(str, [
        repr(cur), str(cur), format(cur), cur == v, hash(cur) == hash(v), cls(v) is cur, cls[name] is cur,
        pickle.loads(pickle.dumps(cur)) is cur, LIST[i] is cur, HELD[i] is cur, isinstance(cur, cls),
        [m.value for m in cls], extra]))

def digest():
    cases = " | ".join(one(i, c, n) for i, (c, n) in enumerate(CASES))
    keyed = (same(list(KEYS), [Level.HIGH, Level.LOW, Name.A, 7]), [KEYS[k] for k in (Level.LOW, Name.A)],
             same(list(ORDERED), [Name.B, Name.A]), ORDERED[Name.A], Name.A in SEEN and Level.LOW in SEEN,
             sorted(m is Name.A or m is Level.LOW for m in SEEN), HOLDERS == (KEYS, ORDERED, SEEN) and
             all(a is b for a, b in zip(HOLDERS, (KEYS, ORDERED, SEEN))))
    return (f"{cases} | {LOW is Level.LOW} {box.held is Name.A} {Perm.R | Perm.W!r} {int(Perm.R | Perm.W)} "
            f"{Level.LOW + 1} {Name.A.upper()} | {keyed}")
"""


def shapes_after(count: int) -> str:
    return edited(SHAPES, EDITS, count)


def test_members_take_new_values_everywhere(launch, tmp_path):
    files = {"shapes.py": shapes_after(0), "probe.py": PROBE}
    texts = [shapes_after(n) for n in range(len(EDITS) + 1)]
    states = [plain_value(tmp_path / f"plain{n}", {**files, "shapes.py": text}, "probe", "probe.digest()")
              for n, text in enumerate(texts)]
    live = follow_saves(launch, files, "probe", "shapes.py", texts[1:], states)
    # The clashing key, the frozen set, the tuple and the frames still hold the members made at
    # the start: the user is told when those are renewed.
    told = [line for line in live.lines if "holds its value as its data" in line]
    assert any('"Level.LOW"' in line and "1 dictionary key" in line and "1 tuple " in line and "(1 -> 5)" in line
               for line in told), live.output
    assert any('"Name.A"' in line and "1 set " in line and "('a' -> 'z')" in line for line in told), live.output
    assert any('"Mode.ON"' in line and "in 2 running frames' locals of" in line for line in told), live.output
    assert not any('"Num.ONE"' in line and ("key" in line or "set" in line) for line in told), live.output


FAILING = """
import enum

class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2

HELD = [Level.LOW]
KEYS = {Level.LOW: "low"}
SEEN = {Level.LOW}
"""


def test_failed_save_keeps_the_old_members(launch, tmp_path):
    """A save whose later statement raises is rolled back whole: the renewed member goes, the
    old one is the member again in every place; the next good save renews it."""
    call = ("(Level.LOW.value, Level(Level.LOW.value) is Level.LOW, HELD[0] is Level.LOW, Level.LOW == 1, "
            "Level['LOW'] is Level.LOW, next(iter(KEYS)) is Level.LOW, next(iter(SEEN)) is Level.LOW)")
    app = "import time\nfrom levels import Level, HELD, KEYS, SEEN\n" + report_loop(call, 0.05)
    live = launch({"levels.py": FAILING, "app.py": app})
    mark = wait_state(live, "(1, True, True, True, True, True, True)")
    save(live.folder / "levels.py", FAILING.replace("LOW = 1", "LOW = 5") + "\nraise ValueError('not yet')\n")
    mark = live.wait_line("Fix your changes", mark, timeout=30)
    save(live.folder / "levels.py", FAILING.replace("LOW = 1", "LOW = 5").replace("HIGH = 2", "HIGH = 3"))
    wait_state(live, "(5, True, True, False, True, True, True)", mark, timeout=30)
    # The program's threads wait while a reload runs and while it is rolled back: no state of
    # the failed save is ever seen.
    states = [line for line in live.lines if line.startswith("STATE")]
    assert states == ["STATE (1, True, True, True, True, True, True)",
                      "STATE (5, True, True, False, True, True, True)"], live.output


MANY = """
import enum

class Size(enum.IntEnum):
    XS = 1
    S = 2
    M = 3
    L = 4
    XL = 5
    SMALL = 2
"""

MANY_PROBE = """
from many import Size

HELD = [Size.XS, Size.S, Size.M, Size.L, Size.XL]
BY_NAME = {m.name: m for m in HELD}

def digest():
    names = ("XS", "S", "M", "L", "XL")
    return (f"{[int(Size[n]) for n in names]} {[HELD[i] is Size[n] for i, n in enumerate(names)]} "
            f"{[BY_NAME[n] is Size[n] for n in names]} {Size.SMALL is Size.S} {[Size(int(m)).name for m in Size]} "
            f"{[m.name for m in Size]}")
"""


def test_members_renewed_together(launch, tmp_path):
    """A save that changes several members of one enum (one left as it was, an alias beside):
    each renewed member is the one every reference holds, as a fresh run of the text shows."""
    saves = [[("XS = 1", "XS = 10"), ("S = 2", "S = 20"), ("L = 4", "L = 40"), ("XL = 5", "XL = 50"),
              ("SMALL = 2", "SMALL = 20")]]
    texts = [edited(MANY, saves, n) for n in range(2)]
    files = {"many.py": texts[0], "probe.py": MANY_PROBE}
    states = [plain_value(tmp_path / f"plain{n}", {**files, "many.py": text}, "probe", "probe.digest()")
              for n, text in enumerate(texts)]
    follow_saves(launch, files, "probe", "many.py", texts[1:], states)


ODD_HOLDERS = """
import enum

class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Ratio(float, enum.Enum):
    HALF = 0.5
"""

# Holders whose shape the key swap must not change: a dictionary with a removed entry before the
# place a suspended generator has reached in it, a subclass whose `__setitem__` files each value
# under a list (another write would nest the lists), one that refuses writes once built; and the
# weak references of a weak-key dictionary and a weak set, whose keys hash as their members.
ODD_PROBE = """
import weakref
from odd import Level, Ratio

WEAK = weakref.WeakKeyDictionary({Ratio.HALF: "half"})
WEAK_SET = weakref.WeakSet([Ratio.HALF])

WALKED = {"gone": 0, Level.LOW: "low", Level.HIGH: "high", "x": "x"}
del WALKED["gone"]

def walk():
    for key in WALKED:
        yield key

GEN = walk()
FIRST = next(GEN)
REST = None

class Multi(dict):
    def __setitem__(self, key, value):
        super().__setitem__(key, [*self.get(key, []), value])

MULTI = Multi()
MULTI[Level.LOW] = "a"
MULTI["z"] = "b"

class Frozen(dict):
    def _refuse(self, *args):
        raise TypeError("frozen")

    __setitem__ = __delitem__ = clear = update = _refuse

FROZEN = Frozen({Level.HIGH: "high", "y": 1})

def digest():
    global REST
    if REST is None and Level.LOW.value != 1:
        REST = [str(key) for key in GEN]
    return (Level.LOW.value, FIRST is Level.LOW, REST, dict(MULTI), list(MULTI)[0] is Level.LOW,
            dict(FROZEN), list(FROZEN)[0] is Level.HIGH, FROZEN.get(Level.HIGH), WEAK.get(Ratio.HALF),
            Ratio.HALF in WEAK_SET, [key is Ratio.HALF for key in WEAK])
"""


def test_odd_key_holders_keep_their_shape(launch, tmp_path):
    """Key swaps in a dictionary that a suspended generator walks, and in dictionary subclasses
    with their own writes, and in weak-key holders: every entry is met once, no value is written
    twice, nothing is lost."""
    saves = [[("LOW = 1", "LOW = 5"), ("HIGH = 2", "HIGH = 6"), ("HALF = 0.5", "HALF = 0.25")]]
    texts = [edited(ODD_HOLDERS, saves, n) for n in range(2)]
    files = {"odd.py": texts[0], "probe.py": ODD_PROBE}
    states = [plain_value(tmp_path / f"plain{n}", {**files, "odd.py": text}, "probe", "probe.digest()")
              for n, text in enumerate(texts)]
    follow_saves(launch, files, "probe", "odd.py", texts[1:], states)
