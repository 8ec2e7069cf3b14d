"""The record of functions the engine put in place of other code's attributes, and code swaps
that keep a function's identity."""
import dataclasses
import importlib
import types

import pytest

registry_module = importlib.import_module("tessaly.vexil.utils.globals_registry")
GlobalsRegistry = type(registry_module.globals_registry)


@pytest.fixture
def registry():
    return GlobalsRegistry()


def test_one_shared_instance_of_a_dataclass():
    assert registry_module.__all__ == ["globals_registry"]
    assert dataclasses.is_dataclass(registry_module.globals_registry)
    assert [f.name for f in dataclasses.fields(GlobalsRegistry)] == ["registered"]
    with pytest.raises(TypeError):
        GlobalsRegistry(set())
    first, second = GlobalsRegistry(), GlobalsRegistry()
    assert first.registered == set() and first.registered is not second.registered


def test_patch_installs_once(registry):
    def original():
        return "original"

    def wrapper():
        return "wrapped"

    owner = types.SimpleNamespace(hook=original)
    other = types.SimpleNamespace(hook=original)
    registry.patch(owner, "hook", wrapper)
    assert owner.hook is wrapper
    assert registry.is_registered(wrapper) and not registry.is_registered(original)
    # The same replacement again, on the same or another owner, changes nothing.
    owner.hook = original
    registry.patch(owner, "hook", wrapper)
    registry.patch(other, "other_name", wrapper)
    assert owner.hook is original and not hasattr(other, "other_name")


def test_a_method_put_on_a_class_is_recorded(registry):
    # The engine's replacements for a class's methods are instance methods over built-in
    # functions, which are not hashable themselves: the registry keeps their function.
    instancemethod = type(GlobalsRegistry.__dict__["patch"])
    wrapper = instancemethod(lambda self: "wrapped")

    class Owner:
        def hook(self):
            return "original"

    registry.patch(Owner, "hook", wrapper)
    assert Owner().hook() == "wrapped" and Owner.__dict__["hook"] is wrapper
    assert registry.is_registered(wrapper) and registry.is_registered(wrapper.__func__)
    Owner.hook = lambda self: "again"
    registry.patch(Owner, "hook", instancemethod(wrapper.__func__))  # the same replacement: nothing
    assert Owner().hook() == "again"


def test_failed_patch_records_nothing(registry):
    def wrapper():
        pass

    with pytest.raises((AttributeError, TypeError)):
        registry.patch(int, "bit_length", wrapper)
    assert not registry.is_registered(wrapper)


def _make(source, namespace):
    exec(source, namespace)
    return namespace


def test_swap_code_keeps_identity_and_exposes_the_old_code(registry):
    target_ns = _make("def target(x):\n    return ('old', x)\n", {"__name__": "target_mod"})
    source_ns = _make("def source(x):\n    return ('new', x, __qz_globals__['LABEL'])\n",
                      {"__name__": "source_mod", "LABEL": "from source"})
    target = target_ns["target"]
    registry.swap_code(target, source_ns["source"], {"extra": 1, "__qz_orig__": "overridden"})
    assert target_ns["target"] is target
    assert target(5) == ("new", 5, "from source")
    assert target_ns["extra"] == 1 and target_ns["__qz_globals__"] is source_ns
    assert target_ns["__qz_orig__"](5) == ("old", 5)
    assert registry.is_registered(target)
    # A second swap of a registered target changes nothing.
    other_ns = _make("def other(x):\n    return 'other'\n", {})
    registry.swap_code(target, other_ns["other"], {"extra": 2})
    assert target(1) == ("new", 1, "from source") and target_ns["extra"] == 1


def test_swap_code_of_a_closure_fails_before_changing_anything(registry):
    def make():
        free = 1

        def closure():
            return free
        return closure

    target = make()
    source = _make("def source():\n    return 2\n", {})["source"]
    with pytest.raises(TypeError):
        registry.swap_code(target, source, {"marker": 1})
    assert "marker" not in target.__globals__ and not registry.is_registered(target)
    assert target() == 1
