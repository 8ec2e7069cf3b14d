"""The kinds of runtime symbol: which kind wraps which live object, what each kind's actions do to
the live program, and how a failed save puts everything back.

Modules are real files in a temporary folder, imported, edited and reloaded through the runtime
symbols (`reload_kit`)."""
from __future__ import annotations

import ast
import itertools
import textwrap

import pytest

from live_reload import program  # noqa: F401  (fixtures)
from reload_kit import ReloadFailed, reload_kit  # noqa: F401


def records(kit, module):
    return {str(s.trace).split(".", 1)[1]: s for s in kit.source_model(module).iter_symbols()}


def kind_of(kit, module, trace):
    from reload_kit import runtime_symbol

    symbol = runtime_symbol(kit.module_symbol(module), records(kit, module)[trace])
    return type(symbol).__name__ if symbol is not None else None


# --- which kind wraps which object --------------------------------------------------------------

KIND_SOURCE = textwrap.dedent("""
    import collections, dataclasses, enum, json
    from os.path import join
    from json import dumps as DUMPS

    f = lambda x: x
    g = lambda x: x
    g.__name__ = 'renamed'
    __all__ = ['h']
    OD = collections.OrderedDict(a=1)
    Point = collections.namedtuple('Point', 'x y')
    P0 = Point(1, 2)
    L = [1]
    T = (1,)
    N = 3
    J = json
    D = {'a': {'b': 1}, 'c': 2}

    def h():
        def inner():
            pass
        return inner

    async def ah():
        pass

    class Color(enum.Enum):
        RED = 1

    @dataclasses.dataclass
    class DC:
        x: int = 0

        def __post_init__(self):
            pass

    class Sub(DC):
        pass

    class C:
        Alias = Color
        items = {'k': 1}
        seq = [1, 2]
        lam = lambda self: 1

        def __init__(self):
            pass

        def m(self):
            pass

        @property
        def v(self):
            return 1

        @v.setter
        def v(self, value):
            pass

        @v.deleter
        def v(self):
            pass

        class Inner:
            pass
""")

KINDS = {
    "f": "LambdaSymbol",
    "g": "VariableSymbol",  # a lambda record whose function no longer says <lambda>
    "join": "ImportedSymbol",
    "DUMPS": "ImportedSymbol",
    "json": "ImportSymbol",
    "J": "ImportSymbol",
    "__all__": "AllSymbol",
    "OD": "DictionarySymbol",
    "P0": "TupleSymbol",
    "Point": "ClassSymbol",
    "L": "ListSymbol",
    "T": "TupleSymbol",
    "N": "VariableSymbol",
    "D": "DictionarySymbol",
    "D.a": "DictionarySymbol",
    "D.a.b": "DictionaryItemSymbol",
    "D.c": "DictionaryItemSymbol",
    "h": "FunctionSymbol",
    "ah": "FunctionSymbol",
    "Color": "EnumSymbol",
    "Color.RED": "EnumMemberSymbol",
    "DC": "DataClassSymbol",
    "DC.x": None,  # the fields of a data class have no symbols of their own
    "DC.__post_init__": "InitSymbol",
    "Sub": "DataClassSymbol",
    "C": "ClassSymbol",
    "C.Alias": "EnumSymbol",  # an enum under any name
    "C.items": "DictionarySymbol",
    "C.seq": "ListSymbol",
    "C.lam": "LambdaMethodSymbol",
    "C.__init__": "InitSymbol",
    "C.m": "MethodSymbol",
    "C.v__get__": "PropertyGetSymbol",
    "C.v__set__": "PropertySetSymbol",
    "C.v__del__": "PropertyDelSymbol",
    "C.Inner": "ClassSymbol",
}


def test_kind_of_each_definition(reload_kit):
    module = reload_kit.load(KIND_SOURCE)
    found = {trace: kind_of(reload_kit, module, trace) for trace in KINDS}
    assert found == KINDS


def test_registered_kinds_and_their_order_under_a_module(reload_kit):
    index = reload_kit.core.index
    assert {k.__name__ for k in index.kinds} == {
        "FunctionSymbol", "LambdaSymbol", "VariableSymbol", "AllSymbol", "DictionarySymbol", "DictionaryItemSymbol",
        "ImportSymbol", "ImportedSymbol", "ListSymbol", "TupleSymbol", "PropertyGetSymbol", "PropertySetSymbol",
        "PropertyDelSymbol", "ClassSymbol", "MethodSymbol", "InitSymbol", "EnumSymbol", "EnumMemberSymbol",
        "LambdaMethodSymbol", "DataClassSymbol", "ModuleSymbol"}
    from tessaly.vexil.symbols.module_symbol import ModuleSymbol
    from tessaly.vexil.symbols import EnumSymbol, ClassSymbol

    priorities = [k.priority() for k in index.child_kinds[ModuleSymbol]]
    assert priorities == sorted(priorities, reverse=True)
    names = [k.__name__ for k in index.child_kinds[ModuleSymbol]]
    assert names[:2] == ["ImportedSymbol", "ImportSymbol"] and names[-1] == "VariableSymbol"
    assert index.child_kinds[EnumSymbol][0].__name__ == "EnumMemberSymbol"
    assert "MethodSymbol" in [k.__name__ for k in index.child_kinds[ClassSymbol]]


def test_async_function_kind_text(reload_kit):
    from reload_kit import runtime_symbol

    module = reload_kit.load("async def a():\n    pass\n\ndef b():\n    pass\n")
    rec = records(reload_kit, module)
    ms = reload_kit.module_symbol(module)
    assert runtime_symbol(ms, rec["a"]).kind_text() == "AsyncFunction"
    assert runtime_symbol(ms, rec["b"]).kind_text() == "Function"


# --- a failed save puts every kind's change back --------------------------------------------------
# The second half of each new text makes the save fail after the kind's actions have run: the
# statement at the end is added last and raises.

FAIL = "\nBROKEN = 1 // 0\n"

ROLLBACKS = {
    "function body": ("def f():\n    return 1\n", "def f():\n    return 2\n", "ref = m.f", "assert ref() == 1 and m.f is ref"),
    "decorator change": (
        "def d(fn):\n    return fn\n\ndef f():\n    return 1\n",
        "def d(fn):\n    return lambda: 2\n\n@d\ndef f():\n    return 1\n",
        "ref = m.f", "assert m.f is ref and m.f() == 1"),
    "closure": (
        "def mk():\n    a = 1\n    def g():\n        return a\n    return g\n",
        "def mk():\n    a = 1\n    def g():\n        return a + 1\n    return g\n",
        "c = m.mk(); code = c.__code__", "assert c() == 1 and c.__code__ is code"),
    "lambda": ("f = lambda: 1\n", "f = lambda: 2\n", "ref = m.f", "assert ref() == 1"),
    "lambda made by a function": (
        "def mk(a=1):\n    return lambda: a\n", "def mk(a=1):\n    return lambda: a + 1\n",
        "c = m.mk(); code = c.__code__", "assert c() == 1 and c.__code__ is code and m.mk()() == 1"),
    "lambda made by a method": (
        "class C:\n    def mk(self, a=1):\n        return lambda: a\n",
        "class C:\n    def mk(self, a=1):\n        return lambda: a + 1\n",
        "c = m.C().mk(); code = c.__code__", "assert c() == 1 and c.__code__ is code"),
    "variable": ("X = 1\n", "X = 2\n", "", "assert m.X == 1"),
    "variable deleted": ("X = 1\nY = 2\n", "X = 1\n", "", "assert m.Y == 2"),
    "dictionary entries": (
        "D = {'a': 1, 'b': 2}\n", "D = {'a': 10, 'c': 3}\n",
        "ref = m.D", "assert m.D is ref and ref == {'a': 1, 'b': 2}"),
    "list": ("L = [1]\n", "L = [1, 2]\n", "ref = m.L", "assert m.L is ref and ref == [1]"),
    "dictionary from a call": ("D = dict(a=1)\n", "D = dict(b=2)\n", "ref = m.D", "assert m.D is ref and ref == {'a': 1}"),
    "tuple": ("T = (1,)\n", "T = (1, 2)\n", "", "assert m.T == (1,)"),
    "import": ("import json as j\n", "import os as j\n", "", "import json; assert m.j is json"),
    "from-import deleted": ("from os.path import join\n", "X = 0\n", "", "import os.path; assert m.join is os.path.join"),
    "method": (
        "class C:\n    def m(self):\n        return 1\n", "class C:\n    def m(self):\n        return 2\n",
        "obj = m.C()", "assert obj.m() == 1"),
    "method added": (
        "class C:\n    pass\n", "class C:\n    def m(self):\n        return 2\n",
        "", "assert not hasattr(m.C, 'm')"),
    "class constant": (
        "class C:\n    K = 1\n", "class C:\n    K = 2\n", "", "assert m.C.K == 1"),
    "property setter removed": (
        "class C:\n    @property\n    def v(self):\n        return 1\n\n    @v.setter\n    def v(self, x):\n        self.x = x\n",
        "class C:\n    @property\n    def v(self):\n        return 1\n",
        "prop = m.C.__dict__['v']", "assert m.C.__dict__['v'] is prop"),
    "enum member added": (
        "import enum\nclass E(enum.Enum):\n    A = 1\n", "import enum\nclass E(enum.Enum):\n    A = 1\n    B = 2\n",
        "a = m.E.A", "assert list(m.E) == [a] and not hasattr(m.E, 'B') and m.E._value2member_map_ == {1: a}"),
    "enum member value": (
        "import enum\nclass E(enum.Enum):\n    A = 1\n", "import enum\nclass E(enum.Enum):\n    A = 3\n",
        "a = m.E.A", "assert a.value == 1 and m.E(1) is a and 3 not in m.E._value2member_map_"),
    "enum member deleted": (
        "import enum\nclass E(enum.Enum):\n    A = 1\n    B = 2\n", "import enum\nclass E(enum.Enum):\n    A = 1\n",
        "b = m.E.B", "assert list(m.E) == [m.E.A, b] and m.E(2) is b and m.E.B is b"),
    "data class field": (
        "import dataclasses\n@dataclasses.dataclass\nclass P:\n    x: int = 0\n",
        "import dataclasses\n@dataclasses.dataclass\nclass P:\n    x: int = 0\n    y: int = 1\n",
        "import dataclasses", "assert [f.name for f in dataclasses.fields(m.P)] == ['x'] and repr(m.P()) == 'P(x=0)'\n"
        "assert not hasattr(m.P, 'y')"),
}


@pytest.mark.parametrize("name", list(ROLLBACKS))
def test_failed_save_rolls_back(name, reload_kit):
    old, new, before, after = ROLLBACKS[name]
    module = reload_kit.load(old)
    scope = {"m": module}
    exec(before, scope)
    with pytest.raises(ReloadFailed):
        reload_kit.save(module, new + FAIL)
    exec(after, scope)


# --- functions and closures -----------------------------------------------------------------------

def test_move_is_quiet_and_stays_after_a_failure(reload_kit):
    module = reload_kit.load("def f():\n    return 1\n")
    ref = module.f
    with pytest.raises(ReloadFailed):
        reload_kit.save(module, "\n\n\ndef f():\n    return 1\n" + FAIL)
    assert ref.__code__.co_firstlineno == 4 and module.f is ref
    reload_kit.core.printed.clear()
    reload_kit.save(module, "\n\n\n\n\ndef f():\n    return 1\n")
    assert ref.__code__.co_firstlineno == 6 and not [p for p in reload_kit.core.printed if "Move" in p]


def test_closure_moved_onto_its_factorys_line_by_a_failed_save(reload_kit):
    # The failed save moves every definition up one line and keeps the moves: the closure then
    # starts on the line where the old text has its factory. The next saves must still take the
    # factory for the factory and the closure for the closure.
    factory = "def mk(k):\n    def g(x):\n        return x * k + {}\n    return g\n\nH = mk(48)\n"
    module = reload_kit.load("import os\n" + factory.format(3))
    held = module.H
    with pytest.raises(ReloadFailed):
        reload_kit.save(module, factory.format(3) + FAIL)
    assert held.__code__.co_firstlineno == 2 and module.mk.__code__.co_firstlineno == 1
    reload_kit.save(module, factory.format(3))
    reload_kit.save(module, factory.format(5))
    assert held(1) == 53 and module.mk(2)(1) == 7 and module.H is held
    assert module.mk.__code__.co_name == "mk" and held.__code__.co_freevars == ("k",)


def test_closure_made_three_times_each_gets_new_code(reload_kit):
    module = reload_kit.load("def mk(k):\n    def g():\n        return k\n    return g\n")
    closures = [module.mk(i) for i in range(3)]
    reload_kit.save(module, "def mk(k):\n    def g():\n        return k * 10\n    return g\n")
    assert [c() for c in closures] == [0, 10, 20]


def test_closure_with_other_free_variables_is_left_as_it_was(reload_kit):
    # The new body reads another variable of the enclosing function: the live closure's cells
    # cannot take that code, so the closure keeps its code while the save applies.
    module = reload_kit.load("def mk():\n    a, b = 1, 2\n    def g():\n        return a\n    return g\n")
    c = module.mk()
    code = c.__code__
    reload_kit.save(module, "def mk():\n    a, b = 1, 2\n    def g():\n        return a + b\n    return g\n")
    assert c.__code__ is code and c() == 1 and module.mk()() == 3


def test_deep_update_leaves_the_new_source_model_as_parsed(reload_kit):
    module = reload_kit.load("def d(fn):\n    return fn\n\ndef f():\n    return 1\n\nT = (1,)\nD = {'a': 1}\n")
    new_text = "def d(fn):\n    return fn\n\n@d\ndef f():\n    return 2\n\nT = (1, 2)\nD = {'a': 2, 'b': 3}\n"
    reload_kit.save(module, new_text)
    fresh = ast.parse(new_text)
    model = reload_kit.source_model(module)
    assert ast.dump(model.typed_node.ast_node, include_attributes=True) == ast.dump(fresh, include_attributes=True)
    assert module.f() == 2 and module.T == (1, 2) and module.D == {"a": 2, "b": 3}


# --- dictionaries -----------------------------------------------------------------------------------

def test_removed_entry_already_gone_is_logged_by_type_only(reload_kit, captured):
    module = reload_kit.load("SECRET_KEY = 'hunter2-key'\nD = {SECRET_KEY: 1, 'b': 2}\n")
    del module.D["hunter2-key"]
    reload_kit.save(module, "SECRET_KEY = 'hunter2-key'\nD = {'b': 2}\n")
    assert module.D == {"b": 2}
    records = [r for r in captured if "Could not delete" in r.getMessage()]
    assert records and records[0].data["key_type"] == "str"
    assert all("hunter2" not in repr(vars(r)) for r in records)


def test_nested_dictionary_patched_inside_the_inner_dict(reload_kit):
    module = reload_kit.load("D = {'inner': {'a': 1}, 'x': 1}\n")
    inner = module.D["inner"]
    reload_kit.save(module, "D = {'inner': {'a': 2, 'b': 3}, 'x': 1}\n")
    assert module.D["inner"] is inner and inner == {"a": 2, "b": 3}


def test_double_star_entries_survive(reload_kit):
    module = reload_kit.load("BASE = {'z': 0}\nD = {**BASE, 'a': 1}\n")
    reload_kit.save(module, "BASE = {'z': 0}\nD = {**BASE, 'a': 2, 'b': 3}\n")
    assert module.D == {"z": 0, "a": 2, "b": 3}


# --- lists and tuples --------------------------------------------------------------------------------

def test_list_whose_new_value_cannot_be_iterated_keeps_its_elements(reload_kit):
    module = reload_kit.load("L = [1, 2]\n")
    ref = module.L
    with pytest.raises(Exception):
        reload_kit.save(module, "L = 5\n")
    assert ref == [1, 2] and module.L is ref


def test_tuple_replaced_in_instances_and_classes_not_in_lists(reload_kit):
    module = reload_kit.load("T = ('a', 'b')\n\nclass C:\n    pass\n")
    obj = module.C()
    obj.t = module.T
    module.C.t = module.T
    held = [module.T]
    reload_kit.save(module, "T = ('a', 'b', 'c')\n\nclass C:\n    pass\n")
    assert module.T == ("a", "b", "c") and obj.t is module.T and module.C.t is module.T
    assert held[0] == ("a", "b")


def test_named_tuple_instance_replaced(reload_kit):
    module = reload_kit.load("import collections\nP = collections.namedtuple('P', 'x y')\nORIGIN = P(0, 0)\n")
    reload_kit.save(module, "import collections\nP = collections.namedtuple('P', 'x y')\nORIGIN = P(1, 1)\n")
    assert module.ORIGIN == (1, 1) and type(module.ORIGIN) is module.P


# --- classes, methods, properties ---------------------------------------------------------------------

def test_base_class_change_reason(reload_kit):
    from tessaly.vexil.errors import CannotReloadError

    module = reload_kit.load("class A:\n    pass\n\nclass C(A):\n    pass\n")
    with pytest.raises(ReloadFailed) as failed:
        reload_kit.save(module, "class A:\n    pass\n\nclass C(A, dict):\n    pass\n")
    cause = failed.value.__cause__
    assert isinstance(cause, CannotReloadError)
    assert cause.reason == f'Changed base class for class "{module.__name__}.C"'


PROPERTY = ("class C:\n    def __init__(self):\n        self._v = 1\n\n    @property\n    def v(self):\n        return self._v\n\n"
            "    @v.setter\n    def v(self, value):\n        self._v = value\n\n    @v.deleter\n    def v(self):\n"
            "        self._v = None\n")

PROPERTY_CHANGES = {
    # name: (text of the class after the edit, check)
    "setter removed": (
        "class C:\n    def __init__(self):\n        self._v = 1\n\n    @property\n    def v(self):\n        return self._v\n\n"
        "    @v.deleter\n    def v(self):\n        self._v = None\n",
        "p = m.C.__dict__['v']\nassert p.fset is None and p.fdel is not None and p.fget is old.fget"),
    "deleter removed": (
        "class C:\n    def __init__(self):\n        self._v = 1\n\n    @property\n    def v(self):\n        return self._v\n\n"
        "    @v.setter\n    def v(self, value):\n        self._v = value\n",
        "p = m.C.__dict__['v']\nassert p.fdel is None and p.fset is old.fset"),
    "setter and deleter removed": (
        "class C:\n    def __init__(self):\n        self._v = 1\n\n    @property\n    def v(self):\n        return self._v\n",
        "p = m.C.__dict__['v']\nassert p.fset is None and p.fdel is None and p.fget is old.fget"),
    "whole property removed": (
        "class C:\n    def __init__(self):\n        self._v = 1\n",
        "assert 'v' not in m.C.__dict__"),
}


@pytest.mark.parametrize("name", list(PROPERTY_CHANGES))
def test_property_accessors_removed(name, reload_kit):
    new, check = PROPERTY_CHANGES[name]
    module = reload_kit.load(PROPERTY)
    old = module.C.__dict__["v"]
    reload_kit.save(module, new)
    exec(check, {"m": module, "old": old})
    # And a failed save of the same edit binds the property from before.
    module2 = reload_kit.load(PROPERTY)
    old2 = module2.C.__dict__["v"]
    with pytest.raises(ReloadFailed):
        reload_kit.save(module2, new + FAIL)
    assert module2.C.__dict__["v"] is old2


def test_getter_doc_change_keeps_the_property(reload_kit):
    module = reload_kit.load("class C:\n    @property\n    def v(self):\n        'old'\n        return 1\n")
    prop = module.C.__dict__["v"]
    reload_kit.save(module, "class C:\n    @property\n    def v(self):\n        'new'\n        return 2\n")
    assert module.C.__dict__["v"] is prop and prop.fget.__doc__ == "new" and module.C().v == 2


def test_class_added_twice_reading_each_other(reload_kit):
    # Two assignments added under one statement run each against the class as it was.
    module = reload_kit.load("A = 'module'\n\nclass C:\n    pass\n")
    reload_kit.save(module, "A = 'module'\n\nclass C:\n    A = 'class'\n    B = A\n")
    assert module.C.A == "class"


# --- __init__ re-execution -------------------------------------------------------------------------
# The loader records each instance at the end of every __init__; these modules record their
# instances the same way themselves.

TRACKED = ("import weakref\n\nclass C:\n    def __init__(self{args}):\n        self.x = 1\n{extra}"
           "        self.__class__.__dict__.get('__qz_objs__') is None and setattr(self.__class__, '__qz_objs__', {{}})\n"
           "        self.__class__.__qz_objs__[id(self)] = weakref.ref(self)\n")


def test_init_re_run_on_live_instances_after_other_updates(reload_kit):
    module = reload_kit.load(TRACKED.format(args="", extra="") + "\nY = 1\n")
    objs = [module.C() for _ in range(3)]
    reload_kit.save(module, TRACKED.format(args="", extra="        self.y = Y\n") + "\nY = 2\n")
    assert [o.y for o in objs] == [2, 2, 2]
    assert type(reload_kit.executed[-1]).__qualname__ == "InitSymbol.Update"


def test_init_that_needs_arguments_is_skipped_with_a_warning(reload_kit, captured):
    module = reload_kit.load(TRACKED.format(args=", a", extra=""))
    obj = module.C(1)
    reload_kit.save(module, TRACKED.format(args=", a", extra="        self.y = a\n"))
    assert not hasattr(obj, "y")
    assert any("needs arguments" in r.getMessage() for r in captured)
    assert module.C(5).y == 5


def test_init_that_makes_instances_while_re_run(reload_kit):
    # Re-running makes new instances, which enter the tracker's table while it is walked.
    module = reload_kit.load(TRACKED.format(args=", make=True", extra=""))
    obj = module.C()
    reload_kit.save(module, TRACKED.format(args=", make=True", extra="        self.child = C(False) if make else None\n"))
    assert obj.child is not None


def test_init_failing_on_an_instance_rolls_back(reload_kit):
    module = reload_kit.load(TRACKED.format(args="", extra="") + "\nK = 1\n")
    first, second = module.C(), module.C()
    second.fail = True
    with pytest.raises(ReloadFailed):
        reload_kit.save(module, TRACKED.format(
            args="", extra="        self.y = 2\n        if getattr(self, 'fail', False):\n            raise ValueError\n") + "\nK = 2\n")
    assert not hasattr(first, "y") and module.K == 1
    assert module.C().x == 1 and not hasattr(module.C(), "y")


# --- enums and data classes -----------------------------------------------------------------------

def test_enum_auto_value_of_added_member(reload_kit):
    module = reload_kit.load("import enum\n\nclass E(enum.Enum):\n    A = enum.auto()\n    B = enum.auto()\n")
    reload_kit.save(module, "import enum\n\nclass E(enum.Enum):\n    A = enum.auto()\n    B = enum.auto()\n    C = enum.auto()\n")
    assert module.E.C.value == 3 and module.E(3) is module.E.C


def test_enum_method_added_then_rolled_back(reload_kit):
    module = reload_kit.load("import enum\n\nclass E(enum.Enum):\n    A = 1\n")
    with pytest.raises(ReloadFailed):
        reload_kit.save(module, "import enum\n\nclass E(enum.Enum):\n    A = 1\n\n    def f(self):\n        return 1\n" + FAIL)
    assert not hasattr(module.E, "f") and list(module.E) == [module.E.A]


def test_data_class_init_with_super_after_rebuild(reload_kit):
    old = ("import dataclasses\n\nclass Base:\n    def __init__(self):\n        self.base = True\n\n"
           "@dataclasses.dataclass(init=False)\nclass P(Base):\n    x: int = 0\n\n    def __init__(self, x=0):\n"
           "        super().__init__()\n        self.x = x\n")
    module = reload_kit.load(old)
    reload_kit.save(module, old.replace("    x: int = 0\n", "    x: int = 0\n    y: int = 5\n"))
    p = module.P(3)
    assert p.base and p.x == 3 and [f.name for f in __import__("dataclasses").fields(module.P)] == ["x", "y"]


def test_data_class_only_method_change_makes_no_rebuild(reload_kit):
    old = "import dataclasses\n\n@dataclasses.dataclass\nclass P:\n    x: int = 0\n\n    def f(self):\n        return 1\n"
    module = reload_kit.load(old)
    init = module.P.__init__
    reload_kit.save(module, old.replace("return 1", "return 2"))
    assert module.P.__init__ is init and module.P().f() == 2


NESTING_DATA_CLASS = ("@dataclasses.dataclass\nclass P:\n    class Inner:\n        pass\n    x: int = 0\n")


@pytest.mark.parametrize("outer", [None, "Outer"])
def test_data_class_rebuild_sees_nested_class_and_restores_globals(reload_kit, outer):
    # The rebuilt body names the live nested class, reached from the module through the classes
    # that hold the data class.
    body = NESTING_DATA_CLASS if outer is None else f"class {outer}:\n" + textwrap.indent(NESTING_DATA_CLASS, "    ")
    old = "import dataclasses\nKIND = 'global'\n\n" + body
    module = reload_kit.load(old)
    P = module.P if outer is None else module.Outer.P
    inner = P.Inner
    names = dict(vars(module))
    indent = "    " if outer is None else "        "
    reload_kit.save(module, old.replace("x: int = 0\n", f"x: int = 0\n{indent}kind: object = Inner\n"))
    assert P.Inner is inner and P().kind is inner
    assert {k: v for k, v in vars(module).items()} == names


def test_init_re_run_on_threads_in_unit_test_runs(reload_kit, monkeypatch):
    import threading

    from tessaly.vexil import settings as settings_mod

    original = settings_mod.get_settings

    def unit_settings():
        s = original()
        s.test_kind = "unit"
        return s

    module = reload_kit.load(TRACKED.format(args="", extra=""))
    objs = [module.C(), module.C()]
    monkeypatch.setattr(settings_mod, "get_settings", unit_settings)
    reload_kit.save(module, TRACKED.format(args="", extra="        self.y = 3\n"))
    threads = [t for t in threading.enumerate() if t.name == "init-reload"]
    assert len(threads) == 2 and all(t.daemon for t in threads)
    for t in threads:
        t.join(timeout=10)
    assert [o.y for o in objs] == [3, 3]


# --- several saves in a row -------------------------------------------------------------------------
# Each save finds the live objects that the save before it patched.

REPEATED = {
    "decorated function": ("import functools\n\ndef d(fn):\n    @functools.wraps(fn)\n    def w():\n        return fn()\n"
                           "    return w\n\n@d\ndef f():\n    return {n}\n", "m.f()"),
    "method": ("class C:\n    def m(self):\n        return {n}\n", "m.C().m()"),
    "property": ("class C:\n    @property\n    def v(self):\n        return {n}\n", "m.C().v"),
    "static method": ("class C:\n    @staticmethod\n    def s():\n        return {n}\n", "m.C.s()"),
    "closure": ("def mk():\n    def g():\n        return {n}\n    return g\n\nG = mk()\n", "m.G()"),
    "lambda": ("f = lambda: {n}\n", "m.f()"),
    "enum member": ("import enum\n\nclass E(enum.Enum):\n    A = {n}\n", "m.E.A.value"),
}


@pytest.mark.parametrize("name", list(REPEATED))
def test_three_saves_in_a_row(name, reload_kit):
    text, probe = REPEATED[name]
    module = reload_kit.load(text.format(n=1))
    for n in (2, 3, 4):
        reload_kit.save(module, ("\n" * (n % 2)) + text.format(n=n))
        assert eval(probe, {"m": module}) == n


def test_public_forms_of_the_kinds(reload_kit):
    from tessaly.vexil import public

    module = reload_kit.load(KIND_SOURCE)
    from reload_kit import runtime_symbol

    ms = reload_kit.module_symbol(module)
    recs = records(reload_kit, module)
    expected = {"f": "Lambda", "join": "Imported", "json": "Import", "__all__": "All", "OD": "Dictionary", "L": "List",
                "T": "Tuple", "N": "Variable", "h": "Function", "Color": "Enum", "Color.RED": "EnumAttr",
                "DC": "DataClass", "C": "Class", "C.m": "Method", "C.__init__": "Method", "C.lam": "LambdaMethod",
                "C.v__get__": "PropertyGet", "C.v__set__": "PropertySet", "C.v__del__": "PropertyDel"}
    found = {}
    for trace, name in expected.items():
        obj = runtime_symbol(ms, recs[trace]).to_public()
        assert isinstance(obj, getattr(public, name)) and isinstance(obj, public.Object)
        found[trace] = type(obj).__name__
    assert found == expected
    actions = reload_kit.save(module, KIND_SOURCE.replace("def m(self):\n        pass", "def m(self):\n        return 1"))
    updates = [a.to_public() for a in actions if type(a).__qualname__ == "MethodSymbol.Update"]
    assert len(updates) == 1 and isinstance(updates[0], public.Update) and isinstance(updates[0].obj, public.Method)


def test_saves_release_the_classes_they_compile_beside_the_live_ones(reload_kit):
    # Method templates, rebuilt data classes and fresh enums live only while a save runs.
    import gc

    text = ("import dataclasses, enum\nclass C:\n    def m(self):\n        return super().__repr__() and {n}\n\n"
            "@dataclasses.dataclass\nclass P:\n    x: int = {n}\n\nclass E(enum.Enum):\n    A = {n}\n")
    module = reload_kit.load(text.format(n=0))

    def classes():
        gc.collect()
        return sum(1 for o in gc.get_objects() if isinstance(o, type) and o.__module__ == module.__name__)

    before = classes()
    for n in range(1, 20):
        reload_kit.save(module, text.format(n=n))
    assert classes() == before
    assert module.C().m() == 19 and module.P().x == 19 and module.E.A.value == 19


@pytest.mark.parametrize("line, added_line", [
    pytest.param("    x: int = 0\n", "    y: int = 0\n", id="data class field added"),
    pytest.param("    A = 1\n", "    B = 2\n", id="enum member added"),
])
def test_method_edit_after_a_rebuild_reaches_the_live_method(reload_kit, line, added_line):
    # A save that builds the class anew beside the live one leaves the live methods where the
    # next save finds them.
    text = ("import dataclasses, enum\n\n@dataclasses.dataclass\nclass P:\n    x: int = 0\n\n    def m(self):\n"
            "        return 1\n\nclass E(enum.Enum):\n    A = 1\n\n    def m(self):\n        return 1\n")
    module = reload_kit.load(text)
    p, e = module.P(), module.E.A
    text = text.replace(line, line + added_line)
    reload_kit.save(module, text)
    reload_kit.save(module, text.replace("return 1", "return 2"))
    assert p.m() == 2 and e.m() == 2


# --- saved tables are put back in place -------------------------------------------------------------
# A namespace or table that a save put back must never be empty in between: another thread reading
# it meanwhile would miss names that are there before and after. `Watch` is a key (or an enum
# value) that looks at the mapping whenever it is hashed, which happens while the mapping is being
# put back; a table that is emptied outright says so (EmptiedTable).

WATCH = ("class Watch:\n    missing, looks = [], 0\n    absent = staticmethod(lambda: [])\n\n"
         "    def __hash__(self):\n        Watch.looks += 1\n        Watch.missing += Watch.absent()\n"
         "        return 0\n\n")


class EmptiedTable(dict):
    emptied = False

    def clear(self):
        self.emptied = True
        super().clear()


WATCHED_DATA_CLASS = (WATCH + "import dataclasses\n\nglobals()[Watch()] = 'a key that is not a name'\n\n"
                      "@dataclasses.dataclass\nclass P:\n    x: int = 0\n\nLATER = 1\n")
WATCHED_GLOBALS = "m.Watch.absent = lambda: [n for n in ('Watch', 'P', 'LATER') if n not in vars(m)]"
WATCHED_ENUM = WATCH + "import enum\n\nclass E(enum.Enum):\n    A = Watch()\n    B = 2\n    C = 3\n"
# The values the edit leaves alone, which the table must hold whenever it is looked at.
WATCHED_VALUES = ("m.E._value2member_map_ = table = EmptiedTable(m.E._value2member_map_)\n"
                  "m.Watch.absent = lambda: [v for v in {kept} if v not in table]")
WATCHED_INIT = WATCH + TRACKED.format(args="", extra="")

# A data class's rebuild runs its class statement beside the live class: the module's globals are
# never written, so there is nothing to put back (the watcher is never hashed), and every name stays.
DATA_CLASS_REBUILDS = {
    "data-class rebuild": (
        WATCHED_DATA_CLASS.replace("    x: int = 0\n", "    x: int = 0\n    y: int = 1\n"), False, "assert m.P().y == 1"),
    "failing data-class rebuild": (
        WATCHED_DATA_CLASS.replace("    x: int = 0\n", "    x: int = 0\n    y: int = 1 // 0\n"), True,
        "assert not hasattr(m.P(), 'y')"),
}


def save_watched(reload_kit, old, new, fails, before):
    """Loads the old text, runs `before` with the module as `m`, then saves the new text with the
    watcher's counts reset (the save failing or not, as said). Gives the module, the scope of
    `before` and the module's names as they were just before the save."""
    module = reload_kit.load(old)
    scope = {"m": module, "EmptiedTable": EmptiedTable}
    exec(before, scope)
    names = dict(vars(module))
    module.Watch.missing.clear()
    module.Watch.looks = 0
    if fails:
        with pytest.raises(ReloadFailed):
            reload_kit.save(module, new)
    else:
        reload_kit.save(module, new)
    return module, scope, names


@pytest.mark.parametrize("name", list(DATA_CLASS_REBUILDS))
def test_data_class_rebuild_never_writes_the_module_globals(name, reload_kit):
    new, fails, after = DATA_CLASS_REBUILDS[name]
    module, scope, before = save_watched(reload_kit, WATCHED_DATA_CLASS, new, fails, WATCHED_GLOBALS)
    assert module.Watch.looks == 0 and module.Watch.missing == []
    assert all(vars(module)[k] is v for k, v in before.items()) and set(vars(module)) == set(before)
    exec(after, scope)


NAMESPACES_PUT_BACK = {
    # name: (old text, new text, whether the save fails, before, after)
    "instance attributes after a failing __init__ re-run": (
        WATCHED_INIT, WATCHED_INIT.replace(
            "        self.x = 1\n", "        self.x = 1\n        self.y = 2\n        if getattr(self, 'fail', False):\n"
            "            raise ValueError\n"), True,
        "obj = m.C()\nobj.__dict__[m.Watch()] = 0\nobj.later = 1\nobj.fail = True\n"
        "m.Watch.absent = lambda: [n for n in ('x', 'later') if n not in vars(obj)]",
        "assert not hasattr(obj, 'y') and obj.later == 1"),
    "enum values after a failing member value change": (
        WATCHED_ENUM, WATCHED_ENUM.replace("B = 2", "B = 20") + FAIL, True, WATCHED_VALUES.format(kept=(3,)),
        "assert m.E(2) is m.E.B and not table.emptied"),
    "enum tables after a failing member addition": (
        WATCHED_ENUM, WATCHED_ENUM + "    D = 4\n" + FAIL, True, WATCHED_VALUES.format(kept=(2, 3)),
        "assert 4 not in table and not table.emptied"),
    "enum tables after a failing member deletion": (
        WATCHED_ENUM, WATCHED_ENUM.replace("    C = 3\n", "") + FAIL, True, WATCHED_VALUES.format(kept=(2,)),
        "assert m.E(3) is m.E.C and not table.emptied"),
}


@pytest.mark.parametrize("name", list(NAMESPACES_PUT_BACK))
def test_namespaces_are_put_back_without_being_emptied(name, reload_kit):
    old, new, fails, before, after = NAMESPACES_PUT_BACK[name]
    module, scope, _ = save_watched(reload_kit, old, new, fails, before)
    assert module.Watch.looks, "the watcher looked at the mapping while the save ran"
    assert module.Watch.missing == []
    exec(after, scope)


@pytest.mark.parametrize("order", list(itertools.permutations(("get", "set", "del"))), ids="-".join)
def test_whole_property_removed_whatever_order_its_accessors_go_in(order, reload_kit):
    # The collector hands the removals of the three accessors over in one order; the actions must
    # give the same result in every other, and undo it in reverse.
    from tessaly.vexil.symbols.reload_run import ModuleUpdateAction

    module = reload_kit.load(PROPERTY)
    old = module.C.__dict__["v"]
    reload_kit.program.edit(module.__name__, PROPERTY_CHANGES["whole property removed"][0])
    run = ModuleUpdateAction(symbol=reload_kit.module_symbol(module), core=reload_kit.core, executed=[])
    deletes = {type(a).__qualname__: a for a in run.actions if type(a).__qualname__.startswith("Property")}
    assert set(deletes) == {"PropertyGetSymbol.Delete", "PropertySetSymbol.Delete", "PropertyDelSymbol.Delete"}
    names = {"get": "PropertyGetSymbol.Delete", "set": "PropertySetSymbol.Delete", "del": "PropertyDelSymbol.Delete"}
    done = []
    for accessor in order:
        deletes[names[accessor]].execute()
        done.append(deletes[names[accessor]])
    assert "v" not in module.C.__dict__
    for action in reversed(done):
        action.rollback()
    assert module.C.__dict__["v"] is old and module.C().v == 1
