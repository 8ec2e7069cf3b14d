"""Top-level statements of a saved module or class body, run by the reload that applies the save,
and the program's own state while a reload runs: programs under `tessaly run`, their module edited
on disk, checked by what they print and against a fresh plain-python run of the new text."""
from __future__ import annotations

import re
import shutil
import textwrap
import time

import pytest

from conftest import run_python
from live import Launcher, requires_reload, save, wait_state

pytestmark = requires_reload


def reporting_loop(state: str = "mod.report()", shown: str = "{line}") -> str:
    """Program text: a main loop that prints "STATE " and `shown` (f-string text) whenever the
    value of `state` changes."""
    return f"""
last = None
while True:
    line = {state}
    if line != last:
        print(f"STATE {shown}", flush=True)
        last = line
    time.sleep(0.01)
"""


# Reports the state of `mod` whenever it changes.
APP = """
import time
import mod

print("READY", flush=True)
""" + reporting_loop()


@pytest.fixture
def start(project):
    launch = Launcher(project)

    def go(mod: str, app: str = APP):
        return launch({"app.py": app, "mod.py": textwrap.dedent(mod)})

    yield go
    launch.stop_all()


def state_after(live, text, start=0, timeout=20):
    return wait_state(live, text, start, timeout)


def plain_report(tmp_path, text, name="plain"):
    """What mod.report() gives in a fresh plain-python run of the text."""
    folder = tmp_path / name
    folder.mkdir(exist_ok=True)
    (folder / "mod.py").write_text(textwrap.dedent(text))
    res = run_python(f"import sys\nsys.path.insert(0, {str(folder)!r})\nimport mod\nprint(mod.report())", cwd=folder)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip().splitlines()[-1]


def quiet_after(live, index, seconds=0.6):
    """Gives the program time to show a change after line `index` (it reports every 10 ms)."""
    time.sleep(seconds)
    return index


def last_state(live, index, start):
    """The state the program showed last, up to line `index` (from line `start` on)."""
    states = [text.split("STATE ", 1)[1] for text in live.lines[start:index + 1] if "STATE " in text]
    return states[-1]


def with_lines(base: str, **inserts: str) -> str:
    """The base text with lines put in at its marker lines ("# <name>"), indented as the marker;
    markers without lines are left out."""
    def put(match):
        lines = inserts.get(match.group(2))
        return textwrap.indent(textwrap.dedent(lines), match.group(1)) if lines else ""
    return re.sub(r"^( *)# (\w+)\n", put, textwrap.dedent(base), flags=re.M)


# --- statements run by a reload ----------------------------------------------------------------------

BASE = """
REG = []
FLAG = True
# top

def helper(x):
    return x * 2
# between

class C:
    items = []
    # in_class

def report():
    names = sorted(n for n in globals() if n.startswith("new_"))
    return repr((REG, C.items, names))
# end
"""

STATEMENTS = {
    # name: (lines put in, by marker; the state after the save; whether a fresh run gives it too)
    "call between definitions": (
        {"between": "REG.append(helper(1))\nprint('RAN between', flush=True)\n"}, "([2], [], [])", True),
    "call at the end": ({"end": "REG.append('end')\n"}, "(['end'], [], [])", True),
    "if block": ({"end": "if FLAG:\n    REG.append('if')\nelse:\n    REG.append('else')\n"}, "(['if'], [], [])", True),
    "for block binding names": (
        {"end": "for n in range(3):\n    globals()['new_%d' % n] = n\n"}, "([], [], ['new_0', 'new_1', 'new_2'])", True),
    "block whose comprehension reads a name it bound": (
        {"end": "if True:\n    new_base = 10\n    REG.extend([new_base + i for i in range(2)])\n"},
        "([10, 11], [], ['new_base'])", True),
    "augmented assignment and deletion": (
        {"top": "new_total = 1\nnew_total += 40\nnew_gone = 1\ndel new_gone\n"}, "([], [], ['new_total'])", True),
    "class body statement": ({"in_class": "items.append(len(items) + 1)\n"}, "([], [1], [])", True),
    "class body statements before and after a method": (
        {"in_class": "items.append('a')\ndef m(self):\n    return 1\nitems.append('b')\n"}, "([], ['a', 'b'], [])", True),
}


@pytest.mark.parametrize("case", list(STATEMENTS))
def test_new_top_level_statements_run_once_in_source_order(start, project, tmp_path, case):
    inserts, expected, like_plain = STATEMENTS[case]
    live = start(with_lines(BASE))
    seen = state_after(live, "([], [], [])")
    new = with_lines(BASE, **inserts)
    save(project.folder / "mod.py", new)
    done = state_after(live, expected, seen)
    if like_plain:
        assert plain_report(tmp_path, new) == expected
    if "RAN between" in new:
        assert live.output.count("RAN between") == 1, live.output
    # Saved again unchanged in its statements, nothing runs a second time.
    save(project.folder / "mod.py", new.replace("def helper(x):\n    return x * 2", "def helper(x):\n    return x * 3"))
    quiet_after(live, live.wait_line("Update Function: helper", done))
    assert not any("STATE" in line for line in live.lines[done + 1:]), live.output


EDITED = {
    # name: (old lines, new lines, state before, state after)
    "changed statement runs in its new form": (
        {"end": "REG.append('v1')\n"}, {"end": "REG.append('v2')\n"}, "(['v1'], [], [])", "(['v1', 'v2'], [], [])"),
    "moved statement does not run again": (
        {"end": "REG.append('once')\n"}, {"between": "REG.append('once')\n"}, "(['once'], [], [])", None),
    "a second copy of a statement runs once": (
        {"end": "REG.append('x')\n"}, {"end": "REG.append('x')\nREG.append('x')\n"}, "(['x'], [], [])",
        "(['x', 'x'], [], [])"),
}


@pytest.mark.parametrize("case", list(EDITED))
def test_edited_statements_run_only_when_their_text_is_new(start, project, case):
    old, new, before, after = EDITED[case]
    live = start(with_lines(BASE, **old))
    seen = state_after(live, before)
    save(project.folder / "mod.py", with_lines(BASE, **new))
    if after is not None:
        state_after(live, after, seen)
        return
    quiet_after(live, live.wait_line("Update Module: mod", seen))
    assert not any("STATE" in line for line in live.lines[seen + 1:]), live.output



# A name that the new text binds more than once: a fresh run runs every binding, the imports
# that bind one package name (each imports a submodule of its own) among them.
REBOUND_BASE = """
# first
import pk.a
# top

def report():
    f = globals().get("new_f")
    packages = [p for p in (globals().get("pk"), globals().get("qk")) if p is not None]
    subs = [p.__name__ + "." + n for p in packages for n in ("a", "b", "c") if hasattr(p, n)]
    return repr((subs, globals().get("new_x"), f() if f else None))
"""
REBOUND = {
    "an import put before the one that binds its name": {"first": "import pk.b\n"},
    "imports put before and after it": {"first": "import pk.c\n", "top": "import pk.b\n"},
    "a new name bound by two imports": {"top": "import qk.a\nimport qk.b\n"},
    "a new name bound twice": {"top": "new_x = 1\nnew_x = new_x + 1\n"},
    "a new function defined twice": {"top": "def new_f():\n    return 1\n\ndef new_f():\n    return 2\n"},
}


@pytest.mark.parametrize("case", list(REBOUND))
def test_every_binding_of_a_name_bound_more_than_once_runs(start, project, tmp_path, case):
    for package in ("pk", "qk"):
        project.write(f"{package}/__init__.py", "")
        for sub in ("a", "b", "c"):
            project.write(f"{package}/{sub}.py", "")
    live = start(with_lines(REBOUND_BASE))
    seen = state_after(live, "(['pk.a'], None, None)")
    new = with_lines(REBOUND_BASE, **REBOUND[case])
    shutil.copytree(project.folder / "pk", tmp_path / "plain" / "pk")
    shutil.copytree(project.folder / "qk", tmp_path / "plain" / "qk")
    save(project.folder / "mod.py", new)
    state_after(live, plain_report(tmp_path, new), seen)

FAILING = {
    # name: (lines put in, the text of the line the report must name)
    "raise at the end": ({"top": "new_early = 1\n", "end": "new_value = 1\nraise RuntimeError('boom')\n"}, "raise"),
    "failing assert in an if block": ({"end": "if FLAG:\n    new_flag = 1\n    assert not FLAG, 'flag set'\n"},
                                      "assert"),
    "class body raising": ({"top": "new_early = 1\n", "in_class": "raise ValueError('in class')\n"}, "raise"),
}


@pytest.mark.parametrize("case", list(FAILING))
def test_failing_statement_fails_the_reload_which_is_rolled_back(start, project, case):
    inserts, failing = FAILING[case]
    live = start(with_lines(BASE))
    seen = state_after(live, "([], [], [])")
    bad = with_lines(BASE, **inserts)
    line = next(i for i, text in enumerate(bad.splitlines(), 1) if text.strip().startswith(failing))
    save(project.folder / "mod.py", bad)
    reported = live.wait_line(lambda text: "mod.py" in text and f"line {line}" in text, seen)
    live.wait_line("Fix your changes and save to reload", reported)
    # Nothing of the failed save stays: the names it bound are gone again, the old program runs on.
    quiet_after(live, reported)
    assert last_state(live, live.mark(), seen) == "([], [], [])", live.output
    save(project.folder / "mod.py", with_lines(BASE, end="REG.append('good')\n"))
    state_after(live, "(['good'], [], [])", reported)


# The script imports a name of mod inside a `try` block before its main loop.
MAIN_SCRIPT = """
import time
try:
    from mod import LIMIT
except ImportError:
    LIMIT = None
import mod

print("READY", flush=True)
print("STARTED", flush=True)
""" + reporting_loop('f"{mod.report()} {LIMIT}"')


def test_statements_of_the_running_main_script_run_only_when_the_body_has_passed_them(project):
    """The script's body is still running (its main loop): a changed statement of it would start
    the program a second time on the reload's thread; a statement it ran already (an import in a
    block, run again when the module it imports changes) does run again."""
    launch = Launcher(project)
    try:
        live = launch({"app.py": MAIN_SCRIPT, "mod.py": "LIMIT = 1\n\ndef report():\n    return 'one'\n"})
        seen = state_after(live, "one 1")
        save(project.folder / "mod.py", "LIMIT = 2\n\ndef report():\n    return 'one'\n")
        seen = state_after(live, "one 2", seen)
        save(project.folder / "app.py", MAIN_SCRIPT.replace("time.sleep(0.01)", "time.sleep(0.02)") +
             "\ndef extra():\n    return 1\n")
        live.wait_line("Add Function: extra", seen)
        save(project.folder / "mod.py", "LIMIT = 2\n\ndef report():\n    return 'two'\n")
        state_after(live, "two 2", seen)
        assert live.output.count("STARTED") == 1, live.output
    finally:
        launch.stop_all()


# --- the program's own state while a reload runs ----------------------------------------------------------
# The main thread increments a module global on every turn and sets a new attribute on the module;
# a statement of the save takes 0.4 s, during which the program keeps writing. After the reload
# the counter has never gone back and every attribute the program set is there.

COUNTING_APP = """
import time
import mod

mod.counter = 0
print("READY", flush=True)
turn, went_back, last_check, last = 0, 0, time.monotonic(), None
while True:
    turn += 1
    value = mod.counter
    if value < turn - 1:
        went_back += 1
    mod.counter = turn
    setattr(mod, f"mark_{turn}", turn)
    line = mod.report()
    if line != last:
        print(f"STATE {line}", flush=True)
        last = line
    if time.monotonic() - last_check > 0.25:
        last_check = time.monotonic()
        missing = sum(1 for i in range(1, turn + 1) if getattr(mod, f"mark_{i}", None) != i)
        window = mod.WINDOW[-2:]
        during = window[1] - window[0] if len(window) == 2 else 0
        print(f"CHECK turn={turn} went_back={went_back} missing={missing} during={during}", flush=True)
    time.sleep(0.001)
"""

COUNTING = """
import time

counter = 0
WINDOW = []
LIMIT = 1
# top

def slow(value):
    WINDOW.append(counter)
    time.sleep(0.4)
    WINDOW.append(counter)
    return value

class C:
    x = 1

def report():
    names = sorted(n for n in globals() if n.startswith("new_"))
    return f"{globals().get('LIMIT')} {C.x} {names}"
# end
"""

WRITES_DURING_RELOAD = {
    # name: (the new text, the state after the save; none: the save fails and is rolled back)
    "variable update": (with_lines(COUNTING).replace("LIMIT = 1", "LIMIT = slow(2)"), "2 1 []"),
    "class attribute update": (with_lines(COUNTING).replace("    x = 1", "    x = slow(2)"), "1 2 []"),
    "new statement": (with_lines(COUNTING, end="if True:\n    slow(0)\n    new_flag = 1\n"), "1 1 ['new_flag']"),
    "rename": (with_lines(COUNTING).replace("LIMIT = 1", "new_limit = slow(5)"), "None 1 ['new_limit']"),
    "rolled-back save": (with_lines(COUNTING, end="raise RuntimeError('undo')\n").replace("LIMIT = 1", "LIMIT = slow(2)"),
                         None),
}


def check_after(live, start):
    index = live.wait_line(lambda text: text.startswith("CHECK"), start)
    return index, dict(part.split("=") for part in live.lines[index].split()[1:])


@pytest.mark.parametrize("case", list(WRITES_DURING_RELOAD))
def test_program_writes_during_a_reload_are_kept(start, project, case):
    new, expected = WRITES_DURING_RELOAD[case]
    live = start(with_lines(COUNTING), app=COUNTING_APP)
    seen = state_after(live, "1 1 []")
    save(project.folder / "mod.py", new)
    if expected is None:
        done = live.wait_line("Fix your changes and save to reload", seen)
    else:
        done = state_after(live, expected, seen)
    index, check = check_after(live, done)
    index, check = check_after(live, index + 1)
    assert int(check["during"]) > 0, "the program wrote the counter while the statement ran"
    assert check["went_back"] == "0" and check["missing"] == "0", live.output
    if expected is None:
        assert last_state(live, index, seen) == "1 1 []", live.output


# --- class statements run with their own namespace --------------------------------------------------------
# While a reload runs a class's statements again (a class attribute, a data-class field, an enum
# member value, a new method), a thread of the program watches the module's globals: no member of
# a class may ever appear among them, and the module global that a class attribute shares its
# name with keeps its own value.

WATCHING_APP = """
import threading, time
import mod

MEMBERS = ("cls_only_attr", "cls_only_method", "cls_only_field", "Inner", "inner", "cls_only_member", "other",
           "cls_only_new")


def watch():
    while True:
        names = vars(mod)
        for name in MEMBERS:
            if name in names:
                print(f"LEAK {name}", flush=True)
        if mod.shared != "module":
            print(f"SHADOWED {mod.shared}", flush=True)
        mod.CHECKS[0] += 1
        time.sleep(0.0005)


threading.Thread(target=watch, daemon=True).start()
print("READY", flush=True)
""" + reporting_loop(shown="{line} during={mod.WINDOW[-1] - mod.WINDOW[-2] if len(mod.WINDOW) > 1 else 0}")

CLASSES = """
import dataclasses
import enum
import time

shared = "module"
CHECKS = [0]
WINDOW = []

def slow(value):
    WINDOW.append(CHECKS[0])
    time.sleep(0.4)
    WINDOW.append(CHECKS[0])
    return value

class C:
    shared = "class"
    cls_only_attr = 1
    # in_class

    def cls_only_method(self):
        return 1

@dataclasses.dataclass
class D:
    shared: str = "class"
    cls_only_field: int = 1

    class Inner:
        pass

    inner: type = Inner

class E(enum.Enum):
    cls_only_member = 1
    other = 2

def report():
    new = getattr(C, "cls_only_new", lambda self: 0)(C())
    return f"{C.cls_only_attr} {D().cls_only_field} {E.other.value} {D().inner is D.Inner} {new}"
"""

CLASS_STATEMENTS = {
    # name: (the new text, the state after the save)
    "class attribute update": (with_lines(CLASSES).replace("    cls_only_attr = 1", "    cls_only_attr = slow(2)"),
                               "2 1 2 True 0"),
    "data-class field change": (with_lines(CLASSES).replace("cls_only_field: int = 1", "cls_only_field: int = slow(3)"),
                                "1 3 2 True 0"),
    "class body statement": (with_lines(CLASSES, in_class="cls_only_attr += slow(5)\n"), "6 1 2 True 0"),
    "method added with a default from the class": (
        with_lines(CLASSES, in_class="def cls_only_new(self, n=cls_only_attr * slow(7)):\n    return n\n"), "1 1 2 True 7"),
    "enum member value change": (with_lines(CLASSES).replace("other = 2", "other = slow(20)"), "1 1 20 True 0"),
}


@pytest.mark.parametrize("case", list(CLASS_STATEMENTS))
def test_class_statements_never_reach_the_module_globals(start, project, tmp_path, case):
    new, expected = CLASS_STATEMENTS[case]
    live = start(with_lines(CLASSES), app=WATCHING_APP)
    seen = live.wait_line(lambda text: "STATE 1 1 2 True 0" in text)
    save(project.folder / "mod.py", new)
    done = live.wait_line(lambda text: f"STATE {expected} during=" in text, seen)
    # The count ends the program's line; an engine line from another thread may follow on it.
    during = re.search(r"during=(\d+)", live.lines[done]).group(1)
    assert int(during) > 0, "the watcher looked while the statement ran"
    assert not any(text.startswith(("LEAK", "SHADOWED")) for text in live.lines), live.output
    assert plain_report(tmp_path, new) == expected
