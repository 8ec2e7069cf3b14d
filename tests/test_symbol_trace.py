"""Symbol keys and traces: value semantics, printing, arithmetic and persistence."""
import ast
import copy
import pickle

import pytest

from conftest import run_python
from tessaly.fast.source_analysis import symbol_trace
from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
from tessaly.fast.utils.ast_utils import ast_to_dict


def expr(src):
    return ast.parse(src, mode="eval").body


def trace(*names):
    return SymbolTrace([SymbolKey(n) for n in names])


def test_module_layout():
    assert symbol_trace.__all__ == ["SymbolKey", "SymbolTrace"]
    assert symbol_trace.__TESSALY__ is True
    for cls in (SymbolKey, SymbolTrace):
        assert cls.__module__ == "tessaly.fast.source_analysis.symbol_trace"
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


# --------------------------------------------------------------------------------------------
# Keys

def test_comparable_form():
    text = "name"
    assert SymbolKey(text).normalised is text
    node = expr("a[1]")
    key = SymbolKey(node)
    assert key.value is node
    assert key.normalised == ast_to_dict(node)
    # computed once: a later change of the node does not change the key
    node.value.id = "b"
    assert key.normalised != ast_to_dict(node)


@pytest.mark.parametrize("a, b, equal", [
    (SymbolKey("x"), SymbolKey("x"), True),
    (SymbolKey("x"), SymbolKey("y"), False),
    (SymbolKey("x"), SymbolKey(expr("x")), False),
    (SymbolKey(expr("x")), SymbolKey(ast.parse("\n  (x) = 1".strip()).body[0].targets[0]), True),
    (SymbolKey(expr("'k'")), SymbolKey(expr("'k'")), True),
    (SymbolKey(expr("'k'")), SymbolKey(expr("u'k'")), False),
    (SymbolKey(expr("1")), SymbolKey(expr("1")), True),
    (SymbolKey(expr("1")), SymbolKey(expr("True")), False),
    (SymbolKey(expr("1")), SymbolKey(expr("1.0")), False),
    (SymbolKey(expr("1.0")), SymbolKey(expr("True")), False),
    (SymbolKey(expr("(1, 'a')")), SymbolKey(expr("(1, 'a')")), True),
    (SymbolKey(5), SymbolKey(5), True),
    (SymbolKey(5), SymbolKey(5.0), True),  # non-node values compare by the interpreter's equality
])
def test_key_equality_and_hash(a, b, equal):
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal)
    if equal:
        assert hash(a) == hash(b)
        assert {a: 1}[b] == 1


def test_keys_never_equal_other_objects():
    key = SymbolKey("x")
    for other in ("x", ("x",), None, trace("x")):
        assert (key == other) is False and (other == key) is False
        assert key != other
    assert hash(key) == hash("x")


def test_keys_have_no_order():
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        with pytest.raises(TypeError):
            getattr(__import__("operator"), op.strip("_"))(SymbolKey("a"), SymbolKey("b"))


def test_unhashable_value():
    with pytest.raises(TypeError):
        hash(SymbolKey(["a"]))
    with pytest.raises(TypeError):
        hash(SymbolTrace([SymbolKey(["a"])]))


@pytest.mark.parametrize("value, text, representation", [
    ("x", "x", "'x'"),
    (expr("x"), "x", "x"),
    (expr("'a'"), "a", "'a'"),
    (expr("3"), "3", "3"),
    (expr("b'q'"), "b'q'", "b'q'"),
    (expr("None"), "None", "None"),
    (expr("a.b"), "Attribute", "Attribute"),
    (expr("f()"), "Call", "Call"),
    (5, "5", "5"),
])
def test_key_text(value, text, representation):
    key = SymbolKey(value)
    assert str(key) == text
    assert repr(key) == representation
    assert key.key_text(value, str) == text
    assert key.key_text(value=value, formatter=repr) == representation


def test_key_text_checks_texts():
    key = SymbolKey("x")
    with pytest.raises(TypeError):
        key.key_text("x", lambda v: 5)
    bad_name = ast.Name(id=3, ctx=ast.Load())
    with pytest.raises(TypeError):
        str(SymbolKey(bad_name))
    # the last rule formats the key's own value, not the value given
    assert SymbolKey(7).key_text(8, str) == "7"


def test_fields_cannot_be_deleted():
    key, tr = SymbolKey("x"), trace("x")
    for obj, name in ((key, "value"), (key, "normalised"), (tr, "keys"), (tr, "key_tuple")):
        with pytest.raises(AttributeError):
            delattr(obj, name)
    with pytest.raises(AttributeError):
        key.other = 1
    with pytest.raises(TypeError):
        tr.key_tuple = [SymbolKey("y")]
    tr.key_tuple = (SymbolKey("y"),)
    assert str(tr) == "y"


# --------------------------------------------------------------------------------------------
# Traces

@pytest.mark.parametrize("text, parts", [
    ("", [""]),
    ("one", ["one"]),
    ("one.two.three", ["one", "two", "three"]),
    ("a..b.", ["a", "", "b", ""]),
])
def test_from_dotted(text, parts):
    tr = SymbolTrace.from_dotted(text)
    assert [k.value for k in tr] == parts
    assert len(tr) == len(parts) and bool(tr)
    assert str(tr) == text


def test_from_key_and_construction():
    tr = SymbolTrace.from_key("f")
    assert tr == trace("f") and len(tr) == 1
    for bad in (5, SymbolKey("f"), None):
        with pytest.raises(TypeError):
            SymbolTrace.from_key(bad)
        with pytest.raises(TypeError):
            SymbolTrace.from_dotted(bad)
    keys = [SymbolKey("a"), SymbolKey("b")]
    tr = SymbolTrace(keys)
    keys.append(SymbolKey("c"))  # the trace holds its own tuple
    assert len(tr) == 2 and tr.key_tuple == (SymbolKey("a"), SymbolKey("b"))
    assert tr.keys is keys


def test_trace_text():
    tr = trace("one", "two")
    assert str(tr) == "one.two"
    assert repr(tr) == "'one'.'two'"
    mixed = SymbolTrace([SymbolKey("d"), SymbolKey(expr("'k'")), SymbolKey(expr("3"))])
    assert str(mixed) == "d.k.3" and repr(mixed) == "'d'.'k'.3"
    with pytest.raises(TypeError):
        str(SymbolTrace(["plain"]))


def test_empty_trace():
    empty = SymbolTrace([])
    assert len(empty) == 0 and not empty and str(empty) == "" and list(empty) == []
    assert trace("m")[:-1] == empty
    assert trace("a", "b", "c")[:-1] == trace("a", "b")
    assert trace("a", "b", "c")[1:] == trace("b", "c")


def test_adding():
    base = trace("a")
    key = SymbolKey("b")
    longer = base + key
    assert longer == trace("a", "b") and base == trace("a")
    both = longer + trace("c", "d")
    assert both == trace("a", "b", "c", "d") and longer == trace("a", "b")
    assert type(both) is SymbolTrace
    for bad in ("b", 1, [key], (key,)):
        with pytest.raises(RuntimeError, match="Can only add a key or trace"):
            base + bad
    with pytest.raises(TypeError):
        key + base


def test_integer_index_is_refused():
    with pytest.raises(TypeError):
        trace("a", "b")[0]


@pytest.mark.parametrize("a, b, equal", [
    (trace("a", "b"), trace("a", "b"), True),
    (trace("a", "b"), trace("b", "a"), False),
    (trace("a"), trace("a", "b"), False),
    (SymbolTrace([SymbolKey(expr("x"))]), SymbolTrace([SymbolKey(ast.Name(id="x", ctx=ast.Store()))]), True),
    (SymbolTrace([SymbolKey(expr("1"))]), SymbolTrace([SymbolKey(expr("True"))]), False),
    (SymbolTrace([]), SymbolTrace(()), True),
])
def test_trace_equality_and_hash(a, b, equal):
    assert (a == b) is equal and (a != b) is (not equal)
    if equal:
        assert hash(a) == hash(b) and {a: 1}[b] == 1


def test_trace_never_equals_a_sequence():
    tr = trace("a", "b")
    for other in (tuple(tr), list(tr), "a.b", tr.key_tuple):
        assert (tr == other) is False and (other == tr) is False
    assert hash(tr) == hash(tr.key_tuple)


# --------------------------------------------------------------------------------------------
# Persistence

VALUES = [
    SymbolKey("name"),
    SymbolKey(expr("'item'")),
    SymbolKey(expr("1.5")),
    SymbolTrace([SymbolKey("mod"), SymbolKey("Class"), SymbolKey(expr("(1, 'a')"))]),
    SymbolTrace([]),
]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_pickle_round_trip(value, protocol):
    back = pickle.loads(pickle.dumps(value, protocol))
    assert type(back) is type(value)
    assert back == value and hash(back) == hash(value) and str(back) == str(value)
    assert copy.deepcopy(value) == value and copy.copy(value) == value


def test_state():
    key = SymbolKey("x")
    assert key.__getstate__() == {"value": "x", "normalised": "x"}
    assert list(trace("a").__getstate__()) == ["keys", "key_tuple"]
    blank = SymbolKey.__new__(SymbolKey)
    assert blank.__getstate__() == {}
    with pytest.raises(AttributeError):
        blank.value
    # restoring takes the stored comparable form as it is, without computing it again
    restored = SymbolKey.__new__(SymbolKey)
    restored.__setstate__({"value": expr("x"), "normalised": "stored"})
    assert restored.normalised == "stored" and restored == SymbolKey("stored")
    again = pickle.loads(pickle.dumps(restored))
    assert again.normalised == "stored"


def test_pickle_round_trip_in_a_fresh_process(tmp_path):
    path = tmp_path / "keys.pkl"
    write = run_python(f"""
        import ast, pickle
        from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
        node = ast.parse("{{'k': 1}}", mode='eval').body.keys[0]
        tr = SymbolTrace.from_dotted('pkg.mod') + SymbolKey('d') + SymbolKey(node)
        with open({str(path)!r}, 'wb') as f:
            pickle.dump((tr, tr[-1:].key_tuple[0], {{tr: 'by trace'}}), f)
        print(str(tr), repr(tr))
    """)
    assert write.returncode == 0, write.stderr
    read = run_python(f"""
        import pickle, sys
        with open({str(path)!r}, 'rb') as f:
            tr, key, table = pickle.load(f)
        from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
        assert type(tr) is SymbolTrace and type(key) is SymbolKey
        assert table[tr] == 'by trace'
        assert key == SymbolKey(key.value) and key.normalised == ('k', None, 'Constant')
        assert tr[:-1] == SymbolTrace.from_dotted('pkg.mod.d')
        print(str(tr), repr(tr))
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout == write.stdout
    assert read.stdout.split()[:2] == ["pkg.mod.d.k", "'pkg'.'mod'.'d'.'k'"]


def test_keys_and_traces_of_text_stay_out_of_the_collectors_sight_until_they_hold_more():
    import ast
    import gc
    import weakref

    text_key = SymbolKey("name")
    node_key = SymbolKey(ast.parse("'k'", mode="eval").body)
    assert not gc.is_tracked(text_key) and gc.is_tracked(node_key)
    text_trace = SymbolTrace([SymbolKey("a"), SymbolKey("b")]) + SymbolKey("c")
    assert not gc.is_tracked(text_trace) and not gc.is_tracked(SymbolTrace((SymbolKey("a"),)))
    assert gc.is_tracked(SymbolTrace((SymbolKey("a"), node_key)))
    assert gc.is_tracked(SymbolTrace([SymbolKey("a")]))  # keeps the list it was given

    # A field given anything else brings it back: a cycle through it is collected.
    class Holder:
        pass

    holder = Holder()
    text_key.value = holder
    holder.key = text_key
    assert gc.is_tracked(text_key)
    gone = weakref.ref(holder)
    del holder, text_key
    gc.collect()
    assert gone() is None
    trace = SymbolTrace((SymbolKey("a"),))
    trace.key_tuple = (SymbolKey("a"), node_key)
    assert gc.is_tracked(trace)
    trace.key_tuple = (SymbolKey("a"),)
    trace.keys = (SymbolKey("a"),)
    assert not gc.is_tracked(trace)
