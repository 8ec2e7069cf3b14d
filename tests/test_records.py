"""Records made by the engine behave as the interpreter's own data classes of the same fields:
construction, defaults, text form, equality and hashing."""
import dataclasses
import pickle

import pytest

from tessaly.vexil.source_analysis import options, option_errors, changes
from tessaly.vexil import settings


def twin(cls):
    """The interpreter's data class with the same fields, options and post-construction step."""
    specs = []
    for f in cls.__dataclass_fields__.values():
        if f._field_type is dataclasses._FIELD_CLASSVAR:
            continue
        kw = {"init": f.init, "repr": f.repr, "compare": f.compare}
        if f.default is not dataclasses.MISSING:
            kw["default"] = f.default
        if f.default_factory is not dataclasses.MISSING:
            kw["default_factory"] = f.default_factory
        if f.kw_only is not dataclasses.MISSING:
            kw["kw_only"] = f.kw_only
        specs.append((f.name, f.type, dataclasses.field(**kw)))
    ns = {"__post_init__": cls.__post_init__} if hasattr(cls, "__post_init__") else {}
    made = dataclasses.make_dataclass(cls.__name__, specs, namespace=ns)
    made.__qualname__ = cls.__qualname__
    return made


CALLS = [
    ((), {}),
    ((3,), {}),
    ((3, "text"), {}),
    ((), {"line": 3}),
    ((), {"line": 3, "text": "t"}),
    ((3,), {"line": 4}),
    ((3, "a", "b"), {}),
    ((), {"line": 3, "other": 1}),
]


@pytest.mark.parametrize("cls", [options.NoReloadOption, option_errors.UnknownOptionError,
                                 options.OptionGroupVisitor])
@pytest.mark.parametrize("args, kwargs", CALLS)
def test_construction_matches_the_interpreters_data_classes(cls, args, kwargs):
    reference = twin(cls)

    def outcome(kind):
        try:
            obj = kind(*args, **kwargs)
        except TypeError as e:
            return "TypeError", str(e).replace(kind.__qualname__ + ".", "")
        return "ok", repr(obj)

    assert outcome(cls) == outcome(reference)


def test_fields_without_init_get_their_defaults_and_post_init_runs():
    visitor = options.OptionGroupVisitor(["x = 1\n"])
    assert visitor.option_errors == [] and visitor.active_options == set()
    assert type(visitor.option_groups) is options.OptionGroups
    other = options.OptionGroupVisitor(["x = 1\n"])
    assert visitor.option_errors is not other.option_errors  # one factory call per instance
    rec = settings.get_settings()
    assert rec.sanitize is True and rec.testing is settings.get_settings().testing


def test_equality_and_hash_rules():
    a = option_errors.UnknownOptionError(line=1, name="x")
    assert a == option_errors.UnknownOptionError(line=1, name="x")
    assert a != option_errors.UnknownOptionError(line=2, name="x")
    assert a != option_errors.UnclosedOptionGroupError(line=1, name="x")  # another class
    with pytest.raises(TypeError):
        hash(a)
    # a class body's own equality and hash are kept
    assert hash(options.NoReloadOption(line=1)) == hash("no_reload")
    assert options.NoReloadOption(line=1) == options.NoReloadOption(line=5, text="other")


def test_text_form_of_a_record_that_holds_itself():
    visitor = options.OptionGroupVisitor([])
    visitor.option_errors.append(visitor)
    text = repr(visitor)
    assert text.startswith("OptionGroupVisitor(lines=[], ") and "option_errors=[...]" in text


def test_records_pickle_by_value():
    opt = options.AfterReloadOption(line=7, text="after_reload x")
    back = pickle.loads(pickle.dumps(opt))
    assert (type(back), back.line, back.text) == (type(opt), 7, "after_reload x")
    assert dataclasses.is_dataclass(changes.ChangeCollector)
    assert [f.name for f in dataclasses.fields(changes.UpdateChange)] == ["symbol", "new_symbol", "node"]


def test_data_classes_derive_from_records_as_from_data_classes():
    from tessaly.vexil import public

    @dataclasses.dataclass
    class Tagged(public.Object):
        tag: str = "t"

    obj = Tagged(1, None, "n", "m.n", "", tag="x")
    assert [f.name for f in dataclasses.fields(Tagged)] == ["py_obj", "module", "name", "fullname", "namespace", "tag"]
    assert (obj.py_obj, obj.tag) == (1, "x")
    assert obj == Tagged(1, None, "n", "m.n", "", tag="x") and obj != Tagged(1, None, "n", "m.n", "", tag="y")
    assert dataclasses.replace(obj, tag="y").tag == "y"
    assert dataclasses.asdict(public.Module(py_obj=1, name="m", fullname="m", path=None, namespace="")) == {
        "py_obj": 1, "module": None, "name": "m", "fullname": "m", "namespace": "", "path": None}


def test_match_arguments_follow_the_positional_fields():
    from tessaly.vexil import public
    assert public.Object.__match_args__ == ("py_obj", "module", "name", "fullname", "namespace")
    # a field declared again without a constructor parameter leaves the pattern, keeping its place
    assert public.Module.__match_args__ == ("py_obj", "name", "fullname", "namespace", "path")
    match public.Function(1, None, "f", "m.f", ""):
        case public.Object(value, _, name):
            assert (value, name) == (1, "f")
        case _:
            pytest.fail("no match")


def test_a_record_with_its_own_hash_rule_hashes_its_compared_fields():
    from tessaly.vexil.core import Core
    params = Core.__dataclass_params__
    assert (params.unsafe_hash, params.eq, params.frozen) == (True, True, False)
    assert "__hash__" in Core.__dict__ and Core.__hash__ is not None


def test_loading_records_needs_no_data_class_machinery():
    import subprocess
    import sys
    code = ("import sys\n"
            "from tessaly.vexil.source_analysis import options, changes\n"
            "assert 'dataclasses' not in sys.modules, 'loaded early'\n"
            "import dataclasses\n"
            "print(dataclasses.is_dataclass(options.NoReloadOption),\n"
            "      [f.name for f in dataclasses.fields(changes.UpdateChange)])\n")
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["True", "['symbol',", "'new_symbol',", "'node']"]


GENERATED = [
    ("__init__", "_init_", "_init_(self: object, *args, **kwargs) -> None\n"),
    ("__repr__", "__repr__", "__repr__(self: object) -> str\n"),
    ("__eq__", "__eq__", "__eq__(self: object, arg0: object) -> object\n"),
]


@pytest.mark.parametrize("attribute, name, doc", GENERATED)
def test_generated_methods_read_as_the_engines_other_c_methods(attribute, name, doc):
    method = vars(option_errors.UnknownOptionError)[attribute]
    function = getattr(option_errors.UnknownOptionError, attribute)
    assert type(method).__name__ == "instancemethod" and method.__func__ is function
    assert (type(function).__name__, function.__name__, function.__qualname__, function.__doc__) == (
        "builtin_function_or_method", name, "PyCapsule." + name, doc)
    # called without an instance, each fails as a C method of that signature fails
    with pytest.raises(TypeError, match=r"^" + name + r"\(\): incompatible function arguments.*\n    1\. \("):
        function()


def test_generated_hash_and_methods_of_two_classes_keep_their_own_fields():
    from tessaly.vexil.core import Core
    assert Core.__hash__.__doc__ == "__hash__(self: object) -> int\n"
    with pytest.raises(TypeError, match=r"(?s)^__hash__\(\): incompatible function arguments.*Invoked with: 1, 2$"):
        Core.__hash__(1, 2)
    # the generated methods of one record never read another record's fields
    unknown = option_errors.UnknownOptionError(line=1, name="x")
    unclosed = option_errors.UnclosedOptionGroupError(line=1, name="x")
    assert option_errors.UnknownOptionError.__eq__(unknown, unclosed) is NotImplemented
    assert repr(unknown).startswith("UnknownOptionError(") and repr(unclosed).startswith("UnclosedOptionGroupError(")
