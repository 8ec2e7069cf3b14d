"""The public hook types handed to the user's reload hooks."""
import dataclasses
from pathlib import Path

import pytest

from tessaly.vexil import public
from tessaly.vexil.public import (Action, Class, Container, DataClass, DeepUpdate, Enum, EnumAttr, Function, Lambda,
                                  LambdaMethod, Method, Module, PropertyGet, Update, UpdateFrame, Variable)


def fn(namespace="", cls=Function):
    return cls(py_obj=len, module=None, name="b", fullname="a.b", namespace=namespace)


@pytest.mark.parametrize("value,text", [
    (fn(), "a.b: Function"),
    (fn("ext"), "a.b: ext.Function"),
    (Update(fn()), "Update Function: a.b"),
    (Update(fn("ext")), "Update extFunction: a.b"),
    (fn(cls=PropertyGet), "a.b: PropertyGet"),
    (DeepUpdate(fn()), "DeepUpdate Function: a.b"),
])
def test_rendering(value, text):
    assert repr(value) == text


def test_action_name_is_its_class_and_read_only():
    assert Action(fn()).name == "Action" and UpdateFrame(fn()).name == "UpdateFrame"

    class Mine(Action):
        pass

    assert Mine(fn()).name == "Mine"
    with pytest.raises(AttributeError):
        Action(fn()).name = "x"
    with pytest.raises(AttributeError):
        repr(Action(obj=object()))


def test_module_has_no_module_argument():
    m = Module(py_obj=public, name="m", fullname="m", path=Path("/m.py"), namespace="")
    assert m.module is None
    assert [f.name for f in dataclasses.fields(m)] == ["py_obj", "module", "name", "fullname", "namespace", "path"]
    with pytest.raises(TypeError):
        Module(py_obj=public, module=None, name="m", fullname="m", path=Path("/m.py"), namespace="")
    with pytest.raises(TypeError):
        Variable(1, None, "a", "a")


def test_equality_is_by_class_and_fields_and_nothing_hashes():
    a = Variable(1, None, "a", "a", "")
    assert a == Variable(1, None, "a", "a", "")
    assert a != EnumAttr(1, None, "a", "a", "")
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        hash(Update(a))


@pytest.mark.parametrize("cls,base,expected", [
    (LambdaMethod, Method, True), (LambdaMethod, Function, True), (LambdaMethod, Lambda, False),
    (public.MockedFunction, Function, False), (DataClass, Class, True), (DataClass, Container, True),
    (Enum, Class, True), (Enum, Container, True),
])
def test_kinds(cls, base, expected):
    assert issubclass(cls, base) is expected


def test_exported_names():
    assert len(public.__all__) == 34 and public.__all__[0] == "Object" and public.__all__[-1] == "UpdateFrame"
    hidden = {"IterableItem", "DecoratedFunctionObject", "CachedFunction", "MockedFunction", "DecoratedFunction",
              "CachedStaticMethod", "CachedClassMethod", "DecoratedStaticMethod", "DecoratedMethodObject"}
    assert not hidden & set(public.__all__) and all(hasattr(public, n) for n in hidden)
    assert public.__TESSALY__ is True
    for name in public.__all__:
        assert getattr(public, name).__module__ == "tessaly.vexil.public"
