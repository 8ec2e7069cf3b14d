"""Closures and functools caches under a running program (`tessaly run`), edited on disk.

A closure made before a save whose nested definition now reads other names of its enclosing
function cannot take the new code (its cells are fixed when it is made): the save applies, the
closures made from then on run the new code, the old closure keeps its old code, and the user is
told in one line. A function decorated with a functools cache runs its new code at the next call
after a save, through the module's name and through references taken before; a cache around a
function that did not change keeps its entries.
"""
from __future__ import annotations

import subprocess
import textwrap
import time

import pytest

from conftest import PYTHON
from live import Launcher, requires_reload, save

pytestmark = requires_reload

# Each case: the definitions before and after the save ({p} is the case's own prefix), the
# expression of the closure made before the save (called again after it), the expression that
# makes and calls a closure after the save (which must equal a fresh run of the new text), and
# what the old closure does: keeps its code (and the user is told), or runs the new code.
KEPT, UPDATED = "kept", "updated"
CLOSURES = {
    "gains a free variable": (
        "def {p}make(a=1, b=2):\n    def inner():\n        return a\n    return inner\n",
        "def {p}make(a=1, b=2):\n    def inner():\n        return a + b * 10\n    return inner\n",
        "mod.{p}make()", "mod.{p}make()()", KEPT),
    "loses a free variable": (
        "def {p}make(a=1, b=2):\n    def inner():\n        return a + b * 10\n    return inner\n",
        "def {p}make(a=1, b=2):\n    def inner():\n        return a * 100\n    return inner\n",
        "mod.{p}make()", "mod.{p}make()()", KEPT),
    # The same count of cells but another name: the old cell must not be read as the new name.
    "reads another variable of the same count": (
        "def {p}make(a=1, b=2):\n    def inner():\n        return a\n    return inner\n",
        "def {p}make(a=1, b=2):\n    def inner():\n        return b\n    return inner\n",
        "mod.{p}make()", "mod.{p}make()()", KEPT),
    "same free variables: the old closure runs the new code": (
        "def {p}make(a=1, b=2):\n    def inner():\n        return a\n    return inner\n",
        "def {p}make(a=1, b=2):\n    def inner():\n        return a * 100\n    return inner\n",
        "mod.{p}make()", "mod.{p}make()()", UPDATED),
    "closure bound as a method of a class": (
        "def {p}method(a, b):\n    def m(self):\n        return a\n    return m\n\n"
        "class {p}C:\n    m = {p}method(1, 2)\n",
        "def {p}method(a, b):\n    def m(self):\n        return a + b * 10\n    return m\n\n"
        "class {p}C:\n    m = {p}method(1, 2)\n",
        "mod.{p}C().m", "mod.{p}method(1, 2)(None)", KEPT),
    "closure made by a method": (
        "class {p}K:\n    def make(self, a=1, b=2):\n        def inner():\n            return a\n        return inner\n",
        "class {p}K:\n    def make(self, a=1, b=2):\n        def inner():\n            return a + b * 10\n        return inner\n",
        "mod.{p}K().make()", "mod.{p}K().make()()", KEPT),
    "closures kept in a module global and a list": (
        "def {p}make(a=1, b=2):\n    def inner():\n        return a\n    return inner\n\n"
        "{p}KEPT = [{p}make()]\n{p}ONE = {p}make()\n",
        "def {p}make(a=1, b=2):\n    def inner():\n        return a + b * 10\n    return inner\n\n"
        "{p}KEPT = [{p}make()]\n{p}ONE = {p}make()\n",
        "lambda: mod.{p}KEPT[0]() + mod.{p}ONE() * 1000", "mod.{p}make()()", KEPT),
    "lambda gains a free variable": (
        "def {p}make(a=1, b=2):\n    return lambda: a\n",
        "def {p}make(a=1, b=2):\n    return lambda: a + b * 10\n",
        "mod.{p}make()", "mod.{p}make()()", KEPT),
    "lambda, same free variables": (
        "def {p}make(a=1, b=2):\n    return lambda: a\n",
        "def {p}make(a=1, b=2):\n    return lambda: a * 100\n",
        "mod.{p}make()", "mod.{p}make()()", UPDATED),
    "lambda made by a method loses a free variable": (
        "class {p}K:\n    def make(self, a=1, b=2):\n        return lambda: a + b * 10\n",
        "class {p}K:\n    def make(self, a=1, b=2):\n        return lambda: b\n",
        "mod.{p}K().make()", "mod.{p}K().make()()", KEPT),
    "second of two lambdas": (
        "def {p}make(a=1, b=2):\n    f = lambda: 0\n    g = lambda: a\n    return g\n",
        "def {p}make(a=1, b=2):\n    f = lambda: 0\n    g = lambda: a * 100\n    return g\n",
        "mod.{p}make()", "mod.{p}make()()", UPDATED),
    # A new lambda before the edited one: its place no longer tells which new lambda it is.
    "lambda added before another": (
        "def {p}make(a=1, b=2):\n    g = lambda: a\n    return g\n",
        "def {p}make(a=1, b=2):\n    f = lambda: a + 1000\n    g = lambda: a * 100\n    return g\n",
        "mod.{p}make()", "mod.{p}make()()", KEPT),
    "method of a class made inside a function": (
        "def {p}make(a=1, b=2):\n    class Local:\n        def m(self):\n            return a\n    return Local().m\n",
        "def {p}make(a=1, b=2):\n    class Local:\n        def m(self):\n            return a + b * 10\n    return Local().m\n",
        "mod.{p}make()", "mod.{p}make()()", KEPT),
    "method of a class made inside a function, same free variables": (
        "def {p}make(a=1, b=2):\n    class Local:\n        def m(self):\n            return a\n    return Local().m\n",
        "def {p}make(a=1, b=2):\n    class Local:\n        def m(self):\n            return a * 100\n    return Local().m\n",
        "mod.{p}make()", "mod.{p}make()()", UPDATED),
    "lambda inside a nested function": (
        "def {p}make(a=1, b=2):\n    def inner():\n        return lambda: a\n    return inner()\n",
        "def {p}make(a=1, b=2):\n    def inner():\n        return lambda: a * 100\n    return inner()\n",
        "mod.{p}make()", "mod.{p}make()()", UPDATED),
}

# The program of both tables: {setup} takes the references before any save and defines
# values(), whose text the program prints on a line of its own whenever it changes.
APP = """
import sys, time
import mod
{setup}
print("READY", flush=True)
last = None
while True:
    try:
        line = values()
    except Exception as e:
        line = f"error {{type(e).__name__}}: {{e}}"
    if line != last:
        sys.stdout.write(f"VAL {{line}}\\n")
        sys.stdout.flush()
        last = line
    time.sleep(0.01)
"""


@pytest.fixture
def start(project):
    """Starts the program on a module text and a setup for APP, once the program says READY."""
    launch = Launcher(project)
    yield lambda module, setup: launch({"app.py": APP.format(setup=setup), "mod.py": module})
    launch.stop_all()


def closure_program(version):
    names = list(CLOSURES)
    module = "\n\n".join(textwrap.dedent(CLOSURES[n][version]).replace("{p}", f"c{i}_") for i, n in enumerate(names))
    holds = "\n".join(f"old{i} = " + CLOSURES[n][2].replace("{p}", f"c{i}_") for i, n in enumerate(names))
    pairs = ", ".join(f"('old{i}', old{i}()), ('new{i}', {CLOSURES[n][3].replace('{p}', f'c{i}_')})"
                      for i, n in enumerate(names))
    setup = holds + f"\ndef values():\n    return ' '.join(f'{{k}}={{v}}' for k, v in [{pairs}])\n"
    return module, setup


def plain_values(module_text, app_text):
    """What plain python prints for the program's first line: a fresh run of that text."""
    code = app_text.replace("import mod\n", "import types\nmod = types.ModuleType('mod')\nexec(MOD, mod.__dict__)\n")
    code = code.replace("while True:", "for _ in range(1):")
    done = subprocess.run([PYTHON, "-c", f"MOD = {module_text!r}\n" + code], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return dict(item.split("=") for item in done.stdout.split("VAL ")[1].split())


def wait_for_values(live, want, mark):
    """Waits for the program's line that shows every case at its wanted value; on a time-out,
    fails with the cases that differ on its last line."""
    expected = "VAL " + " ".join(f"{k}={v}" for k, v in want.items())
    try:
        live.wait_line(lambda line: line == expected, start=mark, timeout=30)
    except AssertionError:
        last = [line for line in live.lines if line.startswith("VAL ")][-1]
        seen = dict(item.split("=", 1) for item in last[4:].split() if "=" in item)
        names = list(CLOSURES)
        raise AssertionError({names[int(k[3:])] + " " + k[:3]: (v, want[k]) for k, v in seen.items()
                              if want.get(k) != v} or last) from None


@pytest.mark.parametrize("how", ["rename", "in_place"])
def test_closures_whose_free_variables_changed_keep_their_code_and_the_save_applies(project, start, how):
    before, setup = closure_program(0)
    after, _ = closure_program(1)
    app = APP.format(setup=setup)
    old_values = plain_values(before, app)
    new_values = plain_values(after, app)
    live = start(before, setup)
    path = project.folder / "mod.py"
    first = live.lines[live.wait_line("VAL ")]
    assert first == "VAL " + " ".join(f"{k}={v}" for k, v in old_values.items())
    mark = live.mark()
    save(path, after, how)
    # Made after the save: the new code, as a fresh run of the new text gives; made before:
    # the old code where the cells do not fit the new one.
    want = {}
    for i, case in enumerate(CLOSURES.values()):
        want[f"old{i}"] = (new_values if case[4] == UPDATED else old_values)[f"old{i}"]
        want[f"new{i}"] = new_values[f"new{i}"]
    wait_for_values(live, want, mark)
    told = ['1 closure of "c0_make.inner" made before this save keeps its old code',
            '2 closures of "c6_make.inner" made before this save keep their old code',
            '1 closure of "c7_make.<lambda>" made before this save keeps its old code',
            '1 closure of "c9_K.make.<lambda>" made before this save keeps its old code',
            "(a -> a, b)", "(a, b -> a)", "(a -> b)"]
    for text in told:
        live.wait_line(text, start=mark)
    # The engine's lines come after the reload is live, and so may come after the values: each
    # kept case's line is waited for before none more is counted.
    kept = [i for i, case in enumerate(CLOSURES.values()) if case[4] == KEPT]
    for i in kept:
        live.wait_line(lambda line: f'"c{i}_' in line and "made before this save" in line, start=mark)
    output = "\n".join(live.lines[mark:])
    assert len([line for line in live.lines[mark:] if "made before this save" in line]) == len(kept), output
    assert "internal error" not in output and "rolled back" not in output, output
    # Once told, the next save of the same definitions does not tell again.
    mark = live.mark()
    again = after.replace("return a + b * 10", "return a + b * 20")
    again_values = plain_values(again, app)
    want.update({k: v for k, v in again_values.items() if k.startswith("new")})
    save(path, again, how)
    wait_for_values(live, want, mark)
    time.sleep(0.3)
    assert not [line for line in live.lines[mark:] if "made before this save" in line or "internal" in line]
    assert live.proc.poll() is None


# Each case: the definitions ({p} the prefix, {n} the constant the save changes) and the
# expression, evaluated through references the program took before the save (`ref`, `obj`) and
# through the module's names, that must give the new code's result at the first call after it.
CACHES = {
    "lru_cache(maxsize=None)": (
        "@functools.lru_cache(maxsize=None)\ndef {p}f(x):\n    return x + {n}\n", "{p}f", "ref(1), mod.{p}f(1)"),
    "bare lru_cache": ("@functools.lru_cache\ndef {p}f(x):\n    return x + {n}\n", "{p}f", "ref(1), mod.{p}f(1)"),
    "bounded lru_cache": (
        "@functools.lru_cache(maxsize=2)\ndef {p}f(x):\n    return x + {n}\n", "{p}f", "ref(1), mod.{p}f(1)"),
    "cache": ("@functools.cache\ndef {p}f(x):\n    return x + {n}\n", "{p}f", "ref(1), mod.{p}f(1)"),
    "cache over a decorator that wraps": (
        "@functools.cache\n@wrapping\ndef {p}f(x):\n    return x + {n}\n", "{p}f", "ref(1), mod.{p}f(1)"),
    "cache over a decorator without functools.wraps": (
        "@functools.cache\n@bare\ndef {p}f(x):\n    return x + {n}\n", "{p}f", "ref(1), mod.{p}f(1)"),
    "decorator over a cache": (
        "@wrapping\n@functools.lru_cache(maxsize=None)\ndef {p}f(x):\n    return x + {n}\n", "{p}f",
        "ref(1), mod.{p}f(1)"),
    "cached method": (
        "class {p}C:\n    @functools.lru_cache\n    def m(self, x):\n        return x + {n}\n", "{p}C()",
        "ref.m(1), mod.{p}C.m(ref, 1)"),
    "cached static method": (
        "class {p}C:\n    @staticmethod\n    @functools.cache\n    def s(x):\n        return x + {n}\n", "{p}C.s",
        "ref(1), mod.{p}C.s(1)"),
    "cached_property": (
        "class {p}C:\n    @functools.cached_property\n    def p(self):\n        return {n}\n", "{p}C()",
        "ref.p, mod.{p}C().p"),
    # The default implementation of a dispatcher is the function its registry holds for object;
    # the first call per argument type fills the dispatch cache.
    "singledispatch default": (
        "@functools.singledispatch\ndef {p}f(x):\n    return x + {n}\n\n@{p}f.register\ndef _(x: str):\n    return x\n",
        "{p}f", "ref(1), mod.{p}f(1)"),
    "singledispatchmethod default": (
        "class {p}C:\n    @functools.singledispatchmethod\n    def m(self, x):\n        return x + {n}\n\n"
        "    @m.register\n    def _(self, x: str):\n        return x\n", "{p}C()", "ref.m(1), mod.{p}C().m(1)"),
    "cache wrapper bound beside the function": (
        "def {p}slow(x):\n    return x + {n}\n\n{p}fast = functools.lru_cache({p}slow)\n", "{p}fast",
        "ref(1), mod.{p}fast(1)"),
}

CACHE_HEADER = """import functools

def wrapping(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return fn(*args)
    return wrapper

def bare(fn):
    def wrapper(*args):
        return fn(*args)
    return wrapper

UNCHANGED_CALLS = []

@functools.cache
def unchanged(x):
    UNCHANGED_CALLS.append(x)
    return x
"""

def cache_module(n):
    parts = [CACHE_HEADER]
    for i, (template, _, _) in enumerate(CACHES.values()):
        parts.append(template.replace("{p}", f"k{i}_").replace("{n}", str(n)))
    return "\n\n".join(parts)


def cache_setup():
    refs = ", ".join("mod." + ref.replace("{p}", f"k{i}_") for i, (_, ref, _) in enumerate(CACHES.values()))
    getters = ", ".join(f"lambda ref: ({get.replace('{p}', f'k{i}_')})" for i, (_, _, get) in enumerate(CACHES.values()))
    setup = f"""
refs = [{refs}]
getters = [{getters}]

def values():
    parts = [f"{{i}}={{get(ref)}}" for i, (ref, get) in enumerate(zip(refs, getters))]
    mod.unchanged(1)
    return ";".join(parts + [f"unchanged_calls={{len(mod.UNCHANGED_CALLS)}}"])
"""
    return setup


def values_of(line):
    return dict(part.split("=", 1) for part in line[4:].split(";") if "=" in part)


@pytest.mark.parametrize("how", ["rename", "in_place", "recreate"])
def test_cached_functions_run_the_new_code_and_unchanged_caches_stay(project, start, how):
    live = start(cache_module(1), cache_setup())
    path = project.folder / "mod.py"
    first = values_of(live.lines[live.wait_line("VAL ")])
    assert first["0"] == "(2, 2)" and first["unchanged_calls"] == "1", first
    for n in (2, 3):
        mark = live.mark()
        save(path, cache_module(n), how)
        want = {str(i): f"({n}, {n})" if "return {n}" in template else f"({n + 1}, {n + 1})"
                for i, (template, _, _) in enumerate(CACHES.values())}
        # The cache of the function that did not change keeps its entry.
        want["unchanged_calls"] = "1"
        expected = "VAL " + ";".join(f"{k}={v}" for k, v in want.items())
        try:
            done = live.wait_line(lambda line: line == expected, start=mark, timeout=30)
        except AssertionError:
            last = values_of([line for line in live.lines if line.startswith("VAL ")][-1])
            names = dict(zip(map(str, range(len(CACHES))), CACHES))
            raise AssertionError({names.get(k, k): v for k, v in last.items() if want.get(k) != v}) from None
        output = "\n".join(live.lines[mark:done + 1])
        assert "internal error" not in output and "rolled back" not in output and "VAL error" not in output, output


def test_moved_cached_function_keeps_its_cache(project, start):
    text = "import functools\n\nCALLS = []\n\n@functools.cache\ndef f(x):\n    CALLS.append(x)\n    return x\n\nV = {v}\n"
    setup = 'def values():\n    mod.f(1)\n    return f"{mod.V} {len(mod.CALLS)}"\n'
    live = start(text.format(v=1), setup)
    path = project.folder / "mod.py"
    live.wait_line("VAL 1 1")
    mark = live.mark()
    # Two lines above the function: it moves, its text is the same.
    save(path, "\n\n" + text.format(v=2))
    live.wait_line("VAL 2 ", start=mark, timeout=30)
    time.sleep(0.2)
    assert "VAL 2 1" in live.output and "VAL 2 2" not in live.output, live.output


def test_call_running_while_its_cache_is_emptied_does_not_leave_its_old_result(project, start):
    # The call waits for a file that the test writes after the save: it runs the old code
    # through the reload and stores the old result after the cache was emptied.
    text = ("import functools, os, time\n\n@functools.cache\ndef slow(x):\n"
            "    while not os.path.exists('go'):\n        time.sleep(0.01)\n    return x + {n}\n")
    setup = ("import threading\nfirst = []\nrunning = threading.Thread(target=lambda: first.append(mod.slow(1)))\n"
             "running.start()\n\ndef values():\n    if running.is_alive():\n        return 'running'\n"
             "    return f'{first[0]} {mod.slow(1)}'\n")
    live = start(text.format(n=1), setup)
    path = project.folder / "mod.py"
    live.wait_line("VAL running")
    mark = live.mark()
    save(path, text.format(n=2))
    live.wait_line("Update Function: slow", start=mark)
    (project.folder / "go").write_text("")
    # The call that ran through the reload gives the old result; every call after it the new.
    live.wait_line("VAL 2 3", start=mark, timeout=30)
    time.sleep(0.5)
    assert [line for line in live.lines if line.startswith("VAL ")][-1] == "VAL 2 3", live.output


# Docs of decorated functions: functools.wraps (and a functools cache) copy the wrapped
# function's doc onto the wrapper when the decorator runs, so after any save they must show the
# doc that a fresh run of the texts would copy.
DOCS_DECORATOR = """\
import functools

def logged(f):
    @functools.wraps(f)
    def inner(*args):
        return ("{tag}", f(*args))
    return inner
"""
DOCS_MODULE = """\
import functools
from deco import logged

@logged
def wrapped(n):
    \"\"\"{doc} of wrapped\"\"\"
    return n + 1

@functools.lru_cache
def cached(n):
    \"\"\"{doc} of cached\"\"\"
    return n * 10

class K:
    @logged
    def method(self):
        \"\"\"{doc} of method\"\"\"
        return "m"

def given():
    return 0

given.__doc__ = "given by assignment"
{tail}"""
DOCS_SETUP = ("def values():\n    docs = (mod.wrapped, mod.cached, mod.K.method, mod.given)\n"
              "    return ';'.join(f'{f.__name__}={f.__doc__!r}' for f in docs).replace(' ', '_')"
              " + f';calls={mod.wrapped(1)[0]}'\n")


def fresh_values(files: dict, folder) -> str:
    """The values() line of a fresh run of the texts, in a folder beside the project's."""
    folder.mkdir(exist_ok=True)
    for name, text in files.items():
        (folder / name).write_text(text)
    code = "import mod\n" + DOCS_SETUP + "print(values())\n"
    done = subprocess.run([PYTHON, "-c", code], cwd=folder, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_decorated_functions_show_the_doc_a_fresh_run_copies(project):
    launch = Launcher(project)
    files = {"deco.py": DOCS_DECORATOR.format(tag="w1"), "mod.py": DOCS_MODULE.format(doc="first", tail="")}
    steps = [
        # The decorator's wrapper gets new code; its doc is still the one wraps copied.
        ("deco.py", DOCS_DECORATOR.format(tag="w2")),
        # The docs change: every wrapper takes the new doc, as wraps would copy it.
        ("mod.py", DOCS_MODULE.format(doc="second", tail="")),
        # A save that fails is undone whole, the wrappers' docs with the rest.
        ("mod.py", DOCS_MODULE.format(doc="third", tail="BROKEN = 1 // 0\n")),
        ("mod.py", DOCS_MODULE.format(doc="fourth", tail="")),
    ]
    try:
        live = launch({**files, "app.py": APP.format(setup=DOCS_SETUP)})
        live.wait_line("VAL " + fresh_values(files, project.folder.parent / "fresh"), timeout=30)
        for name, text in steps:
            mark = live.mark()
            save(project.folder / name, text)
            if "1 // 0" in text:
                live.wait_line("ZeroDivisionError", start=mark, timeout=30)
                time.sleep(0.3)
                # Nothing of the failed save shows: the values are those from before it.
                assert not any(line.startswith("VAL ") for line in live.lines[mark:]), live.output
                continue
            files[name] = text
            live.wait_line("VAL " + fresh_values(files, project.folder.parent / "fresh"), start=mark, timeout=30)
    finally:
        launch.stop_all()
