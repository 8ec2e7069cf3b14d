"""The reload situations users meet every day, each with the live behaviour expected after the save.

Each case is a module written to a temporary folder and imported, a few statements run against it
before the edit (`before`, with the module as `m`), the edited text saved and reloaded, and the
statements that check the live program afterwards (`after`, same namespace). A case whose reload
must fail names the error it expects; the program is then checked as it was before the save.
"""
from __future__ import annotations

import textwrap
from dataclasses import dataclass, field

import pytest

from live_reload import program  # noqa: F401  (fixtures)
from reload_kit import ReloadFailed, reload_kit  # noqa: F401


@dataclass
class Case:
    old: str
    new: str
    before: str = ""
    after: str = ""
    fails: bool = False
    # Other modules of the program: name -> text, imported before `before` runs.
    others: dict = field(default_factory=dict)
    # Modules the edited one imports: name -> text, loaded before it.
    imported: dict = field(default_factory=dict)


CASES = {
    # --- functions ----------------------------------------------------------------------------
    "function body": Case(
        "def f():\n    return 1\n",
        "def f():\n    return 2\n",
        before="ref = m.f",
        after="assert ref() == 2 and ref is m.f",
    ),
    "function defaults and doc": Case(
        "def f(a=1, *, b=2):\n    'old'\n    return a + b\n",
        "def f(a=10, *, b=20):\n    'new'\n    return a + b\n",
        after="assert m.f() == 30 and m.f.__doc__ == 'new'",
    ),
    "decorated function body": Case(
        "import functools\n\ndef deco(fn):\n    @functools.wraps(fn)\n    def wrapper(*a):\n        return fn(*a) * 10\n"
        "    return wrapper\n\n@deco\ndef f():\n    return 1\n",
        "import functools\n\ndef deco(fn):\n    @functools.wraps(fn)\n    def wrapper(*a):\n        return fn(*a) * 10\n"
        "    return wrapper\n\n@deco\ndef f():\n    return 2\n",
        before="ref = m.f",
        after="assert ref() == 20 and m.f is ref",
    ),
    "decorator added replaces the function": Case(
        "def twice(fn):\n    return lambda: fn() * 2\n\ndef f():\n    return 1\n\nHOOKS = {'f': f}\n",
        "def twice(fn):\n    return lambda: fn() * 2\n\n@twice\ndef f():\n    return 1\n\nHOOKS = {'f': f}\n",
        # A list keeps the old object: only dictionaries are rebound.
        before="held = [m.f]",
        after="assert m.f() == 2 and m.f is not held[0] and m.HOOKS['f'] is m.f and held[0]() == 1",
    ),
    "function moved down": Case(
        "def f():\n    return 1\n",
        "\n\n\ndef f():\n    return 1\n",
        before="ref = m.f",
        after="assert ref is m.f and ref.__code__.co_firstlineno == 4 and ref() == 1",
    ),
    "function defined twice moved down: the live one takes the last's lines": Case(
        "def f():\n    return 1\n\ndef f():\n    return 2\n",
        "\n\ndef f():\n    return 1\n\ndef f():\n    return 2\n",
        before="ref = m.f",
        after="assert ref is m.f and ref.__code__.co_firstlineno == 6 and ref() == 2",
    ),
    "function added": Case(
        "def f():\n    return 1\n",
        "def f():\n    return 1\n\ndef g():\n    return f() + 1\n",
        after="assert m.g() == 2",
    ),
    "function deleted": Case(
        "def f():\n    return 1\n\ndef g():\n    return 2\n",
        "def f():\n    return 1\n",
        after="assert not hasattr(m, 'g') and m.f() == 1",
    ),
    "function renamed": Case(
        "def f():\n    return 1\n",
        "def g():\n    return 1\n",
        after="assert not hasattr(m, 'f') and m.g() == 1",
    ),
    "async function body": Case(
        "async def f():\n    return 1\n",
        "async def f():\n    return 2\n",
        before="import asyncio; ref = m.f",
        after="assert asyncio.run(ref()) == 2",
    ),
    "attribute set on a function at run time survives": Case(
        "def f():\n    return 1\n",
        "def f():\n    return 2\n",
        before="m.f.calls = 5",
        after="assert m.f.calls == 5 and m.f() == 2",
    ),
    "body edit of a registering decorator's function registers nothing again": Case(
        "HANDLERS = []\n\ndef handler(fn):\n    HANDLERS.append(fn)\n    return fn\n\n@handler\ndef on_event():\n    return 1\n",
        "HANDLERS = []\n\ndef handler(fn):\n    HANDLERS.append(fn)\n    return fn\n\n@handler\ndef on_event():\n    return 2\n",
        before="ref = m.on_event",
        after="assert len(m.HANDLERS) == 1 and m.HANDLERS[0] is ref and ref() == 2",
    ),
    "from-imported function in another module": Case(
        "def f():\n    return 1\n",
        "def f():\n    return 2\n",
        others={"user_of_f": "from {m} import f\n\ndef call():\n    return f()\n"},
        before="import user_of_f",
        after="assert user_of_f.call() == 2 and user_of_f.f is m.f",
    ),
    "function reads a changed global": Case(
        "RATE = 2\n\ndef f(x):\n    return x * RATE\n",
        "RATE = 3\n\ndef f(x):\n    return x * RATE\n",
        before="ref = m.f",
        after="assert ref(2) == 6",
    ),
    # --- closures and lambdas ---------------------------------------------------------------------
    "closure keeps its cells": Case(
        "def counter():\n    n = [0]\n    def inc():\n        n[0] += 1\n        return n[0]\n    return inc\n",
        "def counter():\n    n = [0]\n    def inc():\n        n[0] += 10\n        return n[0]\n    return inc\n",
        before="c = m.counter(); c()",
        after="assert c() == 11 and m.counter()() == 10",
    ),
    "nested function of a function never run": Case(
        "def outer():\n    def inner():\n        return 1\n    return inner()\n",
        "def outer():\n    def inner():\n        return 2\n    return inner()\n",
        after="assert m.outer() == 2",
    ),
    "lambda edited": Case(
        "f = lambda x: x + 1\n",
        "f = lambda x: x + 2\n",
        before="ref = m.f",
        after="assert ref(1) == 3 and m.f is ref",
    ),
    # --- module variables --------------------------------------------------------------------------
    "constant changed": Case("X = 1\n", "X = 2\n", after="assert m.X == 2"),
    "variable assigned twice: the last assignment's edit rebinds it": Case(
        "X = 1\nX = 2\n", "X = 1\nX = 3\n", after="assert m.X == 3"),
    "variable assigned twice: an edit of the first alone leaves it": Case(
        "X = 1\nX = 2\n", "X = 5\nX = 2\n", after="assert m.X == 2"),
    "variable changed at run time keeps its value when its line is unchanged": Case(
        "X = 1\nY = 1\n",
        "X = 1\nY = 2\n",
        before="m.X = 99",
        after="assert m.X == 99 and m.Y == 2",
    ),
    "variable added": Case("X = 1\n", "X = 1\nZ = X + 1\n", after="assert m.Z == 2"),
    "variable deleted": Case("X = 1\nY = 2\n", "X = 1\n", after="assert not hasattr(m, 'Y')"),
    "__all__ changed": Case(
        "__all__ = ['a']\na = 1\nb = 2\n",
        "__all__ = ['a', 'b']\na = 1\nb = 2\n",
        after="assert m.__all__ == ['a', 'b']",
    ),
    # --- dictionaries, lists, tuples ------------------------------------------------------------------
    "dictionary value changed in place": Case(
        "D = {'a': 1, 'b': 2, 'c': 3}\n",
        "D = {'a': 1, 'b': 20, 'c': 3}\n",
        before="ref = m.D",
        after="assert ref is m.D and ref == {'a': 1, 'b': 20, 'c': 3} and list(ref) == ['a', 'b', 'c']",
    ),
    "dictionary entries added and removed": Case(
        "D = {'a': 1, 'b': 2}\n",
        "D = {'a': 1, 'c': 3, 'd': 4}\n",
        before="ref = m.D",
        after="assert ref is m.D and ref == {'a': 1, 'c': 3, 'd': 4}",
    ),
    "dictionary value reads a module global, not the dictionary's own key": Case(
        "a = 5\nD = {'a': 1, 'b': a}\n",
        "a = 5\nD = {'a': 1, 'b': a + 1}\n",
        after="assert m.D == {'a': 1, 'b': 6}",
    ),
    "dictionary built by a call or a comprehension changed in place": Case(
        "D = dict(a=1)\nE = {k: k for k in 'ab'}\n",
        "D = dict(a=2, b=3)\nE = {k: 1 for k in 'abc'}\n",
        before="d, e = m.D, m.E",
        after="assert m.D is d and d == {'a': 2, 'b': 3} and m.E is e and e == {'a': 1, 'b': 1, 'c': 1}",
    ),
    "dictionary became another value": Case(
        "D = dict(a=1)\n",
        "D = [1, 2]\n",
        after="assert m.D == [1, 2]",
    ),
    "list changed in place": Case(
        "L = [1, 2, 3]\n",
        "L = [1, 2, 3, 4]\n",
        others={"user_of_l": "from {m} import L\n"},
        before="import user_of_l",
        after="assert user_of_l.L is m.L and m.L == [1, 2, 3, 4]",
    ),
    "tuple replaced where it was taken, not where an equal constant lives": Case(
        "T = (1, 2)\nU = (1, 2)\nEMPTY = ()\nCFG = {'opts': ()}\n",
        "T = (1, 2, 3)\nU = (1, 2)\nEMPTY = (0,)\nCFG = {'opts': ()}\n",
        others={"user_of_t": "from {m} import T\n"},
        before="import user_of_t",
        after="assert m.T == (1, 2, 3) and m.U == (1, 2) and m.EMPTY == (0,) and m.CFG['opts'] == ()\n"
              "assert user_of_t.T == (1, 2, 3)",
    ),
    # --- imports ---------------------------------------------------------------------------------------
    "import statement changed": Case("import json as j\n", "import os as j\n",
                                     after="import os; assert m.j is os"),
    "from-import changed": Case(
        "from os.path import join as J\n",
        "from os.path import split as J\n",
        after="import os.path; assert m.J is os.path.split",
    ),
    "from-import removed": Case("from os.path import join\nX = 1\n", "X = 1\n",
                                after="assert not hasattr(m, 'join')"),
    "import removed keeps the module bound": Case("import json\nX = 1\n", "X = 1\n",
                                                  after="import json as js; assert m.json is js"),
    # An import binds its `as` name, or the first part of a dotted name; a module that defines
    # the name it reads (or the last part of the dotted name) keeps that definition its own.
    "from-import as beside the module's own name: an edit of the own name reaches it": Case(
        "from source_of_x import X as BX\nX = 'own'\n",
        "from source_of_x import X as BX\nX = 'own2'\n",
        imported={"source_of_x": "X = 'b'\n"},
        after="assert m.X == 'own2' and m.BX == 'b'",
    ),
    "from-import as added beside the module's own name": Case(
        "X = 'own'\n",
        "from source_of_x import X as BX\nX = 'own'\n",
        imported={"source_of_x": "X = 'b'\n"},
        after="assert m.X == 'own' and m.BX == 'b'",
    ),
    "from-import as renamed": Case(
        "from source_of_x import X as BX\nX = 'own'\n",
        "from source_of_x import X as BY\nX = 'own'\n",
        imported={"source_of_x": "X = 'b'\n"},
        after="assert m.BY == 'b' and not hasattr(m, 'BX') and m.X == 'own'",
    ),
    "dotted import beside the module's own name of its last part": Case(
        "import pkg_of_sub.sub\nsub = 1\n",
        "import pkg_of_sub.sub\nsub = 2\n",
        imported={"pkg_of_sub": "", "pkg_of_sub.sub": "V = 1\n"},
        after="import sys; assert m.sub == 2 and m.pkg_of_sub is sys.modules['pkg_of_sub']",
    ),
    "dotted import as beside the module's own name of its last part": Case(
        "import pkg_of_sub.sub as other\nsub = 1\n",
        "import pkg_of_sub.sub as other\nsub = 2\n",
        imported={"pkg_of_sub": "", "pkg_of_sub.sub": "V = 1\n"},
        after="assert m.sub == 2 and m.other.V == 1",
    ),
    "imported variable changed: an importer's alias is bound again, its own name is left": Case(
        "X = 'b'\n",
        "X = 'b2'\n",
        others={"importer_of_x": "from {m} import X as BX\nX = 'own'\n"},
        before="import importer_of_x",
        after="assert importer_of_x.BX == 'b2' and importer_of_x.X == 'own'",
    ),
    # --- classes and methods -------------------------------------------------------------------------
    "method body; bound method and instances keep seeing the class": Case(
        "class C:\n    def m(self):\n        return 1\n\nobj = C()\n",
        "class C:\n    def m(self):\n        return 2\n\nobj = C()\n",
        before="cls = m.C; bound = m.obj.m; old = m.obj",
        after="assert bound() == 2 and m.C is cls and type(old) is cls and isinstance(old, m.C)",
    ),
    "class defined twice: the last definition's edit reaches the live class": Case(
        "class C:\n    def m(self):\n        return 1\n\nclass C:\n    def m(self):\n        return 2\n",
        "class C:\n    def m(self):\n        return 1\n\nclass C:\n    def m(self):\n        return 3\n",
        before="cls = m.C; obj = m.C()",
        after="assert obj.m() == 3 and m.C is cls",
    ),
    "class defined twice: an edit of the first alone leaves the live class": Case(
        "class C:\n    def m(self):\n        return 1\n\nclass C:\n    def m(self):\n        return 2\n",
        "class C:\n    def m(self):\n        return 5\n\nclass C:\n    def m(self):\n        return 2\n",
        before="obj = m.C()",
        after="assert obj.m() == 2 and m.C.m.__code__.co_firstlineno == 6",
    ),
    "class bound again by a later statement: a method's edit reaches the class it holds": Case(
        "class C:\n    def m(self):\n        return 1\n\nC = (lambda c: c)(C)\n",
        "class C:\n    def m(self):\n        return __class__.__name__ + '2'\n\nC = (lambda c: c)(C)\n",
        before="obj = m.C()",
        after="assert obj.m() == 'C2'",
    ),
    "method with zero-argument super() edited": Case(
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    def m(self):\n        return super().m() + 'B'\n",
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    def m(self):\n        return super().m() + 'b!'\n",
        before="obj = m.B()",
        after="assert obj.m() == 'Ab!'",
    ),
    "method starts using zero-argument super()": Case(
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    def m(self):\n        return 'B'\n",
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    def m(self):\n        return super().m() + 'B'\n",
        before="obj = m.B()",
        after="assert obj.m() == 'AB' and m.B().m() == 'AB'",
    ),
    "method with two-argument super() edited": Case(
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    def m(self):\n        return super(B, self).m()\n",
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    def m(self):\n        return super(B, self).m() * 2\n",
        before="obj = m.B()",
        after="assert obj.m() == 'AA'",
    ),
    "method added is seen by existing instances": Case(
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    pass\n",
        "class A:\n    def m(self):\n        return 'A'\n\nclass B(A):\n    def m(self):\n        return super().m() + 'B'\n\n"
        "    def extra(self):\n        return __class__.__name__\n",
        before="obj = m.B()",
        after="assert obj.m() == 'AB' and obj.extra() == 'B'",
    ),
    "static method starts using __class__": Case(
        "class C:\n    @staticmethod\n    def s():\n        return 1\n",
        "class C:\n    @staticmethod\n    def s():\n        return __class__.__name__\n",
        after="assert m.C.s() == 'C' and m.C().s() == 'C'",
    ),
    "method using private names edited": Case(
        "class C:\n    def __init__(self):\n        self.__secret = 1\n\n    def reveal(self):\n        return self.__secret\n",
        "class C:\n    def __init__(self):\n        self.__secret = 1\n\n    def reveal(self):\n        return self.__secret + 1\n",
        before="obj = m.C()",
        after="assert obj.reveal() == 2",
    ),
    "method of a generic class edited": Case(
        "import typing\nT = typing.TypeVar('T')\n\nclass Box(typing.Generic[T]):\n    def get(self):\n        return 1\n",
        "import typing\nT = typing.TypeVar('T')\n\nclass Box(typing.Generic[T]):\n    def get(self):\n        return 2\n",
        before="obj = m.Box[int]()",
        after="assert obj.get() == 2",
    ),
    "method deleted": Case(
        "class C:\n    def a(self):\n        return 1\n\n    def b(self):\n        return 2\n",
        "class C:\n    def a(self):\n        return 1\n",
        before="obj = m.C()",
        after="assert not hasattr(obj, 'b') and obj.a() == 1",
    ),
    "class constant changed": Case(
        "class C:\n    LIMIT = 1\n\n    def get(self):\n        return self.LIMIT\n",
        "class C:\n    LIMIT = 5\n\n    def get(self):\n        return self.LIMIT\n",
        before="obj = m.C()",
        after="assert obj.get() == 5 and m.C.LIMIT == 5",
    ),
    "static and class methods edited": Case(
        "class C:\n    @staticmethod\n    def s():\n        return 1\n\n    @classmethod\n    def c(cls):\n        return cls.__name__\n",
        "class C:\n    @staticmethod\n    def s():\n        return 2\n\n    @classmethod\n    def c(cls):\n        return cls.__name__ * 2\n",
        after="assert m.C.s() == 2 and m.C.c() == 'CC'",
    ),
    "property getter and setter edited": Case(
        "class C:\n    def __init__(self):\n        self._v = 1\n\n    @property\n    def v(self):\n        return self._v\n\n"
        "    @v.setter\n    def v(self, value):\n        self._v = value\n",
        "class C:\n    def __init__(self):\n        self._v = 1\n\n    @property\n    def v(self):\n        return self._v * 100\n\n"
        "    @v.setter\n    def v(self, value):\n        self._v = value + 1\n",
        before="obj = m.C(); prop = m.C.__dict__['v']",
        after="obj.v = 1\nassert obj.v == 200 and m.C.__dict__['v'] is prop",
    ),
    "property setter removed": Case(
        "class C:\n    @property\n    def v(self):\n        return 1\n\n    @v.setter\n    def v(self, value):\n        pass\n",
        "class C:\n    @property\n    def v(self):\n        return 1\n",
        before="obj = m.C()",
        after="import pytest\nwith pytest.raises(AttributeError):\n    obj.v = 3\nassert obj.v == 1",
    ),
    "old instances pickle after the class changed": Case(
        "class C:\n    def __init__(self):\n        self.a = 1\n\n    def m(self):\n        return 1\n",
        "class C:\n    def __init__(self):\n        self.a = 1\n\n    def m(self):\n        return 2\n\n    K = 3\n",
        before="old = m.C()",
        after="import pickle\ncopy = pickle.loads(pickle.dumps(old))\nassert type(copy) is m.C and copy.m() == 2 and copy.a == 1",
    ),
    "singledispatch registration for the class keeps working": Case(
        "import functools\n\nclass C:\n    def m(self):\n        return 1\n\n@functools.singledispatch\ndef show(x):\n    return 'any'\n\n"
        "@show.register\ndef _(x: C):\n    return 'C'\n",
        "import functools\n\nclass C:\n    def m(self):\n        return 2\n\n@functools.singledispatch\ndef show(x):\n    return 'any'\n\n"
        "@show.register\ndef _(x: C):\n    return 'C'\n",
        before="old = m.C()",
        after="assert m.show(old) == 'C' and m.show(m.C()) == 'C' and old.m() == 2",
    ),
    "class base changed is refused": Case(
        "class A:\n    pass\n\nclass B:\n    pass\n\nclass C(A):\n    def m(self):\n        return 1\n",
        "class A:\n    pass\n\nclass B:\n    pass\n\nclass C(B):\n    def m(self):\n        return 2\n",
        before="cls = m.C",
        after="assert m.C is cls and m.C.__bases__ == (m.A,) and m.C().m() == 1",
        fails=True,
    ),
    "class added": Case("X = 1\n", "X = 1\n\nclass New:\n    def m(self):\n        return X\n",
                        after="assert m.New().m() == 1"),
    "class deleted": Case("class C:\n    pass\n\nX = 1\n", "X = 1\n", after="assert not hasattr(m, 'C')"),
    "decorated method edited": Case(
        "import functools\n\ndef logged(fn):\n    @functools.wraps(fn)\n    def wrapper(self):\n        return ('logged', fn(self))\n"
        "    return wrapper\n\nclass C:\n    @logged\n    def m(self):\n        return 1\n",
        "import functools\n\ndef logged(fn):\n    @functools.wraps(fn)\n    def wrapper(self):\n        return ('logged', fn(self))\n"
        "    return wrapper\n\nclass C:\n    @logged\n    def m(self):\n        return 2\n",
        before="bound = m.C().m",
        after="assert bound() == ('logged', 2)",
    ),
    "method of a nested class edited": Case(
        "class Outer:\n    class Inner:\n        def m(self):\n            return super().__repr__() and 1\n",
        "class Outer:\n    class Inner:\n        def m(self):\n            return super().__repr__() and 2\n",
        before="obj = m.Outer.Inner(); cls = m.Outer.Inner",
        after="assert obj.m() == 2 and m.Outer.Inner is cls",
    ),
    "method uses a global added in the same save": Case(
        "class C:\n    def m(self):\n        return 1\n",
        "FACTOR = 7\n\nclass C:\n    def m(self):\n        return FACTOR\n",
        before="obj = m.C()",
        after="assert obj.m() == 7",
    ),
    "lambda in a class body edited": Case(
        "class C:\n    f = lambda self: 1\n",
        "class C:\n    f = lambda self: 2\n",
        before="obj = m.C(); ref = m.C.f",
        after="assert obj.f() == 2 and m.C.f is ref and ref.__closure__ is None",
    ),
    "variable became a function": Case(
        "handler = None\n",
        "def handler():\n    return 'called'\n",
        after="assert m.handler() == 'called'",
    ),
    "cached property turned into a method": Case(
        "import functools\n\nclass C:\n    @functools.cached_property\n    def size(self):\n        return 1\n",
        "import functools\n\nclass C:\n    def size(self):\n        return 2\n",
        before="old = m.C()\nassert old.size == 1",
        after="assert old.size() == 2 and m.C().size() == 2",
    ),
    "method turned into a cached property": Case(
        "import functools\n\nclass C:\n    def size(self):\n        return 1\n",
        "import functools\n\nclass C:\n    @functools.cached_property\n    def size(self):\n        return 2\n",
        before="old = m.C()",
        after="assert old.size == 2 and m.C().size == 2 and vars(old)['size'] == 2",
    ),
    # --- enums ---------------------------------------------------------------------------------------
    "enum member added": Case(
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n    GREEN = 2\n",
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n    GREEN = 2\n    BLUE = 3\n",
        before="red = m.Color.RED; cls = m.Color",
        after="assert m.Color is cls and m.Color.RED is red and m.Color(3) is m.Color.BLUE\n"
              "assert isinstance(m.Color.BLUE, cls) and list(m.Color) == [red, m.Color.GREEN, m.Color.BLUE]",
    ),
    "enum member value changed": Case(
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n    GREEN = 2\n",
        "import enum\n\nclass Color(enum.Enum):\n    RED = 5\n    GREEN = 2\n",
        before="red = m.Color.RED",
        after="import pytest\nassert red.value == 5 and m.Color(5) is red and m.Color.RED is red\n"
              "with pytest.raises(ValueError):\n    m.Color(1)",
    ),
    "enum member removed": Case(
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n    GREEN = 2\n",
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n",
        before="red = m.Color.RED",
        after="assert list(m.Color) == [red] and not hasattr(m.Color, 'GREEN') and 'GREEN' not in m.Color.__members__",
    ),
    "enum method added": Case(
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n",
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n\n    def label(self):\n        return self.name.lower()\n",
        before="red = m.Color.RED",
        after="assert red.label() == 'red' and m.Color.RED is red",
    ),
    # Iteration follows the order the new body lists, and auto() counts from the member before
    # it as the new body has it: a member whose own line did not change takes its new value too.
    "enum members reordered": Case(
        "import enum\n\nclass Color(enum.Enum):\n    RED = 1\n    GREEN = 2\n    BLUE = 3\n",
        "import enum\n\nclass Color(enum.Enum):\n    BLUE = 3\n    RED = 1\n    GREEN = 2\n",
        before="red = m.Color.RED",
        after="assert [c.name for c in m.Color] == ['BLUE', 'RED', 'GREEN'] and list(m.Color.__members__) == "
              "['BLUE', 'RED', 'GREEN']\nassert m.Color.RED is red and m.Color(1) is red",
    ),
    "enum auto values follow an earlier member's change": Case(
        "import enum\n\nclass Level(enum.IntEnum):\n    LOW = 1\n    MID = enum.auto()\n    HIGH = enum.auto()\n",
        "import enum\n\nclass Level(enum.IntEnum):\n    LOW = 10\n    MID = enum.auto()\n    HIGH = enum.auto()\n",
        before="mid = m.Level.MID",
        after="assert [c.value for c in m.Level] == [10, 11, 12] and m.Level(11) is mid and mid.value == 11\n"
              "import pytest\nwith pytest.raises(ValueError):\n    m.Level(2)",
    ),
    "enum auto member moved before another": Case(
        "import enum\n\nclass Flag(enum.Flag):\n    A = enum.auto()\n    B = enum.auto()\n    C = 8\n",
        "import enum\n\nclass Flag(enum.Flag):\n    B = enum.auto()\n    A = enum.auto()\n    C = 8\n",
        before="a = m.Flag.A",
        after="assert [(c.name, c.value) for c in m.Flag] == [('B', 1), ('A', 2), ('C', 8)] and m.Flag(2) is a\n"
              "assert (m.Flag.A | m.Flag.B).value == 3 and m.Flag(1) is m.Flag.B",
    ),
    "enum alias added": Case(
        "import enum\n\nclass Color(enum.Enum):\n    RED = 'r'\n    BLUE = 'b'\n",
        "import enum\n\nclass Color(enum.Enum):\n    RED = 'r'\n    BLUE = 'b'\n    CRIMSON = RED\n",
        before="red = m.Color.RED",
        after="assert m.Color.CRIMSON is red and m.Color['CRIMSON'] is red and list(m.Color) == [red, m.Color.BLUE]\n"
              "assert list(m.Color.__members__) == ['RED', 'BLUE', 'CRIMSON'] and m.Color('r') is red",
    ),
    "enum alias removed": Case(
        "import enum\n\nclass Color(enum.Flag):\n    RED = 1\n    BLUE = 2\n    CRIMSON = 1\n",
        "import enum\n\nclass Color(enum.Flag):\n    RED = 1\n    BLUE = 2\n",
        before="red = m.Color.RED",
        after="assert list(m.Color.__members__) == ['RED', 'BLUE'] and not hasattr(m.Color, 'CRIMSON')\n"
              "assert m.Color(1) is red and list(m.Color) == [red, m.Color.BLUE] and m.Color.RED is red",
    ),
    # --- data classes -------------------------------------------------------------------------------
    "data class field added": Case(
        "import dataclasses\n\n@dataclasses.dataclass\nclass P:\n    x: int\n",
        "import dataclasses\n\n@dataclasses.dataclass\nclass P:\n    x: int\n    y: int = 0\n",
        before="cls = m.P",
        after="import dataclasses\nassert m.P is cls and [f.name for f in dataclasses.fields(m.P)] == ['x', 'y']\n"
              "p = m.P(1, 2)\nassert repr(p) == 'P(x=1, y=2)' and p != m.P(1, 3) and p == m.P(1, 2)",
    ),
    "data class method with super() edited": Case(
        "import dataclasses\n\nclass Base:\n    def who(self):\n        return 'base'\n\n@dataclasses.dataclass\nclass P(Base):\n"
        "    x: int = 0\n\n    def who(self):\n        return super().who() + '1'\n",
        "import dataclasses\n\nclass Base:\n    def who(self):\n        return 'base'\n\n@dataclasses.dataclass\nclass P(Base):\n"
        "    x: int = 0\n\n    def who(self):\n        return super().who() + '2'\n",
        before="old = m.P()",
        after="assert old.who() == 'base2'",
    ),
    # A field's default is a class attribute the decorator made from the body: a field removed
    # or renamed takes it along, as a fresh run has none.
    "data class field renamed leaves no old default": Case(
        "import dataclasses\n\n@dataclasses.dataclass(frozen=True)\nclass P:\n    a: int = 1\n    b: int = 2\n",
        "import dataclasses\n\n@dataclasses.dataclass(frozen=True)\nclass P:\n    c: int = 1\n    b: int = 2\n",
        before="old = m.P()",
        after="assert not hasattr(m.P, 'a') and not hasattr(m.P(), 'a') and m.P.c == 1 and repr(m.P()) == 'P(c=1, b=2)'",
    ),
    "slotted data class fields reordered": Case(
        "import dataclasses\n\n@dataclasses.dataclass(slots=True)\nclass P:\n    a: int = 1\n    b: int = 2\n",
        "import dataclasses\n\n@dataclasses.dataclass(slots=True)\nclass P:\n    b: int = 2\n    a: int = 1\n",
        before="old = m.P(5, 6)",
        after="p = m.P(3, 4)\nassert (p.a, p.b) == (4, 3) and repr(p) == 'P(b=3, a=4)' and (old.a, old.b) == (5, 6)\n"
              "old.a = 7\nassert old.a == 7 and not hasattr(p, '__dict__')",
    ),
    "data class default turned into a factory": Case(
        "import dataclasses\n\n@dataclasses.dataclass\nclass P:\n    a: list | None = None\n",
        "import dataclasses\n\n@dataclasses.dataclass\nclass P:\n    a: list = dataclasses.field(default_factory=list)\n",
        before="old = m.P()",
        after="assert 'a' not in vars(m.P) and m.P().a == [] and m.P().a is not m.P().a and old.a is None",
    ),
    "frozen data class field added": Case(
        "import dataclasses\n\n@dataclasses.dataclass(frozen=True)\nclass P:\n    x: int = 0\n",
        "import dataclasses\n\n@dataclasses.dataclass(frozen=True)\nclass P:\n    x: int = 0\n    y: int = 1\n",
        before="old = m.P()",
        after="import dataclasses, pytest\np = m.P(2, 3)\nassert (p.x, p.y) == (2, 3) and p == m.P(2, 3)\n"
              "with pytest.raises(dataclasses.FrozenInstanceError):\n    p.x = 5\n"
              "with pytest.raises(dataclasses.FrozenInstanceError):\n    old.z = 5",
    ),
    "frozen data class made mutable": Case(
        "import dataclasses\n\n@dataclasses.dataclass(frozen=True)\nclass P:\n    x: int = 0\n",
        "import dataclasses\n\n@dataclasses.dataclass\nclass P:\n    x: int = 0\n",
        before="old = m.P(1)",
        after="p = m.P(2)\np.x = 5\nold.x = 6\ndel old.x\nassert p.x == 5 and 'x' not in vars(old) and m.P.__hash__ is None",
    ),
    "data class order turned off": Case(
        "import dataclasses\n\n@dataclasses.dataclass(order=True)\nclass P:\n    x: int = 0\n",
        "import dataclasses\n\n@dataclasses.dataclass\nclass P:\n    x: int = 0\n",
        after="import pytest\nwith pytest.raises(TypeError):\n    m.P(1) < m.P(2)",
    ),
    # --- failing saves --------------------------------------------------------------------------------
    "syntax error leaves the program as it was": Case(
        "def f():\n    return 1\n",
        "def f(:\n    return 2\n",
        before="ref = m.f",
        after="assert ref() == 1 and m.f is ref",
        fails=True,
    ),
    "failing top-level code rolls the whole save back": Case(
        "def f():\n    return 1\n\nX = 1\n",
        "def f():\n    return 2\n\nX = 1\nY = int('boom')\n",
        before="ref = m.f",
        after="assert ref() == 1 and m.X == 1 and not hasattr(m, 'Y')",
        fails=True,
    ),
    "failing new value rolls earlier changes back": Case(
        "def f():\n    return 1\n\nL = [1]\nD = {'a': 1}\n",
        "def f():\n    return 2\n\nL = [1, 2]\nD = {'a': 1 // 0}\n",
        before="ref = m.f; lst = m.L",
        after="assert ref() == 1 and m.L is lst and lst == [1] and m.D == {'a': 1}",
        fails=True,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_reload_case(name, reload_kit):
    case = CASES[name]
    for other, text in case.imported.items():
        reload_kit.add_module(other, text)
    module = reload_kit.load(textwrap.dedent(case.old))
    for other, text in case.others.items():
        reload_kit.add_module(other, text.format(m=module.__name__))
    scope = {"m": module}
    exec(case.before, scope)
    if case.fails:
        with pytest.raises(ReloadFailed):
            reload_kit.save(module, textwrap.dedent(case.new))
    else:
        reload_kit.save(module, textwrap.dedent(case.new))
    exec(case.after, scope)


@pytest.mark.parametrize("old, new, words", [
    ("slots=True", "", "(x to no slots)"),
    ("", "slots=True", "(no slots to x)"),
    ("slots=True", "slots=True", "(x to x, y)"),
])
def test_a_refused_change_of_slots_names_both_sides(reload_kit, old, new, words):
    text = "import dataclasses\n\n@dataclasses.dataclass({})\nclass P:\n    x: int = 0\n"
    module = reload_kit.load(text.format(old))
    changed = text.format(new) + ("    y: int = 1\n" if old == new else "")
    with pytest.raises(ReloadFailed) as failed:
        reload_kit.save(module, changed)
    assert words in str(failed.value)


NAMED = "import typing\n\nclass K(typing.NamedTuple):\n    x: int = 1\n\n    def f(self):\n        return 1\n"


# Python refuses a named tuple whose methods use super() or __class__ ("__class__ not set"): a save
# that gives one such a method is refused, and the live class keeps working as it was.
@pytest.mark.parametrize("new", [
    NAMED.replace("return 1", "return __class__.__name__"),
    NAMED + "\n    def g(self):\n        return super().__len__()\n",
], ids=["updated method", "added method"])
def test_a_named_tuple_method_using_the_class_cell_is_refused(reload_kit, new):
    module = reload_kit.load(NAMED)
    with pytest.raises(ReloadFailed) as failed:
        reload_kit.save(module, new)
    assert "named tuple" in str(failed.value) and "__class__ not set" in str(failed.value)
    assert module.K().f() == 1 and not hasattr(module.K, "g")
    with pytest.raises(RuntimeError, match="__class__ not set"):
        exec(compile(new, "new.py", "exec"), {})


def test_a_method_moved_off_a_line_is_not_taken_for_a_later_one_there(reload_kit):
    # A.total starts on line 8, then moves up; a class added after it has a cached property that
    # starts on line 8. When both move again, the property's new code goes to the property's
    # function, not to A.total, which once started there.
    a = "class A:\n    def total(self):\n        return 1\n"
    b = "class B:\n    @functools.cached_property\n    def value(self):\n        return 2\n"
    module = reload_kit.load("import functools\n\nX = 1\nY = 2\nZ = 3\n\n" + a)
    assert module.A.total.__code__.co_firstlineno == 8
    reload_kit.save(module, "import functools\n\n" + a)
    reload_kit.save(module, "import functools\n\n" + a + "\n" + b)
    assert module.B.__dict__["value"].func.__code__.co_firstlineno == 8
    reload_kit.save(module, "import functools\n\nX = 1\n\n" + a + "\n" + b)
    assert module.A().total() == 1 and module.A.total.__code__.co_name == "total"
    assert module.B().value == 2 and module.B.__dict__["value"].func.__code__.co_firstlineno == 10


def test_a_class_made_again_under_another_name_takes_the_next_edit(reload_kit):
    # The renamed class stands on the lines of the old one, whose member an edit gave new code
    # and the program still holds: the next edit of the member goes to the live class's member,
    # not to the old class's.
    body = "    @functools.cached_property\n    def size(self):\n        return {}\n"
    module = reload_kit.load("import functools\n\nclass A:\n" + body.format(0))
    reload_kit.save(module, "import functools\n\nclass A:\n" + body.format(1))
    old = module.A
    reload_kit.save(module, "import functools\n\nclass B:\n" + body.format(1))
    reload_kit.save(module, "import functools\n\nclass B:\n" + body.format(2))
    assert module.B().size == 2 and old().size == 1
