"""The absorbing placeholder: whatever is done with it gives a new Stub or is ignored."""
import math
import operator
import pickle

import pytest

from tessaly.vexil import stub as stub_module
from tessaly.vexil.stub import Stub


def is_fresh_stub(value):
    return type(value) is Stub and int.__int__(value) == 1


def test_a_stub_is_a_false_int_of_one_that_shows_as_nothing():
    s = Stub()
    assert isinstance(s, int) and int.__int__(s) == 1
    assert not s and bool(s) is False
    assert str(s) == "" and repr(s) == "" and format(s, "") == "" and f"{s}" == ""
    assert stub_module.__all__ == ["Stub"]


@pytest.mark.parametrize("args, kwargs, value", [
    ((), {}, 1),
    ((5,), {}, 5),
    (("12",), {}, 12),
    ((3, "ignored", None), {"also": "ignored"}, 3),
    ((), {"value": 9}, 9),
])
def test_construction_takes_the_int_value_and_ignores_the_rest(args, kwargs, value):
    assert int.__int__(Stub(*args, **kwargs)) == value


@pytest.mark.parametrize("operation", [
    lambda s: s(),
    lambda s: s(1, 2, key=3),
    lambda s: s.anything,
    lambda s: s.anything.deeper(1)[2] + 4,
    lambda s: s[0],
    lambda s: s["key"],
    lambda s: s[1:3],
    lambda s: s == s,
    lambda s: s != 0,
    lambda s: s == 1,
    lambda s: s * 3, lambda s: 3 * s,
    lambda s: s ** 2, lambda s: pow(s, 2, 5), lambda s: 2 ** s,
    lambda s: s - 1, lambda s: 1 - s,
    lambda s: s // 2, lambda s: 2 // s,
    lambda s: s / 2, lambda s: 2 / s,
    lambda s: s % 2, lambda s: 2 % s,
    lambda s: divmod(s, 2), lambda s: divmod(2, s),
    lambda s: s + 1, lambda s: 1 + s,
    lambda s: +s, lambda s: -s, lambda s: abs(s), lambda s: ~s,
    lambda s: round(s), lambda s: round(s, 2),
    lambda s: math.floor(s), lambda s: math.ceil(s), lambda s: math.trunc(s),
])
def test_operations_give_a_new_stub_of_value_one(operation):
    s = Stub(5)
    result = operation(s)
    assert is_fresh_stub(result) and result is not s


@pytest.mark.parametrize("augmented", [operator.imul, operator.iadd, operator.isub, operator.itruediv])
def test_augmented_operators_give_a_new_stub(augmented):
    assert is_fresh_stub(augmented(Stub(4), 2))


def test_assignments_and_deletions_are_absorbed():
    s = Stub()
    s.value = 5
    assert is_fresh_stub(s.value)
    assert s.__dict__ == {}
    s["key"] = 5
    del s["key"]
    assert is_fresh_stub(s["key"])
    with pytest.raises(AttributeError):
        del s.value


@pytest.mark.parametrize("value, items", [(2, 2), (1, 1), (0, 0), (-3, 0), (4, 4)])
def test_iteration_yields_as_many_stubs_as_the_value(value, items):
    got = [item for item in iter(Stub(value))]
    assert len(got) == items and all(is_fresh_stub(item) for item in got)


def test_unpacking_follows_the_value():
    a, b = Stub(2)
    assert is_fresh_stub(a) and is_fresh_stub(b)
    with pytest.raises(ValueError):
        a, b = Stub(1)


def test_length_hash_and_int_ordering():
    assert len(Stub(3)) == 3 and type(Stub(3).__len__()) is int
    assert hash(Stub(7)) == 1 == hash(Stub())
    assert (Stub(1) < 2) is True and (Stub(3) >= 4) is False
    assert type(Stub(6) & 3) is int and Stub(6) & 3 == 2
    assert Stub(1) << 3 == 8 and Stub(5) | 2 == 7
    assert float(Stub(3)) == 3.0
    assert format(Stub(42), "04d") == "0042"
    assert Stub(5).real == 5


def test_the_int_value_is_used_where_the_interpreter_reads_ints_directly():
    assert [10, 20, 30][Stub(2)] == 30
    assert list(range(Stub(3))) == [0, 1, 2]


def test_no_context_manager_or_awaiting():
    with pytest.raises((TypeError, AttributeError)):
        with Stub():
            pass


def test_a_stub_survives_pickling_with_its_value():
    restored = pickle.loads(pickle.dumps(Stub(4)))
    assert type(restored) is Stub and int.__int__(restored) == 4
