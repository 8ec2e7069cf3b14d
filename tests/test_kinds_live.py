"""The kinds under a running program: `tessaly run` on a program that holds references taken
before the save (a bound method, a from-imported function, an enum member, an old instance), one
save that edits every kind at once, and the program's own report of what it sees afterwards."""
from __future__ import annotations

import pytest

from live import Live, requires_reload, save

pytestmark = requires_reload

APP = """
import pickle, sys, time
import mod
from mod import greet

obj = mod.Child()
bound = obj.speak
red = mod.Color.RED
point = mod.Point(1)
print("READY", flush=True)
last = None
while True:
    try:
        line = " ".join(str(x) for x in (
            greet(), bound(), obj.extra() if hasattr(obj, "extra") else "-", red.value, mod.Color(red.value) is red,
            [m.name for m in mod.Color], repr(mod.Point(1)), type(obj) is mod.Child, isinstance(obj, mod.Child),
            type(pickle.loads(pickle.dumps(obj))) is mod.Child, obj.label, mod.TABLE, mod.LIMITS))
    except Exception as e:
        line = f"error {type(e).__name__}: {e}"
    if line != last:
        # One write, so that the engine's own lines never split it.
        sys.stdout.write(f"STATE {line}\\n")
        sys.stdout.flush()
        last = line
    time.sleep(0.01)
"""

MOD = """
import dataclasses, enum

TABLE = {'a': 1}
LIMITS = [1]

def greet():
    return 'hello'

class Base:
    def speak(self):
        return 'base'

class Child(Base):
    def __init__(self):
        self.label = 'old'

    def speak(self):
        return super().speak() + '+child'

class Color(enum.Enum):
    RED = 1
    GREEN = 2

@dataclasses.dataclass
class Point:
    x: int
"""

EDITED = """
import dataclasses, enum

TABLE = {'a': 2, 'b': 3}
LIMITS = [1, 2]

def greet():
    return 'hi'

class Base:
    def speak(self):
        return 'base'

class Child(Base):
    def __init__(self):
        self.label = 'new'

    def speak(self):
        return super().speak() + '+edited'

    def extra(self):
        return __class__.__name__

class Color(enum.Enum):
    RED = 5
    BLUE = 3

@dataclasses.dataclass
class Point:
    x: int
    y: int = 0
"""


@pytest.mark.parametrize("how", ["rename", "in_place"])
def test_one_save_edits_every_kind_of_a_running_program(project, how):
    project.write("app.py", APP)
    project.write("mod.py", MOD)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home)})
    try:
        live.wait_line("READY")
        first = live.wait_line("STATE ")
        assert "hello base+child - 1 True ['RED', 'GREEN'] Point(x=1) True True True old {'a': 1} [1]" in live.lines[first]
        mark = live.mark()
        save(project.folder / "mod.py", EDITED, how)
        live.wait_line("STATE hi base+edited Child 5 True ['RED', 'BLUE'] Point(x=1, y=0) True True True new "
                       "{'a': 2, 'b': 3} [1, 2]", start=mark)
    finally:
        live.stop()


def test_refused_base_change_is_reported_and_the_next_save_applies(project):
    project.write("app.py", APP)
    project.write("mod.py", MOD)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home)})
    try:
        live.wait_line("READY")
        live.wait_line("STATE hello base+child")
        mark = live.mark()
        save(project.folder / "mod.py", MOD.replace("class Child(Base):", "class Child(Base, dict):")
             .replace("return 'hello'", "return 'refused'"))
        live.wait_line('Changed base class for class "mod.Child"', start=mark)
        assert "STATE refused" not in live.output
        mark = live.mark()
        save(project.folder / "mod.py", EDITED)
        live.wait_line("STATE hi base+edited", start=mark)
    finally:
        live.stop()
