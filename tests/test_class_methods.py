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
