"""The methods of the engine's classes read the same whichever way the toolkit made them: the
cheap built-in function for a method that takes only objects, pybind11's function for one with
named or typed parameters."""
import pytest

from tessaly.vexil import errors

GUARD = errors.defensive_guard

# (attribute, name, signature): __enter__ and __exit__ take only objects, __init__ has a named
# parameter with a default (pybind11's function).
METHODS = [
    ("__enter__", "__enter__", "(self: handle) -> object"),
    ("__exit__", "__exit__", "(self: handle, arg0: handle, arg1: handle, arg2: handle) -> bool"),
    ("__init__", "_init_", "(self: handle, log_error: object = True) -> None"),
]


@pytest.mark.parametrize("attribute, name, signature", METHODS)
def test_methods_read_as_built_in_functions_under_an_instance_method(attribute, name, signature):
    stored = vars(GUARD)[attribute]
    function = getattr(GUARD, attribute)
    assert type(stored).__name__ == "instancemethod" and stored.__func__ is function
    assert type(function).__name__ == "builtin_function_or_method"
    assert (function.__name__, function.__qualname__, function.__module__) == (name, "PyCapsule." + name, None)
    assert function.__doc__ == name + signature + "\n"
    assert type(function.__self__).__name__ == "PyCapsule"


@pytest.mark.parametrize("args, kwargs, invoked", [
    ((), {}, ""),
    ((1, 2), {}, "1, 2"),
    ((1,), {"extra": [2]}, "1; kwargs: extra=[2]"),
])
def test_a_call_that_does_not_fit_fails_with_the_signature(args, kwargs, invoked):
    with pytest.raises(TypeError) as caught:
        GUARD.__enter__(*args, **kwargs)
    assert str(caught.value) == ("__enter__(): incompatible function arguments. The following argument types are "
                                 "supported:\n    1. (self: handle) -> object\n\nInvoked with: " + invoked)


def test_bound_methods_pass_the_instance_and_return_their_results():
    guard = GUARD(log_error=False)
    assert guard.__enter__() is None
    assert guard.__exit__(ValueError, ValueError("x"), None) is True  # an ordinary exception is swallowed
    assert guard.__exit__(None, None, None) is False


def fast_modules():
    from tessaly.fast.module_processor import FastModule, StandaloneFastModule
    made = []
    for _ in range(2):
        module = StandaloneFastModule.__new__(StandaloneFastModule)
        module.fullname = "pkg.mod"
        made.append(module)
    return FastModule, made


# FastModule.__eq__(self, other) names its parameter after self: keywords bind to the names,
# self refuses None, and every keyword has to find its parameter.
@pytest.mark.parametrize("call, outcome", [
    (lambda eq, a, b: eq(a, b), True),
    (lambda eq, a, b: eq(a, other=b), True),
    (lambda eq, a, b: eq(self=a, other=b), True),
    (lambda eq, a, b: eq(a, None), False),
    (lambda eq, a, b: eq(None, b), TypeError),
    (lambda eq, a, b: eq(a, b, other=b), TypeError),
    (lambda eq, a, b: eq(a, another=b), TypeError),
    (lambda eq, a, b: eq(a), TypeError),
])
def test_named_parameters_bind_as_pybind11_binds_them(call, outcome):
    cls, (a, b) = fast_modules()
    if outcome is TypeError:
        with pytest.raises(TypeError, match=r"^__eq__\(\): incompatible function arguments.*\n"
                                            r"    1\. \(self: object, other: object\) -> bool\n"):
            call(cls.__eq__, a, b)
    else:
        assert call(cls.__eq__, a, b) is outcome
    assert (a == b, a != b) == (True, False)
