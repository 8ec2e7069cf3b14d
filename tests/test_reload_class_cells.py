"""A method compiles as its text does (no __class__ cell unless it uses super() or __class__); a
save that makes it use them keeps the function object: references the program took before the
save (bound methods, the function of a class method, a property's getter, lambdas and nested
functions a method made) run the new code, and the cell holds the live class, shared with the
class's other methods as python's are. A save that fails later is rolled back whole.
"""
from __future__ import annotations

import json
import subprocess
import time

import pytest

from conftest import PYTHON
from live import Launcher, requires_reload, save

pytestmark = requires_reload

BASE = """\
class Base:
    def m(self):
        return 1

    @classmethod
    def c(cls):
        return "b"

    @property
    def p(self):
        return 1
"""

# Each case: the class text before and after the save ({p}: the case's own prefix), the
# reference the program holds from before the save, and how a call of it reads its value.
CASES = {
    "method gains super()": (
        "class {p}K(Base):\n    def m(self):\n        return 2\n",
        "class {p}K(Base):\n    def m(self):\n        return super().m() + 10\n",
        "{p}K().m", "{h}()"),
    "class method gains super()": (
        "class {p}K(Base):\n    @classmethod\n    def c(cls):\n        return 'k'\n",
        "class {p}K(Base):\n    @classmethod\n    def c(cls):\n        return super().c() + '!'\n",
        "{p}K.c", "{h}()"),
    "property getter gains super()": (
        "class {p}K(Base):\n    @property\n    def p(self):\n        return 2\n",
        "class {p}K(Base):\n    @property\n    def p(self):\n        return super().p + 5\n",
        "{p}K.__dict__['p'].fget", "{h}({p}K())"),
    "static method gains __class__": (
        "class {p}K:\n    @staticmethod\n    def s():\n        return 's'\n",
        "class {p}K:\n    @staticmethod\n    def s():\n        return __class__.__name__\n",
        "{p}K.s", "{h}()"),
    "method of a nested class gains super()": (
        "class {p}Out:\n    class In(Base):\n        def m(self):\n            return 2\n",
        "class {p}Out:\n    class In(Base):\n        def m(self):\n            return super().m() * 7\n",
        "{p}Out.In().m", "{h}()"),
    "method of a class made inside a function gains super()": (
        "def {p}make(a=3):\n    class Local(Base):\n        def m(self):\n            return a\n    return Local().m\n",
        "def {p}make(a=3):\n    class Local(Base):\n        def m(self):\n            return a + super().m() * 100\n"
        "    return Local().m\n",
        "{p}make()", "{h}()"),
    "lambda made by a method gains __class__": (
        "class {p}K:\n    def make(self):\n        return lambda: 'lambda'\n",
        "class {p}K:\n    def make(self):\n        return lambda: __class__.__name__\n",
        "{p}K().make()", "{h}()"),
    "nested function of a method gains __class__": (
        "class {p}K(Base):\n    def make(self):\n        def inner():\n            return 0\n        return inner\n",
        "class {p}K(Base):\n    def make(self):\n        def inner():\n            return __class__.__name__ + '!'\n"
        "        return inner\n",
        "{p}K().make()", "{h}()"),
    # A member whose decorators change is made anew, in the class template like an added one.
    "class method made a method that uses super()": (
        "class {p}K(Base):\n    @classmethod\n    def m(cls):\n        return 'k'\n",
        "class {p}K(Base):\n    def m(self):\n        return super().m() + 40\n",
        "{p}K", "{h}().m()"),
    "static method made a property that uses super()": (
        "class {p}K(Base):\n    @staticmethod\n    def p():\n        return 0\n",
        "class {p}K(Base):\n    @property\n    def p(self):\n        return super().p + 50\n",
        "{p}K", "{h}().p() if callable({h}().p) else {h}().p"),
    "property made a method that uses __class__": (
        "class {p}K:\n    @property\n    def m(self):\n        return 2\n",
        "class {p}K:\n    def m(self):\n        return __class__.__name__ + '?'\n",
        "{p}K", "{h}().m()"),
    "property with a setter added, both using super()": (
        "class {p}K(Base):\n    pass\n",
        "class {p}K(Base):\n    @property\n    def p(self):\n        return super().p + getattr(self, 'v', 0)\n"
        "    @p.setter\n    def p(self, v):\n        self.v = v + super().p\n",
        "{p}K", "[{h}().p, setattr(o := {h}(), 'p', 5), o.p]"),
    "method drops super()": (
        "class {p}K(Base):\n    def m(self):\n        return super().m() + 10\n",
        "class {p}K(Base):\n    def m(self):\n        return 3\n",
        "{p}K().m", "{h}()"),
    "method joins the cell of the class's other methods": (
        "class {p}K(Base):\n    def m(self):\n        return 2\n    def other(self):\n        return super().m()\n",
        "class {p}K(Base):\n    def m(self):\n        return super().m() + 20\n    def other(self):\n"
        "        return super().m()\n",
        "{p}K().m", "[{h}(), {p}K.m.__closure__[0] is {p}K.other.__closure__[0], {p}K.m.__closure__[0].cell_contents is {p}K]"),
    "method added with super() shares the class's cell": (
        "class {p}K(Base):\n    def other(self):\n        return super().m()\n",
        "class {p}K(Base):\n    def other(self):\n        return super().m()\n    def added(self):\n"
        "        return super().m() + 30\n",
        "{p}K", "[{h}().added(), {h}.added.__closure__[0] is {h}.other.__closure__[0]]"),
}

APP = """\
import json, sys, time
import mod
{holds}
def values():
    out = {{}}
{reads}
    return json.dumps(out, sort_keys=True)
print("READY", flush=True)
last = None
while True:
    line = values()
    if line != last:
        sys.stdout.write(f"VAL {{line}}\\n")
        sys.stdout.flush()
        last = line
    time.sleep(0.01)
"""


def module_text(version: int, tail: str = "") -> str:
    parts = [BASE] + [text[version].replace("{p}", f"c{i}_") for i, text in enumerate(CASES.values())]
    return "\n\n".join(parts) + tail


def app_text() -> str:
    holds, reads = [], []
    for i, (name, (_, _, hold, read)) in enumerate(CASES.items()):
        p = f"c{i}_"
        holds.append(f"h{i} = mod.{hold.replace('{p}', p)}")
        # What the held reference gives, and whether it is still the live function of its name.
        call = read.replace("{h}", f"h{i}").replace("{p}", f"mod.{p}")
        reads.append(f"    try:\n        out[{name!r}] = repr({call})\n"
                     f"    except Exception as e:\n        out[{name!r}] = f'error {{type(e).__name__}}: {{e}}'")
    return APP.format(holds="\n".join(holds), reads="\n".join(reads))


def plain_values(module: str) -> dict:
    """The first line a plain python run of the program prints (the references taken from the
    given text)."""
    code = app_text().replace("import mod\n", "import types\nmod = types.ModuleType('mod')\nexec(MOD, mod.__dict__)\n")
    code = code.replace("while True:", "for _ in range(1):")
    done = subprocess.run([PYTHON, "-c", f"MOD = {module!r}\n" + code], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.split("VAL ", 1)[1])


def wait_values(live, want: dict, start: int) -> None:
    try:
        live.wait_line(lambda line: line.startswith("VAL ") and json.loads(line[4:]) == want, start=start, timeout=30)
    except AssertionError:
        last = json.loads([line for line in live.lines if line.startswith("VAL ")][-1][4:])
        raise AssertionError({k: (v, want[k]) for k, v in last.items() if want[k] != v}) from None


@pytest.fixture
def start(project):
    launch = Launcher(project)
    yield launch
    launch.stop_all()


def test_methods_gain_and_lose_their_class_cell_in_place(project, start):
    before, after = module_text(0), module_text(1)
    old, new = plain_values(before), plain_values(after)
    assert old != new
    live = start({"app.py": app_text(), "mod.py": before})
    wait_values(live, old, 0)
    path = project.folder / "mod.py"
    # A save whose last statement fails: every method keeps its code and its closure.
    mark = live.mark()
    save(path, module_text(1, "\nFAILS = int('boom')\n"))
    live.wait_line("boom", start=mark, timeout=30)
    time.sleep(0.3)
    assert json.loads([line for line in live.lines if line.startswith("VAL ")][-1][4:]) == old
    save(path, after, "in_place")
    # The references held from before the save run the new code, as the new text's fresh
    # references do under python.
    wait_values(live, new, mark)
    assert "keeps its old code" not in live.output and "keep their old code" not in live.output
