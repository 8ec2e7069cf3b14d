"""The frozen-dataclass patch: the replacement generator of __setattr__/__delattr__. The patch
is process-wide, so each case runs in a fresh interpreter."""
import dataclasses
import importlib

import pytest

dataclass_patch = importlib.import_module("tessaly.vexil.utils.dataclass_patch")

PATCHED = """
    import dataclasses
    from tessaly.vexil.utils.dataclass_patch import install_dataclass_patch
    standard = dataclasses._frozen_get_del_attr
    install_dataclass_patch()
    assert dataclasses._frozen_get_del_attr is not standard

    def outcome(action):
        try:
            action()
            return "ok"
        except dataclasses.FrozenInstanceError as e:
            return "frozen: " + str(e)
"""


def test_loading_the_module_installs_nothing():
    assert dataclasses._frozen_get_del_attr.__module__ == "dataclasses"


def run_patched(python, body):
    result = python(PATCHED + body)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_frozen_fields_are_protected(python):
    lines = run_patched(python, """
    @dataclasses.dataclass(frozen=True)
    class Point:
        x: int
        y: int = 0

    p = Point(1, 2)
    print(outcome(lambda: setattr(p, "x", 5)))
    print(outcome(lambda: delattr(p, "x")))
    print(outcome(lambda: setattr(p, "other", 5)))
    print(p, p == Point(1, 2), hash(p) == hash(Point(1, 2)))
    """)
    assert lines == [
        "frozen: cannot assign to field 'x'",
        "frozen: cannot delete field 'x'",
        "frozen: cannot assign to field 'other'",
        "Point(x=1, y=2) True True",
    ]


def test_subclass_protects_only_the_fields(python):
    # A one-field tuple text must be a real tuple: with a parenthesised text "in" would be a
    # substring test and protect "x" for the field "xy".
    lines = run_patched(python, """
    @dataclasses.dataclass(frozen=True)
    class Base:
        xy: int

    class Child(Base):
        pass

    c = Child(1)
    print(outcome(lambda: setattr(c, "x", 2)), c.x)
    print(outcome(lambda: setattr(c, "xy", 2)))
    print(outcome(lambda: delattr(c, "x")), hasattr(c, "x"))
    print(outcome(lambda: delattr(c, "xy")))
    """)
    assert lines == [
        "ok 2",
        "frozen: cannot assign to field 'xy'",
        "ok False",
        "frozen: cannot delete field 'xy'",
    ]


def test_class_without_fields(python):
    lines = run_patched(python, """
    @dataclasses.dataclass(frozen=True)
    class Empty:
        pass

    class Open(Empty):
        pass

    print(outcome(lambda: setattr(Empty(), "a", 1)))
    o = Open()
    print(outcome(lambda: setattr(o, "a", 1)), o.a)
    """)
    assert lines == ["frozen: cannot assign to field 'a'", "ok 1"]


def test_install_twice_gives_a_fresh_replacement(python):
    lines = run_patched(python, """
    first = dataclasses._frozen_get_del_attr
    install_dataclass_patch()
    print(dataclasses._frozen_get_del_attr is not first)

    @dataclasses.dataclass(frozen=True)
    class P:
        a: int
    print(outcome(lambda: setattr(P(1), "a", 2)))
    """)
    assert lines == ["True", "frozen: cannot assign to field 'a'"]


def test_missing_dataclasses_helper_is_an_import_error(python):
    result = python("""
        import dataclasses
        from tessaly.vexil.utils.dataclass_patch import install_dataclass_patch
        del dataclasses._create_fn
        try:
            install_dataclass_patch()
        except ImportError as e:
            print("ImportError", e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError") and "_create_fn" in result.stdout
