"""The runtime symbol model's rules, case by case: action descriptions, namespaces changed in
place, statements run in containers, the deep update of live references, the module registry,
the kind registry and the code index."""
from __future__ import annotations

import ast
import gc
import sys
import threading
import types
from pathlib import Path

import pytest

from live_reload import program  # noqa: F401  (fixture)
from tessaly.vexil.errors import UserCodeError
from tessaly.vexil.report_sanitizer import sanitizer
from tessaly.vexil.symbols import symbol_base as sb
from tessaly.vexil.utils import misc
from tessaly.vexil.symbols.module_symbol import ModuleRegistry, ModuleSymbol
from tessaly.vexil.symbols.symbol_kinds import SymbolKindRegistry


def statement(text):
    return ast.parse(text).body[0]


def child(program, module_name, name):
    """The runtime symbol of a top-level definition, as a reload finds it."""
    symbol = program.core.source_registry.get_modules(program.path(module_name))[0]
    record = next(s for s in symbol.symbol.children.values() if s.name == name)
    return symbol.get_child(record)


# --- descriptions ---------------------------------------------------------------------------------

def test_action_lines_describe_one_line_or_a_range(program):
    program.load("app", "def f():\n    return 1\n\nX = 1\n")
    f, x = child(program, "app", "f"), child(program, "app", "X")
    assert str(f.Delete(f)) == "Delete Function: f(1-2)"
    assert str(x.Delete(x)) == "Delete Variable: X(4)"
    module = f.module
    exec_action = module.Exec(module, ast_node=statement("\n\nY = 2\n"))
    assert str(exec_action) == "Exec Module: (3)"
    name = sanitizer.sanitize_dotted_name("f")
    assert f.Delete(f).describe(sanitize=True) == f"Delete Function: {name}(1-2)"
    assert str(module) == "Module: app" and str(f) == "Function: app.f"


def test_add_describes_each_added_definition_on_its_own_line(program):
    program.load("app", "X = 1\n")
    module = program.core.source_registry.get_modules(program.path("app"))[0]
    program.edit("app", "X = 1\n\n\ndef g():\n    return 1\n\nY = Z = 3\n")
    steps = program.reload("app")
    adds = [s for s in steps if isinstance(s, sb.ContainerSymbol.Add)]
    assert [str(a) for a in adds] == ["Add Function: g(4-5)", "Add Variable: Y(7)\nAdd Variable: Z(7)"]
    empty = module.Add(symbol=module, old_symbol=module.symbol, new_symbol=module.symbol,
                       ast_node=statement("pass"), added=[])
    assert str(empty) == ""
    assert type(adds[0].to_public()).__name__ == "Update"
    assert type(module.Exec(module, ast_node=statement("pass")).to_public()).__name__ == "Action"


def test_kind_protocol_defaults():
    assert sb.ObjectSymbol.priority() == 1 and sb.ContainerSymbol.priority() == 50
    first = sb.ObjectSymbol.allowed_containers()
    first.append(int)
    assert sb.ObjectSymbol.allowed_containers() == [sb.ContainerSymbol]
    with pytest.raises(NotImplementedError):
        sb.ObjectSymbol.matches(symbol=None, py_obj=None, container=None)
    assert sb.ContainerSymbol.Update.__mro__[1] is sb.ObjectSymbol.Update
    assert sb.ObjectSymbol.Update.__qualname__ == "ObjectSymbol.Update"
    assert sb.ObjectSymbol.DeepUpdate.ReferenceRewrite.__qualname__ == "ObjectSymbol.DeepUpdate.ReferenceRewrite"
    assert sb.symbol_dataclass == {"repr": False} and sb.symbol_dataclass_noeq == {"repr": False, "eq": False}


def test_hard_update_is_a_delete_then_an_add(program):
    program.load("app", "x = 1\n")
    x = child(program, "app", "x")
    steps = program.save("app", "def x():\n    return 1\n")
    assert [type(s).__qualname__ for s in steps] == ["ModuleUpdateAction", "ObjectSymbol.Delete", "ContainerSymbol.Add"]
    assert callable(sys.modules["app"].x)
    assert x.is_same_object(1) and not x.is_same_object(1.0)


# --- namespaces -----------------------------------------------------------------------------------

@pytest.mark.parametrize("start, target", [
    ({"a": 1, "b": 2}, {}),
    ({"a": 1, "b": 2}, {"a": 1, "b": 2}),
    ({"a": 1}, {"b": 3, "a": 2}),
])
def test_merge_namespace_changes_the_same_mapping(program, start, target):
    module = program.load("app", "")
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    namespace = module.__dict__
    namespace.clear()
    namespace.update(start)
    symbol.merge_namespace(target)
    assert module.__dict__ is namespace and namespace == target


def test_merging_never_leaves_the_namespace_without_its_names(program):
    module = program.load("app", "anchor = 1\n")
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    big = {f"name_{i}": i for i in range(2000)}
    missing, done = [], threading.Event()

    def watch():
        while not done.is_set():
            if "anchor" not in module.__dict__:
                missing.append(1)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for i in range(200):
            symbol.merge_namespace(dict(big, anchor=1) if i % 2 else {"anchor": 1})
    finally:
        done.set()
        watcher.join()
        sys.setswitchinterval(old_interval)
    assert missing == []


def test_statement_in_a_class_sees_its_members_and_leaves_the_module_as_it_was(program):
    module = program.load("app", "G = 'global'\n\nclass C:\n    a = 1\n")
    c = child(program, "app", "C")
    before = dict(module.__dict__)
    result = c.exec_stmt(statement("b = a + 1\nG2 = G"))
    assert result.namespace["b"] == 2 and "b" not in vars(module.C)
    assert module.__dict__ == before
    with pytest.raises(UserCodeError):
        c.exec_stmt(statement("c = a + undefined_name"))
    assert module.__dict__ == before, "the module namespace is restored when the statement fails too"
    with pytest.raises(AssertionError):
        c.exec_stmt(ast.parse("1 + 1", mode="eval").body)
    assert c.eval_expr(ast.parse("a + 41", mode="eval").body) == 42


def test_module_statement_runs_in_a_copy_with_the_module_s_future_flag(program):
    plain = program.load("plain", "X = 1\n")
    future = program.load("future", '"""doc"""\nfrom __future__ import annotations\nX = 1\n')
    node = "def h(a: NotDefinedAnywhere): return a\n"
    future_symbol = program.core.source_registry.get_modules(program.path("future"))[0]
    plain_symbol = program.core.source_registry.get_modules(program.path("plain"))[0]
    assert future_symbol.future_annotations and not plain_symbol.future_annotations
    result = future_symbol.exec_stmt(statement(node))
    assert "h" in result.namespace and "h" not in vars(future)
    with pytest.raises(UserCodeError):
        plain_symbol.exec_stmt(statement(node))
    updated = plain_symbol.exec_stmt(statement("X = 2"))
    assert updated.namespace["X"] == 2 and plain.X == 1


def test_delete_of_a_name_already_gone_warns_and_rolls_back(program, captured):
    module = program.load("app", "X = 1\n")
    x = child(program, "app", "X")
    del module.X
    delete = x.Delete(x)
    delete.execute()
    assert any(r.getMessage() == "Could not delete attr" for r in captured)
    delete.rollback()
    assert module.X == 1


# --- deep update ------------------------------------------------------------------------------------

class Replace(sb.ObjectSymbol.DeepUpdate):
    """A deep update whose new object is given by the test."""

    new_object = None

    def apply(self):
        self.replace_references(self.symbol.py_obj, type(self).new_object)


class Twin:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class Slotted:
    __slots__ = ("held",)


class Inline:
    pass


def deep_update(program, new):
    symbol = child(program, "app", "f")
    Replace.new_object = new
    action = Replace(symbol, symbol.symbol)
    return symbol.py_obj, action


def test_deep_update_rewrites_dictionaries_and_restores_them(program):
    program.load("app", "def f():\n    return 1\n")
    user = program.load("user", "from app import f\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)
    several = {"one": old, "two": old, "other": 3}
    inline = Inline()
    inline.handler = old  # kept inline in the instance, no dict object
    debug = {"x__py_debug_temp_var_1": old}
    twin = {"twin": Twin()}
    engine = {"__file__": sb.__file__, "handler": old}
    with_module = {"mod": child(program, "app", "f").module, "handler": old}
    others = [old], (old,), {old}, types.SimpleNamespace.__new__(types.SimpleNamespace)
    slotted = Slotted()
    slotted.held = old

    action.execute()

    assert sys.modules["app"].f is new and user.f is new
    assert several == {"one": new, "two": new, "other": 3}
    assert inline.handler is new
    assert debug["x__py_debug_temp_var_1"] is old and type(twin["twin"]) is Twin
    assert engine["handler"] is old and with_module["handler"] is old
    assert others[0][0] is old and others[1][0] is old and old in others[2] and slotted.held is old
    keys = sorted(str(r.key) for r in action.rewrites if r.mapping is several)
    assert keys == ["one", "two"]
    several["one"] = "changed since"
    action.rollback()
    assert sys.modules["app"].f is old and user.f is old and inline.handler is old
    assert several == {"one": old, "two": old, "other": 3}
    public = action.to_public()
    assert type(public).__name__ == "DeepUpdate" and public.obj.name == "f"


def test_deep_update_failing_half_way_puts_back_what_it_rewrote(program):
    program.load("app", "def f():\n    return 1\n")
    user = program.load("user", "from app import f\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)

    class Refusing(dict):
        def __setitem__(self, key, value):
            raise PermissionError("read-only table")

    tables = [{"handler": old} for _ in range(3)] + [Refusing(handler=old)] + [{"handler": old} for _ in range(3)]
    with pytest.raises(PermissionError):
        action.execute()
    assert sys.modules["app"].f is old and user.f is old
    assert all(t["handler"] is old for t in tables)


def test_undo_records_of_an_earlier_deep_update_are_left_alone(program):
    program.load("app", "def f():\n    return 1\n")
    old, first = deep_update(program, lambda: 2)
    first.execute()
    first.rollback()
    _, second = deep_update(program, lambda: 3)
    second.execute()
    assert first.rewrites and all(r.old_value is old for r in first.rewrites)
    assert not any(isinstance(r.py_obj, type(first.rewrites[0])) for r in second.rewrites)
    second.rollback()
    assert sys.modules["app"].f is old


def test_deep_update_of_a_class_attribute_reaches_cached_lookups(program):
    program.load("app", "def f():\n    return 1\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)
    holder = type("Holder", (), {"handler": old, "__module__": "somewhere"})

    def read():
        return holder.handler

    for _ in range(100):  # the interpreter specialises the attribute read
        assert read() is old
    action.execute()
    assert read() is new and vars(holder)["handler"] is new
    action.rollback()
    assert read() is old


def test_deep_update_without_referrers_records_nothing(program):
    program.load("app", "def f():\n    return 1\n")
    symbol = child(program, "app", "f")
    lonely = object()
    Replace.new_object = object()
    action = Replace(symbol, symbol.symbol)
    action.replace_references(lonely, Replace.new_object)
    assert action.rewrites == []
    with pytest.raises(NotImplementedError):
        sb.ObjectSymbol.DeepUpdate(symbol, symbol.symbol).apply()


@pytest.fixture(params=["engine walk", "collector referrers"])
def heap_road(request):
    """Each way a deep update may walk the heap: the engine's own walk, or gc.get_referrers
    (taken where the engine's walk cannot read the interpreter's layout)."""
    was = misc.use_heap_walk(request.param == "engine walk")
    assert misc.heap_walk_available() == (request.param == "engine walk")
    yield request.param
    misc.use_heap_walk(was)


def test_deep_updates_of_one_reload_share_one_walk_of_the_heap(program, monkeypatch, heap_road):
    program.load("app", "def deco(fn):\n    return fn\n\ndef f():\n    return 1\n\ndef g():\n    return 1\n")
    user = program.load("user", "from app import f, g\n")
    asked = []
    real = gc.get_referrers

    def counting(*objects):
        asked.append(len(objects))
        return real(*objects)

    monkeypatch.setattr(gc, "get_referrers", counting)
    walks_before = misc.value_holder_walks()
    steps = program.save("app", "def deco(fn):\n    return fn\n\n@deco\ndef f():\n    return 2\n\n@deco\ndef g():\n    return 2\n")
    walks = misc.value_holder_walks() - walks_before
    monkeypatch.setattr(gc, "get_referrers", real)
    deep = [s for s in steps if isinstance(s, sb.ObjectSymbol.DeepUpdate)]
    assert len(deep) == 2
    if heap_road == "engine walk":
        assert (walks, asked) == (1, []), "one walk of the engine's for both replaced functions"
    else:
        assert (walks, asked) == (0, [2]), "one gc.get_referrers for both replaced functions"
    assert (user.f(), user.g()) == (2, 2)
    assert all(any(r.mapping is user.__dict__ for r in d.rewrites) for d in deep)


class Table(dict):
    pass


def with_attribute(old, dict_object=False):
    holder = Inline()
    holder.handler = old
    if dict_object:
        vars(holder)  # its dict object is made: the attributes live there from now on
    return holder


def has_dict_object(instance):
    return any(type(r) is dict for r in gc.get_referents(instance))


# Each kind of holder a deep update rewrites: how one is made for the old object, and how what
# it holds is read back.
HOLDER_KINDS = {
    "dict subclass": (lambda old: Table(handler=old), lambda h: h["handler"]),
    "instance, attributes inline": (with_attribute, lambda h: h.handler),
    "instance, attributes in its dict object": (lambda old: with_attribute(old, True), lambda h: h.handler),
    "class dict": (
        lambda old: type("Holder", (), {"handler": old, "__module__": "somewhere"}),
        lambda h: vars(h)["handler"],
    ),
    "module namespace": (lambda old: types.ModuleType("elsewhere").__dict__ | {"handler": old}, lambda h: h["handler"]),
}


@pytest.mark.parametrize("kind", HOLDER_KINDS)
def test_each_kind_of_holder_is_rewritten_and_restored(program, heap_road, kind):
    program.load("app", "def f():\n    return 1\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)
    make, read = HOLDER_KINDS[kind]
    holder = make(old)
    action.execute()
    assert read(holder) is new
    action.rollback()
    assert read(holder) is old


def test_inline_attributes_are_rewritten_in_place(program):
    program.load("app", "def f():\n    return 1\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)
    holder = with_attribute(old)
    holder.other = 3
    assert misc.heap_walk_available() and not has_dict_object(holder)
    action.execute()
    assert holder.handler is new and not has_dict_object(holder), "no dict object made for the rewrite"
    action.rollback()
    assert holder.handler is old and not has_dict_object(holder)
    assert list(vars(holder).items()) == [("handler", old), ("other", 3)], "the attributes keep their order"
    # An undo record applied once the instance has its dict object writes there.
    action.execute()
    vars(holder)
    action.rollback()
    assert holder.handler is old


def test_instance_whose_dict_object_is_made_while_others_are_rewritten(program, heap_road):
    program.load("app", "def f():\n    return 1\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)

    class Touching(dict):
        def __setitem__(self, key, value):
            vars(later)  # the instance the walk saw with inline attributes gets its dict object
            super().__setitem__(key, value)

    first = Touching(handler=old)
    later = with_attribute(old)
    gc.collect()  # both in the oldest generation, the table first
    action.execute()
    assert first["handler"] is new and later.handler is new and has_dict_object(later)
    action.rollback()
    assert first["handler"] is old and later.handler is old


def test_engine_walk_sees_holders_the_program_froze(program):
    program.load("app", "def f():\n    return 1\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)
    frozen = {"handler": old}
    gc.freeze()
    try:
        action.execute()
        assert frozen["handler"] is new
        action.rollback()
        assert frozen["handler"] is old
    finally:
        gc.unfreeze()


def test_both_walks_find_the_same_holders_in_the_same_order(program):
    program.load("app", "def f():\n    return 1\n")
    program.load("user", "from app import f\n")
    new = lambda: 2  # noqa: E731
    roads = ("engine walk", "collector referrers")  # the second makes dict objects: it goes last
    actions = [deep_update(program, new) for _ in roads]
    old = actions[0][0]
    holders = [{"handler": old}, Table(handler=old), with_attribute(old), with_attribute(old, True)]
    holders.append(type("Holder", (), {"handler": old, "__module__": "somewhere"}))
    holders += [{"handler": old, "again": old} for _ in range(3)]
    gc.collect()
    found = {}
    was = misc.use_heap_walk(True)
    gc.disable()  # no collection between the two walks moves an object in the collector's lists
    try:
        for road, (_, action) in zip(roads, actions):
            misc.use_heap_walk(road == "engine walk")
            action.execute()
            found[road] = [(r.py_obj, r.key) for r in action.rewrites]
            action.rollback()
    finally:
        gc.enable()
        misc.use_heap_walk(was)
    assert len(found["engine walk"]) >= len(holders) + 3  # and the modules and the symbols
    assert found["engine walk"] == found["collector referrers"]


def test_engine_walk_names_the_class_of_a_dict_without_module_entry(program):
    program.load("app", "def f():\n    return 1\n")
    new = lambda: 2  # noqa: E731
    old, action = deep_update(program, new)
    namespace = {}
    exec("Holder = type('Holder', (), {})", namespace)  # no __name__ in its globals: no __module__
    holder = namespace["Holder"]
    holder.handler = old
    assert "__module__" not in vars(holder)

    def read():
        return holder.handler

    for _ in range(100):  # the interpreter specialises the attribute read
        assert read() is old
    action.execute()
    assert read() is new
    action.rollback()
    assert read() is old


# --- module registry -------------------------------------------------------------------------------

def fake_module(name, file=None, loader_path=None):
    module = types.ModuleType(name)
    module.__file__ = file
    module.__loader__ = types.SimpleNamespace(path=loader_path)
    return module


def source_for(program, name="app"):
    program.write(name, "X = 1\n")
    fast = program.core.module_registry.create_module(program.path(name), name)
    fast.process()
    return fast.source_module


@pytest.mark.parametrize("name, file, loader_path, stored_name, stored_path", [
    ("'__main__'", "/abs/run.py", None, "__main__", "/abs/run.py"),
    ("\"pkg.mod\"", "/abs/pkg/mod.py", None, "pkg.mod", "/abs/pkg/mod.py"),
    ("mod", None, "/abs/from_loader.py", "mod", "/abs/from_loader.py"),
    ("mod", "", "/abs//from_loader.py", "mod", "/abs/from_loader.py"),
    ("mod", "rel/./mod.py", None, "mod", "CWD/rel/mod.py"),
])
def test_registry_stores_modules_by_absolute_file_and_clean_name(program, name, file, loader_path,
                                                                 stored_name, stored_path):
    registry = ModuleRegistry(program.core)
    code = compile("", "x", "exec")
    registry.register(code, fake_module(name, file, loader_path), source_for(program))
    expected = Path(stored_path.replace("CWD", str(Path.cwd())))
    [symbol] = registry.get_modules(expected)
    assert symbol.fullname == name and registry.get_module_info(expected, stored_name) is symbol
    assert symbol.code() is code
    assert (registry.main_module is not None) == (stored_name == "__main__")


def test_registry_main_module_and_failures(program):
    registry = ModuleRegistry(program.core)
    model = source_for(program)
    code = compile("", "x", "exec")
    with pytest.raises(RuntimeError, match="^Could not retrieve main module$"):
        registry.get_main_module()
    with pytest.raises(RuntimeError, match="^Could not extract filename from module$"):
        registry.register(code, fake_module("__main__"), model)
    main = registry.get_main_module()
    registry.register(code, fake_module("__main__", "/abs/other.py"), model)
    assert registry.get_main_module() is main
    registry.register(code, fake_module("__main__", "/abs/run.py"), model)
    registry.register(code, fake_module("run", "/abs/run.py"), model)
    first = registry.get_modules("/abs/run.py")
    assert [s.fullname for s in first] == ["__main__", "run"] and first[0] == main and first[0] is not main
    registry.register(code, fake_module("__main__", "/abs/run.py"), model)
    again = registry.get_modules("/abs/run.py")
    assert [s.fullname for s in again] == ["__main__", "run"] and again[0] is not first[0]
    assert registry.get_modules("/abs/never.py") == []
    with pytest.raises(RuntimeError, match='^Could not get module info for ".*" and fullname ".*"$'):
        registry.get_module_info("/abs/never.py", "never")
    registry.clear()
    assert registry.get_modules("/abs/run.py") == [] and registry.main_module is None


def test_module_symbol_identity_and_flags(program):
    module = program.load("app", "X = 1\n")
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    code = compile("", "x", "exec")
    twin = ModuleSymbol(py_obj=module, symbol=symbol.symbol, code=code)
    assert twin == symbol and hash(twin) == hash(symbol) and twin != "app"
    assert twin.code() is code and twin.module is twin and twin.parent is None and twin.key == "app"
    assert ModuleSymbol.allowed_containers() == [] and not ModuleSymbol.matches(symbol=None, py_obj=module,
                                                                                container=None)
    module.__name__ = "renamed"
    assert twin.fullname == "app"
    public = twin.to_public()
    assert (public.name, public.fullname, public.module, public.py_obj) == ("app", "app", None, module)


# --- kind registry ----------------------------------------------------------------------------------

def test_kind_registry_finds_the_exported_kinds():
    registry = SymbolKindRegistry()
    names = {k.__name__ for k in registry.kinds}
    assert len(names) == 21 and "ModuleSymbol" in names
    assert not names & {"ObjectSymbol", "ContainerSymbol", "IterableSymbol", "CallableSymbol", "PropertySymbol"}
    table = registry.child_kinds
    assert all(ModuleSymbol not in kinds for kinds in table.values())
    for kinds in table.values():
        priorities = [k.priority() for k in kinds]
        assert priorities == sorted(priorities, reverse=True)
    by_name = {k.__name__: k for k in registry.kinds}
    assert set(table[by_name["ClassSymbol"]]) <= set(table[by_name["DataClassSymbol"]])
    assert table[int] == [] and int in table


def test_kind_registry_update_and_clear():
    registry = SymbolKindRegistry()

    class Extra(sb.ObjectSymbol, __import__("abc").ABC):
        @classmethod
        def matches(cls, symbol, py_obj, container):
            return False

    registry.update([Extra])
    assert Extra in registry.kinds
    module_kinds = [k for k in registry.child_kinds if k.__name__ == "ModuleSymbol"]
    assert Extra in registry.child_kinds[module_kinds[0]]
    registry.clear()
    assert Extra not in registry.kinds and len(registry.kinds) == 21


# --- code index -------------------------------------------------------------------------------------

def test_code_index_finds_functions_by_code_and_line(program):
    module = program.load("app", "import functools\n\ndef plain():\n    return 1\n\n"
                                 "@functools.lru_cache\ndef cached():\n    return 2\n\n"
                                 "class K:\n    def method(self):\n        return 3\n\n"
                                 "    @staticmethod\n    def static():\n        return 4\n")
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    index = symbol.code_lookup
    index.index_module()
    assert index.function_for_line(line=3) is module.plain
    # A decorated function's code starts on its first decorator's line.
    assert index.function_for_line(line=6) is module.cached.__wrapped__
    assert index.function_for_line(line=11) is module.K.method
    assert index.function_for_line(line=14) is vars(module.K)["static"].__func__
    assert index.function_for_line(line=99) is None
    code = program.core.module_registry.get_module(program.path("app")).code
    assert index.code_for_line(11, code).co_name == "method"
    with pytest.raises(RuntimeError, match="^Could not get code for line 98$"):
        index.code_for_line(98, code)


@pytest.mark.parametrize("text, after", [
    ("X = [2]", lambda m: m.X == [2]),
    ("del X", lambda m: not hasattr(m, "X")),
    ("Y = X", lambda m: m.Y is m.X),
    # What locals() gives the statement is the module's namespace, as for a module body.
    ("if True:\n    Y = 1\n    Z = sorted(k for k, _ in locals().items() if k in 'XY')", lambda m: m.Z == ["X", "Y"]),
])
def test_exec_applies_a_statement_and_rolls_back_to_the_very_objects(program, text, after):
    module = program.load("app", "X = [1]\n")
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    original = module.X
    action = symbol.Exec(symbol, ast_node=statement(text))
    action.execute()
    assert after(module)
    action.rollback()
    assert module.X is original and not hasattr(module, "Y")


@pytest.mark.parametrize("container", ["module", "class"])
def test_rollback_puts_back_only_the_names_that_still_hold_what_the_statement_left(program, container):
    module = program.load("app", "X = Y = 1\n\nclass C:\n    X = Y = 1\n")
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    target = module if container == "module" else module.C
    if container == "class":
        symbol = child(program, "app", "C")
    action = symbol.Exec(symbol, ast_node=statement("if True:\n    X = 2\n    Y = 2\n    Z = [Y for _ in 'a']\n"))
    action.execute()
    assert (target.X, target.Y, target.Z) == (2, 2, [2 if container == "module" else 1])
    target.Y = 3  # the program rebinds a name the statement wrote, and binds one of its own
    target.W = 4
    action.rollback()
    assert (target.X, target.Y, target.W) == (1, 3, 4) and not hasattr(target, "Z")
    assert not hasattr(module, "W") or container == "module"


def test_failing_statement_leaves_the_container_as_it_was(program):
    module = program.load("app", "X = 1\n")
    symbol = program.core.source_registry.get_modules(program.path("app"))[0]
    before = dict(module.__dict__)
    for action in (symbol.Exec(symbol, ast_node=statement("X = 1 / 0")),
                   symbol.Add(symbol=symbol, old_symbol=symbol.symbol, new_symbol=symbol.symbol,
                              ast_node=statement("Z = undefined"), added=[])):
        with pytest.raises(UserCodeError):
            action.execute()
        assert module.__dict__ == before


def test_run_descriptions_name_the_module(program):
    program.load("pkg.mod", "def f():\n    return 1\n")
    steps = program.save("pkg.mod", "def f():\n    return 2\n")
    run = steps[0]
    assert str(run) == "Update Module: pkg.mod"
    assert run.describe(sanitize=True) == "Update Module: " + sanitizer.sanitize_dotted_name("pkg.mod")
    assert "." in run.describe(sanitize=True)
    public = run.to_public()
    assert type(public).__name__ == "Update" and type(public.obj).__name__ == "Module"
