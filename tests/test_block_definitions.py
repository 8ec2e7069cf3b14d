"""Functions and classes defined in the blocks of a compound top-level statement (`if`/`else`,
`try`/`except ImportError`, `if TYPE_CHECKING:`/`else:`, `with`) of an imported module, under
`tessaly run`. A save that changes such a block runs it again; what the program took earlier
(another module's `from mod import f`, a callback list, instances of a class) must reach the new
code, as with definitions at the top level, and show what a fresh plain-python run shows."""
from __future__ import annotations

from live import edited, follow_saves, launch, plain_value, report_loop, requires_reload, save, wait_state  # noqa: F401  (launch)

pytestmark = requires_reload

MOD = """
import functools
import sys
from typing import TYPE_CHECKING

if sys.version_info >= (3, 8):
    def pick():
        return "then1"

    class Base:
        def who(self):
            return "base1"

    class Shape(Base):
        sides = 3

        def who(self):
            return "shape1+" + super().who()

        def gone(self):
            return "gone"

        @staticmethod
        def kind():
            return "static1"

    @functools.lru_cache
    def cached():
        return "cached1"
else:
    def pick():
        return "else1"

try:
    from no_such_module import fallback
except ImportError:
    def fallback():
        return "fallback1"

if TYPE_CHECKING:
    from typing import Any
else:
    def typed():
        return "typed1"

with open(__file__) as _source:
    def opened():
        return "opened1"
"""

# Per save: the text replacements of MOD.
EDITS = [
    # new bodies in every block, a class attribute changed, a method removed and one added
    [('"then1"', '"then2"'), ('"base1"', '"base2"'), ('"shape1+"', '"shape2+"'), ("sides = 3", "sides = 4"),
     ('        def gone(self):\n            return "gone"\n', '        def added(self):\n            return "added"\n'),
     ('"fallback1"', '"fallback2"'), ('"static1"', '"static2"'), ('"cached1"', '"cached2"'), ('"typed1"', '"typed2"'), ('"opened1"', '"opened2"')],
    # the condition now takes the other branch: the live function runs the other definition
    [("(3, 8)", "(99, 0)"), ('"else1"', '"else2"')],
]

USER = """
import mod
from mod import pick, Base, Shape, fallback, typed, opened

CALLBACKS = [pick, fallback, typed, opened, Shape.kind]
SHAPE = Shape()

def call(f):
    try:
        return f()
    except AttributeError as e:
        return "no " + str(e).split("'")[-2]

def digest():
    return (f"{[f() for f in CALLBACKS]} {pick is mod.pick} {fallback is mod.fallback} "
            f"{SHAPE.who()} {type(SHAPE) is mod.Shape} {isinstance(SHAPE, mod.Base)} {Shape is mod.Shape} "
            f"{SHAPE.sides} {call(lambda: SHAPE.gone())} {call(lambda: SHAPE.added())} {mod.cached()}")
"""


def mod_after(count: int) -> str:
    return edited(MOD, EDITS, count)


def test_definitions_in_blocks_keep_their_live_objects(launch, tmp_path):
    files = {"mod.py": mod_after(0), "user.py": USER}
    # After the branch switch a fresh run has no classes (its branch defines none), while the
    # running program keeps those of the first branch (a block run again binds names, it does not
    # unbind them): what it shows is the state before, with the other branch's function.
    states = [plain_value(tmp_path / f"plain{n}", {**files, "mod.py": mod_after(n)}, "user", "user.digest()")
              for n in range(len(EDITS))]
    states.append(states[1].replace("'then2'", "'else2'", 1))
    live = follow_saves(launch, files, "user", "mod.py", [mod_after(n) for n in range(1, len(EDITS) + 1)], states)
    # The cache keeps its object too (its function takes the new code): nobody is told otherwise.
    assert not [line for line in live.lines if "is a new object" in line], live.output


ROLLED = """
import sys

if sys.version_info >= (3, 8):
    def pick():
        return PICK

    class Base:
        def who(self):
            return 0

    class Shape(Base):
        def who(self):
            return WHO
"""


def rolled(pick: str, who: str) -> str:
    return ROLLED.replace("PICK", pick).replace("WHO", who)


def test_failed_save_puts_back_block_definitions(launch):
    """A block that raises after its definitions ran is rolled back: the live function and class
    keep their old code, closures and members; the next good save gives them the new, a method's
    use of super() coming and going included, and the bound method taken before runs it."""
    call = "(pick(), WHO(), pick is levels.pick, type(SHAPE) is levels.Shape)"
    app = ("import time\nimport levels\nfrom levels import pick, Shape\nSHAPE = Shape()\nWHO = SHAPE.who\n" +
           report_loop(call, 0.05))
    live = launch({"levels.py": rolled("1", "1"), "app.py": app})
    mark = wait_state(live, "(1, 1, True, True)")
    broken = rolled("2", "super().who() + 2") + "\n    raise ValueError('not yet')\n"
    save(live.folder / "levels.py", broken)
    mark = live.wait_line("Fix your changes", mark, timeout=30)
    save(live.folder / "levels.py", rolled("3", "super().who() + 3"))
    mark = wait_state(live, "(3, 3, True, True)", mark, timeout=30)
    save(live.folder / "levels.py", rolled("4", "4"))
    wait_state(live, "(4, 4, True, True)", mark, timeout=30)
    states = [line for line in live.lines if line.startswith("STATE")]
    assert states == ["STATE (1, 1, True, True)", "STATE (3, 3, True, True)", "STATE (4, 4, True, True)"], live.output


DECORATED = """
import contextlib
import dataclasses
import functools
import sys


def tagged(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return "<" + fn(*args) + ">"
    return wrapper


def bare(fn):
    def inner(*args):
        return "[" + fn(*args) + "]"
    return inner


def times(n):
    def deco(fn):
        def run():
            return fn() * n
        return run
    return deco


if sys.version_info >= (3, 8):
    @functools.lru_cache
    def cached():
        return "cached1"

    @tagged
    def shout():
        return "shout1"

    @bare
    def plain():
        return "plain1"

    @staticmethod
    def still():
        return "still1"

    @contextlib.contextmanager
    def opened():
        yield "opened1"

    @times(1)
    def repeated():
        return "r1"

    @dataclasses.dataclass
    class Point:
        x: int = 1

        def norm(self):
            return "norm1"

    class Box:
        @property
        def size(self):
            return "size1"

        @functools.cached_property
        def area(self):
            return "area1"

        @property
        def level(self):
            return "level1" + self._level

        @level.setter
        def level(self, value):
            self._level = value + "-set1"

        _level = ""

        @classmethod
        def make(cls):
            return "make1"
"""

DECORATED_USER = """
import mod
from mod import cached, shout, plain, still, opened, Point, Box

BOX = Box()
POINT = Point()
SIZE = Box.size
LEVEL = Box.level
SET_LEVEL = Box.level.fset

def digest():
    with opened() as value:
        pass
    SET_LEVEL(BOX, "a")
    first = LEVEL.fget(BOX)
    BOX.level = "b"
    return (f"{cached()} {shout()} {plain()} {still()} {value} {mod.repeated()} {POINT.norm()} "
            f"{POINT == mod.Point()} {Point is mod.Point} {BOX.size} {SIZE.fget(BOX)} {BOX.area} {Box.make()} "
            f"{cached is mod.cached} {shout is mod.shout} {opened is mod.opened} "
            f"{first} {BOX.level} {LEVEL is Box.level}")
"""


def test_decorated_definitions_in_blocks_keep_their_live_objects(launch, tmp_path):
    """Each decorator's result made before the save (a cache that holds the old result, a
    wrapper with or without functools.wraps, a static method, a context manager, a data class,
    a property, a cached property that stored its old value on an instance) reaches the new code;
    a definition whose decorator changed is the statement's new object, and the user is told. A
    property with a setter, and its accessors taken before, run the new getter and setter."""
    changed = [(f'"{word}1"', f'"{word}2"') for word in
               ("cached", "shout", "plain", "still", "opened", "r", "norm", "size", "area", "make", "level",
                "-set")]
    text = [DECORATED, edited(DECORATED, [changed + [("times(1)", "times(2)")]], 1)]
    files = {"mod.py": text[0], "user.py": DECORATED_USER}
    states = [plain_value(tmp_path / f"plain{n}", {**files, "mod.py": text[n]}, "user", "user.digest()")
              for n in range(2)]
    live = follow_saves(launch, files, "user", "mod.py", text[1:], states)
    told = [line for line in live.lines if "is a new object" in line]
    assert [line.split('"')[1] for line in told] == ["repeated"], live.output


CLASS_BLOCKS = """
import functools
import sys


class Base:
    def who(self):
        return "base"


class Shape(Base):
    if sys.version_info >= (3, 8):
        def who(self):
            return "shape1+" + super().who()

        @staticmethod
        def kind():
            return "static1"

        @property
        def size(self):
            return "size1"

        @functools.lru_cache
        def cached(self):
            return "cached1"

        @property
        def mass(self):
            return "mass1" + getattr(self, "_mass", "")

        @mass.setter
        def mass(self, value):
            self._mass = value + "-set1"
    else:
        def who(self):
            return "else1"

    try:
        from no_such_module import fallback
    except ImportError:
        def fallback(self):
            return "fallback1"

    def plain(self):
        return "plain1"
"""

CLASS_USER = """
from mod import Shape

SHAPE = Shape()
WHO = SHAPE.who
FALLBACK = Shape.fallback
KIND = Shape.kind
MASS = Shape.mass

def digest():
    MASS.fset(SHAPE, "m")
    return (f"{WHO()} {FALLBACK(SHAPE)} {KIND()} {SHAPE.size} {SHAPE.cached()} {SHAPE.plain()} "
            f"{Shape.who.__qualname__} {MASS.fget(SHAPE)} {MASS is Shape.mass}")
"""


def test_definitions_in_class_body_blocks_update_as_methods(launch, tmp_path):
    """Methods defined in an `if`/`try` block of a class body: a bound method, a function, a
    static method and a property with a setter taken before the save run the new code, as the
    class's other methods do."""
    saves = [[('"shape1+"', '"shape2+"'), ('"static1"', '"static2"'), ('"size1"', '"size2"'),
              ('"mass1"', '"mass2"'), ('"-set1"', '"-set2"'),
              ('"cached1"', '"cached2"'), ('"fallback1"', '"fallback2"'), ('"plain1"', '"plain2"')],
             [("(3, 8)", "(99, 0)"), ('"else1"', '"else2"')]]
    texts = [edited(CLASS_BLOCKS, saves, n) for n in range(len(saves) + 1)]
    files = {"mod.py": texts[0], "user.py": CLASS_USER}
    states = [plain_value(tmp_path / f"plain{n}", {**files, "mod.py": texts[n]}, "user", "user.digest()")
              for n in range(len(saves))]
    # After the branch switch a fresh run has no static method, property or cache (its branch
    # defines none), while the running class keeps those of the first branch.
    states.append(states[1].replace("shape2+base", "else2", 1))
    live = follow_saves(launch, files, "user", "mod.py", texts[1:], states)
    assert not [line for line in live.lines if "is a new object" in line], live.output
