"""Classes that python creates, and methods that name their class cell themselves."""
import typing, collections, abc

class DropDunders(type):
    def __new__(mcs, name, bases, ns):
        ns = {k: v for k, v in ns.items() if not (k.startswith("__") and k.endswith("__")) or k in ("__module__", "__qualname__")}
        return super().__new__(mcs, name, bases, ns)

class A(metaclass=DropDunders):
    def m(self):
        return "A.m"

EXISTING = type("Existing", (), {"m": lambda self: "existing"})

class ReturnExisting(type):
    def __new__(mcs, name, bases, ns):
        return EXISTING

class B(metaclass=ReturnExisting):
    def m(self):
        return "B.m"

NT = typing.NamedTuple

class P(NT):
    x: int
    y: int = 0
    def total(self):
        return self.x + self.y

from typing import NamedTuple as Named
class Q(Named):
    a: int
    def double(self):
        return self.a * 2

class Strict(type):
    def __new__(mcs, name, bases, ns):
        extra = [k for k in ns if k.startswith("__") and k not in ("__module__", "__qualname__", "__doc__", "__init__")]
        if extra:
            raise TypeError(f"unexpected {extra}")
        return super().__new__(mcs, name, bases, ns)

class S(metaclass=Strict):
    def __init__(self):
        self.k = 1
    def m(self):
        return self.k

class N:
    def m(self):
        nonlocal_test = 1
        return nonlocal_test

def outer():
    __class__ = "outer"
    class Inner:
        def m(self):
            nonlocal __class__
            return __class__
    return Inner

class Assigns:
    def m(self):
        __class__ = 5
        return __class__

class UsesSuper(dict):
    def get(self, k):
        return super().get(k, "dflt")

class Slots:
    __slots__ = ("a",)
    def __init__(self):
        self.a = 1

class Globals:
    def m(self):
        global super
        return super is not None

SEEN = []

class Watching(type):
    def __getattribute__(cls, name):
        if not name.startswith("__"):
            SEEN.append(("class", name))
        return type.__getattribute__(cls, name)

    def __setattr__(cls, name, value):
        SEEN.append(("set", name))
        type.__setattr__(cls, name, value)

class Watched(metaclass=Watching):
    def __getattribute__(self, name):
        SEEN.append(("instance", name))
        return object.__getattribute__(self, name)

    def __init__(self):
        pass
