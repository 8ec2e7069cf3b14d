"""Definitions whose name does not hold the object their statement made: a class decorator that
binds a subclass (or something else) under the class's name, a function decorator that keeps the
function inside an object, a function the program itself replaced or deleted. Programs under
`tessaly run`, a module edited on disk, checked by what they print against a fresh plain-python
run of the new text."""
from __future__ import annotations

from live import edited, follow_saves, launch, plain_value, report_loop, requires_reload, save, wait_state  # noqa: F401  (launch)

pytestmark = requires_reload

CLASSES = '''
import dataclasses, functools

def same_name_subclass(cls):
    class Sub(cls):
        def extra(self):
            return "extra"
    Sub.__name__ = cls.__name__
    Sub.__qualname__ = cls.__qualname__
    return Sub

def typed_subclass(cls):
    return type(cls.__name__, (cls,), {"__module__": cls.__module__})

class Base:
    def m(self):
        return "base"

@same_name_subclass
class A(Base):
    kind = "a1"

    def m(self):
        return "A1+" + super().m()

    def gone(self):
        return "gone"

    @property
    def p(self):
        return "p1"

@typed_subclass
class B:
    x = 1

    def m(self):
        return f"B1 {self.x}"

@functools.total_ordering
class C:
    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return self.v == other.v

    def __lt__(self, other):
        return self.v < other.v

@dataclasses.dataclass
class D:
    v: int = 1

    def m(self):
        return f"D1 {self.v}"

a, b = A(), B()

def describe():
    added = getattr(a, "added", None)
    return " | ".join([a.m(), getattr(a, "gone", lambda: "-")(), added() if added else "-", a.extra(), a.kind, a.p,
                       b.m(), str(C(1) > C(2)), str(C(1) <= C(2)), D().m(), repr(D(3))])
'''

CLASSES_NEW = (CLASSES
               .replace('kind = "a1"', 'kind = "a2"')
               .replace('"A1+"', '"A2+"')
               .replace('    def gone(self):\n        return "gone"\n', '    def added(self):\n        return "added"\n')
               .replace('"p1"', '"p2"')
               .replace("x = 1", "x = 2")
               .replace('f"B1', 'f"B2')
               .replace("return self.v < other.v", "return self.v > other.v")
               .replace('f"D1', 'f"D2'))


def program(call: str) -> str:
    return "import time\nimport a\n" + report_loop(call, 0.05)


def test_members_of_a_class_that_a_decorator_replaced_by_a_subclass_follow_the_save(launch, tmp_path):
    # The instances were made before the save, from the classes the decorators bound.
    before = plain_value(tmp_path / "before", {"a.py": CLASSES}, "a", "a.describe()")
    after = plain_value(tmp_path / "after", {"a.py": CLASSES_NEW}, "a", "a.describe()")
    assert before != after
    live = launch({"a.py": CLASSES, "app.py": program("a.describe()")})
    mark = wait_state(live, before)
    save(live.folder / "a.py", CLASSES_NEW)
    wait_state(live, after, mark, timeout=30)
    assert "Update Method: A.m" in live.output and "Delete Method: A.gone" in live.output


def test_a_class_deleted_after_a_failed_save_is_bound_again_to_what_the_decorator_made(launch, tmp_path):
    # The save deletes the class, then fails on a later statement: the rollback binds the name to
    # the subclass the decorator made, not to the class the body made.
    start = CLASSES + "\nvalue = 1\n"
    broken = start.replace("@same_name_subclass\nclass A(Base):", "class Other(Base):").replace("value = 1", "value = 1 / 0")
    call = "(a.A.__mro__[1].__name__, a.A().extra(), a.A().m())"
    live = launch({"a.py": start, "app.py": program(call)})
    mark = wait_state(live, "('A', 'extra', 'A1+base')")
    save(live.folder / "a.py", broken)
    failed = live.wait_line("Fix your changes and save to reload", mark, timeout=30)
    save(live.folder / "a.py", start.replace('"A1+"', '"A3+"'))
    shown = wait_state(live, "('A', 'extra', 'A3+base')", failed, timeout=30)
    assert [line for line in live.lines[mark + 1:shown] if "STATE " in line] == []


# The program keeps some functions of `a` where the module's namespace does not reach them, and
# drops or rebinds others; the save changes every one of them.
FUNCTIONS = '''
class Box:
    def __init__(self, f):
        self.f = f

    def __call__(self):
        return self.f()

@Box
def boxed():
    return "b1"

def gone():
    return "g1"

def dropped():
    return "d1"

def rebound():
    return "r1"

def kept():
    return "k1"

class K:
    def meth(self):
        return "m1"

    def other(self):
        return "o1"
'''
FUNCTIONS_NEW = FUNCTIONS
for old in ("b", "g", "d", "r", "k", "m", "o"):
    FUNCTIONS_NEW = FUNCTIONS_NEW.replace(f'"{old}1"', f'"{old}2"')

PROGRAM = '''
import a
kept_elsewhere = [a.gone]
del a.gone, a.dropped, a.K.meth
a.rebound = lambda: "other"

def describe():
    return " ".join([a.boxed(), kept_elsewhere[0](), a.rebound(), a.kept(), a.K().other()])
'''


def test_a_changed_function_reaches_the_live_function_wherever_the_program_keeps_it(launch, tmp_path):
    files = {"a.py": FUNCTIONS, "prog.py": PROGRAM}
    before = plain_value(tmp_path / "before", files, "prog", "prog.describe()")
    after = plain_value(tmp_path / "after", {**files, "a.py": FUNCTIONS_NEW}, "prog", "prog.describe()")
    assert (before, after) == ("b1 g1 other k1 o1", "b2 g2 other k2 o2")
    live = launch({**files, "app.py": "import time\nimport prog\n" + report_loop("prog.describe()", 0.05)})
    mark = wait_state(live, before)
    save(live.folder / "a.py", FUNCTIONS_NEW)
    shown = wait_state(live, after, mark, timeout=30)
    told = "is not updated: the program holds nothing made by its definition"
    # What nothing alive was made from is not reported as updated: the user reads why.
    for name, holder in [("Function \"a.dropped\"", ""), ("Method \"a.K.meth\"", ""),
                         ("Function \"a.rebound\"", " (its name holds a function object)")]:
        live.wait_line(f"{name} {told}{holder}. Restart the program to use the new code.", mark)
    expected = ["Update Function: boxed(9-11)", "Update Function: gone(13-14)",
                "Update Function: kept(22-23)", "Update Method: K.other(29-30)", "Update Module: a"]
    # The lines may reach the stream after the program shows the new state: each is waited for,
    # then the save's lines are all that were printed since it.
    last = max(live.wait_line(line, mark) for line in expected)
    updates = [line for line in live.lines[mark:max(last, shown) + 1] if line.startswith("Update ")]
    assert sorted(updates) == expected


def test_definitions_in_a_block_of_the_running_main_script_are_reported_as_not_updated(launch):
    # The script's body is still running (its main loop): the `if` statement that holds the
    # definitions is not run again, and nothing else would show that they kept their old code.
    script = ("import time\nif True:\n    def f():\n        return 1\n\n    class C:\n        pass\n"
              + report_loop("f()", 0.05))
    live = launch({"app.py": script})
    mark = wait_state(live, "1")
    save(live.folder / "app.py", script.replace("return 1", "return 2"))
    told = live.wait_line('The definitions of "f", "C" at line 2 of "__main__" are not updated: the statement that '
                          "holds them is part of the module's body, which is still running.", mark, timeout=30)
    assert "STATE 2" not in live.output and told > mark


ALIASED = """
import functools
import gc


class Meta(type):
    def describe(cls):
        return "d1"


class K(metaclass=Meta):
    def m(self):
        return "m1"

    @staticmethod
    def tag():
        return "tag1"


class Gone:
    def m(self):
        return "gone1"


class Outer:
    class Inner:
        def m(self):
            return "inner1"


class Lost:
    def m(self):
        return "lost1"


class Cached:
    @functools.cached_property
    def c(self):
        return "c1"

    @functools.lru_cache
    def l(self):
        return "l1"


KK = K
CC = Cached
del Cached
K = None
KEPT = Outer.Inner
del Outer.Inner
HELD = Gone()
del Gone
del Lost
gc.collect()
"""

ALIASED_USER = """
import a

OBJ = a.KK()

def digest():
    extra = a.KK().extra() if hasattr(a.KK, "extra") else "-"
    return " ".join([OBJ.m(), a.KK.tag(), extra, a.KEPT().m(), a.HELD.m(), type(a.HELD).__name__, a.KK.describe(),
                     a.CC().c, a.CC().l()])
"""


def test_a_class_reached_through_another_name_takes_its_edits(launch, tmp_path):
    """A class whose own name no longer holds it (bound to None, deleted from its module, a
    nested class deleted from its outer class) and that the program reaches another way (an
    alias, an instance; of a metaclass; with only methods a decorator wraps): its changed and
    added methods reach the live class, as a fresh run of the new text shows. A class that
    nothing keeps is told as not updated."""
    saves = [[('"m1"', '"m2"'), ('"d1"', '"d2"'), ('"c1"', '"c2"'), ('"l1"', '"l2"'), ('"tag1"', '"tag2"'), ('"gone1"', '"gone2"'), ('"inner1"', '"inner2"'),
              ('"lost1"', '"lost2"'),
              ('        return "tag2"\n', '        return "tag2"\n\n    def extra(self):\n        return "extra"\n')]]
    texts = [edited(ALIASED, saves, n) for n in range(2)]
    files = {"a.py": texts[0], "user.py": ALIASED_USER}
    states = [plain_value(tmp_path / f"plain{n}", {**files, "a.py": text}, "user", "user.digest()")
              for n, text in enumerate(texts)]
    assert states == ["m1 tag1 - inner1 gone1 Gone d1 c1 l1", "m2 tag2 extra inner2 gone2 Gone d2 c2 l2"]
    live = follow_saves(launch, files, "user", "a.py", texts[1:], states)
    live.wait_line('Class "a.Lost" is not updated: the program holds nothing made by its definition', timeout=30)
    told = [line for line in live.lines if "is not updated" in line]
    assert len(told) == 1 and "internal error" not in live.output, live.output
