"""Code completion answered from the live program: hiding and order, descriptions, object
members, namespaces of modules and running frames, imports."""
import json
import sys
import textwrap
import threading
import types
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

import pytest

from fake_plugin import FakePlugin
from tessaly.vexil.ide import commands
from tessaly.vexil.ide.completion import completer as completer_module
from tessaly.vexil.ide.completion.completer import CompletionItem, Completer
from tessaly.vexil.ide.completion.object_completion import CompletionMode, ObjectCompletion
from tessaly.vexil.injected_names import InjectedNames, injected_holder
from tessaly.vexil.report_sanitizer import sanitizer

MemberReadFailed = completer_module.MemberReadFailed


@dataclass
class Fixed(Completer):
    """A completer whose candidates are given."""
    ID = "Fixed"
    names: list = field(default_factory=list)

    def candidates(self):
        return {CompletionItem(n, "int") for n in self.names}

    def execute(self):
        return Completer.Return(self.suggest())


def fixed(prompt, names):
    data = {"ID": "Fixed"} if prompt is None else {"ID": "Fixed", "prompt": prompt}
    return Fixed(core=None, ide=None, data=data, names=names)


NAMES = ["x", "X1", "abc", "_x", "__x", "__x__", "__qz_core__", "__debug__", "zz"]


@pytest.mark.parametrize("prompt, offered", [
    (None, ["X1", "abc", "x", "zz"]),
    ("", ["X1", "abc", "x", "zz"]),
    ("ab", ["X1", "abc", "x", "zz"]),
    ("_", ["X1", "abc", "x", "zz", "_x"]),
    ("__", ["X1", "abc", "x", "zz", "_x", "__x", "__x__"]),
    ("__qz_", ["X1", "abc", "x", "zz", "_x", "__x", "__x__"]),
])
def test_hidden_names_and_order(prompt, offered):
    assert [i.name for i in fixed(prompt, NAMES).suggest()] == offered


def test_sort_key_and_answer():
    assert [i.name for i in fixed("_", ["b", "_a", "a_b", "abc", "A"]).suggest()] == ["A", "abc", "a_b", "b", "_a"]
    answer = fixed("", ["a", "b", "c"]).execute()
    assert answer.log_payload() == {"suggestions_n": 3} and answer.log_full is False
    assert answer.to_dict() == {"ID": "Return", "suggestions": [
        {"name": n, "py_type": "int", "type_text": "int", "tail_text": None} for n in "abc"]}
    # Items are one per name: the first one gathered stays.
    items = {CompletionItem("a", "int", tail_text="first")}
    items.add(CompletionItem("a", "str", tail_text="second"))
    assert [i.tail_text for i in items] == ["first"] and CompletionItem("a", "x") != "a"
    assert fixed("secretprompt", []).log_payload()["prompt"] == sanitizer.sanitize_name("secretprompt")


class User:
    def method(self, x):
        return x


@pytest.mark.parametrize("value, name", [
    (len, "builtin_fun"), ([].append, "builtin_fun"), (User().method, "method"), (User, "type"),
    (json, "module"), ((1).__add__, "method-wrapper"), (1, "int"), (None, "NoneType")])
def test_type_name(value, name):
    assert fixed("", []).type_name(value) == name


def add(a, b: int) -> str:
    """Add."""


def no_return(a) -> None:
    pass


def described(a, b: int, *rest, key: str = "k", **more) -> bool:
    pass


described.__doc__ = "Add two numbers.\n\nThe result is an int\nor a float."


class Thing:
    """A thing."""

    def __init__(self, a: int):
        self.a = a


class Bare:
    pass


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no")


one_word = types.ModuleType("one_word", "Word.")


@pytest.mark.parametrize("value, key, tail", [
    (add, None, "(a, b: int) -> str; Add."),
    (User().method, None, "(x)"),
    (lambda: None, None, "()"),
    (no_return, None, "(a)"),
    (described, None, "(a, b: int, key: str) -> bool; Add two numbers. The result is an int; or a float."),
    (Thing, None, "(a: int); A thing."),
    (Bare, None, " "),
    (one_word, None, " Word."),
    (types.ModuleType("nodoc"), None, " "),
    (5, None, "=5"), ("x", None, "='x'"), (BadRepr(), None, None),
    (5, "self", None), (5, "other", "=5"),
    ("a" * 200, None, "=" + repr("a" * 200)[:127] + "..."),
    (str.join, None, "=<method 'join' of 'str' objects>"),
])
def test_describe(value, key, tail):
    assert fixed("", []).describe(value, key) == tail


def test_builtin_signatures():
    c = fixed("", [])
    # The documentation's own example is what states the call form.
    assert c.builtin_signature("".join) == "(['ab', 'pq', 'rs']) -> 'ab.pq.rs'"
    assert c.builtin_signature((1).__str__) == " Return str(self)."
    assert c.builtin_signature((1).__add__) == "()"


def test_describe_masks_addresses_under_a_harness(monkeypatch):
    from tessaly.vexil import settings as settings_module
    plain = object()
    assert "object at 0x" in fixed("", []).describe(plain)
    real = settings_module.get_settings

    def harness():
        s = real()
        s.test_kind = "e2e"
        return s

    monkeypatch.setattr(settings_module, "get_settings", harness)
    assert fixed("", []).describe(plain) == "=<object object at HASH>"


def test_member_reads_leave_the_process_streams_alone(monkeypatch, capfd):
    seen = []
    monkeypatch.setattr(warnings, "warn", lambda *a, **k: seen.append(a[0]))
    stderr_before = sys.stderr
    in_read = threading.Event()
    other_done = threading.Event()

    class Props:
        @property
        def broken(self):
            raise ValueError("x")

        @property
        def noisy(self):
            warnings.warn("from the read")
            assert sys.stderr is stderr_before  # the process's stream is untouched
            in_read.set()
            other_done.wait(5)
            return 3

    def other_thread():
        in_read.wait(5)
        warnings.warn("from another thread")
        other_done.set()

    t = threading.Thread(target=other_thread)
    t.start()
    c = fixed("", [])
    assert c.get_member(Props(), "broken") is MemberReadFailed
    assert c.get_member(Props(), "noisy") == 3
    t.join(5)
    assert seen == ["from another thread"]
    assert sys.stderr is stderr_before and warnings.warn.__name__ == "<lambda>"


# ---------------------------------------------------------------------------------------------
# Object completion

@dataclass
class Given(ObjectCompletion):
    """Object completion over a namespace the test gives."""
    ID = "Given"

    def get_namespace(self):
        return dict(self.data["ns"])


class Base:
    def m(self):
        pass


class Child(Base):
    def m(self):
        pass

    def n(self):
        pass

    @property
    def broken(self):
        raise RuntimeError("getter")


def complete(ns, parent=None, mode=0, prompt=""):
    data = {"ID": "Given", "ns": ns, "mode": mode, "prompt": prompt}
    if parent is not None:
        data["parent"] = parent
    return {i.name: i for i in Given(core=None, ide=None, data=data).execute().suggestions}


def test_attribute_completion():
    obj = Child()
    obj.a = 1
    got = complete({"obj": obj}, "obj", prompt="__")
    assert got["m"].type_text == "method Base" and got["n"].type_text == "method Child"
    assert got["a"].type_text == "int Child" and got["__init__"].type_text == "method-wrapper object"
    assert "broken" not in got
    mod = complete({"json": json}, "json")
    assert mod["loads"].py_type == mod["loads"].type_text == "function"
    assert complete({"C": Child}, "C")["n"].type_text == "function type"


def test_namespace_and_subscript_completion():
    ns = {"xs": [10, 20, 30], "i": 1, "j": 5, "flag": True, "s": "t", "d": {"a": 1, "b": 2, 3: 4}}
    plain = complete(ns)
    assert set(plain) == {"xs", "i", "j", "flag", "s", "d"} and plain["i"].type_text == "int"
    indexes = complete(ns, "xs", 1)
    assert {"0", "1", "2", "i", "flag"} <= set(indexes) and "j" not in indexes and "s" not in indexes
    assert indexes["0"].py_type == "int"
    keys = complete(ns, "d", 1)
    assert keys['"a"'].py_type == "str" and keys['"a"'].tail_text == "=1" and "3" in keys and "xs" in keys
    assert set(complete(ns, "d", 1, prompt='"')) == {'"a"', '"b"', "3"}
    for parent in ["s", "i", "flag"]:
        assert complete(ns, parent, 1) == {}
    assert complete({}, "len") == {}


class Tripwire:
    def __init__(self):
        self.called = False

    def __call__(self):
        self.called = True
        return Child()


@pytest.mark.parametrize("parent", ["trip()", "trip.__call__()", "box + box", "box[box]", "[box][0]",
                                    "__import__('os')", "box if box else box", "1/0", "missing", "box.nothing"])
def test_parent_is_only_looked_up(parent):
    trip = Tripwire()
    assert complete({"trip": trip, "box": SimpleNamespace(v=1)}, parent) == {}
    assert not trip.called


def test_parent_lookups():
    ns = {"cfg": SimpleNamespace(items=[{"k": Child()}]), "none": None}
    assert "n" in complete(ns, "  cfg.items[0]['k']\t")
    assert "n" in complete(ns, "cfg.items[-1]['k']")
    assert complete(ns, "none") == {}
    assert "upper" in complete(ns, "str")  # a builtin, as the namespace sees it


# ---------------------------------------------------------------------------------------------
# Module and frame namespaces

@pytest.fixture
def user_module(tmp_path):
    """A loaded module of a file, known to an installed Core, with a function running on a thread."""
    path = tmp_path / "usermod.py"
    path.write_text(textwrap.dedent("""\
        import threading
        GLOBAL_VALUE = 7
        len = "shadowed"
        __qz_marker__ = 1

        def worker(started, stop):
            local_value = 42
            started.set()
            stop.wait(10)
        """))
    module = types.ModuleType("usermod")
    module.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    sys.modules["usermod"] = module
    core = SimpleNamespace(source_registry=None,
                           module_registry=SimpleNamespace(modules={path: SimpleNamespace(fullname="usermod")}))
    injected_holder.install(InjectedNames.core, core)
    started, stop = threading.Event(), threading.Event()
    thread = threading.Thread(target=module.worker, args=(started, stop))
    thread.start()
    started.wait(5)
    yield SimpleNamespace(path=path, module=module, thread=thread)
    stop.set()
    thread.join(5)
    delattr(injected_holder, InjectedNames.core)
    del sys.modules["usermod"]


def run_command(data):
    cls = {c.ID: c for c in [commands.GetGlobalCompletionCommand, commands.GetLocalCompletionCommand,
                             commands.GetFrameCompletionCommand]}[data["ID"]]
    command = cls(core=None, ide=None, data=data)
    return command, {i.name: i for i in command.execute().suggestions}


def test_global_completion(user_module, monkeypatch):
    command, got = run_command({"ID": "GetGlobalCompletion", "file": str(user_module.path), "mode": 0})
    assert got["GLOBAL_VALUE"].tail_text == "=7" and got["len"].tail_text == "='shadowed'"
    assert "print" in got and not any(n.startswith("__qz_") for n in got)
    for file in ["usermod.py", str(user_module.path.with_name("other.py"))]:
        assert run_command({"ID": "GetGlobalCompletion", "file": file, "mode": 0})[1] == {}
    assert command.log_payload()["file"] == sanitizer.sanitize_path(str(user_module.path))

    from tessaly.vexil import settings as settings_module
    real = settings_module.get_settings

    def no_builtins():
        s = real()
        s.completion.include_builtins = False
        return s

    monkeypatch.setattr(settings_module, "get_settings", no_builtins)
    assert "print" not in run_command({"ID": "GetGlobalCompletion", "file": str(user_module.path), "mode": 0})[1]


def test_local_and_frame_completion(user_module):
    base = {"file": str(user_module.path), "mode": 0, "prompt_line": 8}
    command, got = run_command({"ID": "GetLocalCompletion", "frame_name": "worker", **base})
    assert got["local_value"].tail_text == "=42" and "GLOBAL_VALUE" in got
    assert command.log_payload()["frame_name"] == sanitizer.sanitize_dotted_name("worker")
    assert "local_value" not in run_command({"ID": "GetLocalCompletion", **base})[1]
    assert "local_value" not in run_command({"ID": "GetLocalCompletion", "frame_name": "worker",
                                             "thread_id": "pid_none", **base})[1]

    frame = sys._current_frames()[user_module.thread.ident]
    while frame.f_code.co_name != "worker":
        frame = frame.f_back
    got = run_command({"ID": "GetFrameCompletion", "frame_id": id(frame), **base})[1]
    assert got["local_value"].tail_text == "=42"
    assert "local_value" not in run_command({"ID": "GetFrameCompletion", "frame_id": 1, **base})[1]
    with pytest.raises(KeyError):
        run_command({"ID": "GetFrameCompletion", "frame_id": id(frame), "mode": 0})


# ---------------------------------------------------------------------------------------------
# Imports

def import_names(data):
    cls = commands.GetImportCompletionCommand if data["ID"] == "GetImportCompletion" \
        else commands.GetFromImportCompletionCommand
    return {i.name: i for i in cls(core=None, ide=None, data=data).execute().suggestions}


def test_import_completion_never_imports(tmp_path, monkeypatch):
    pkg = tmp_path / "untouched_pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("raise SystemExit('imported!')\n")
    (pkg / "inner.py").write_text("")
    (tmp_path / "_private_mod.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    top = import_names({"ID": "GetImportCompletion", "parent": None})
    assert top["untouched_pkg"].py_type == "package" and top["sys"].py_type == "module"
    assert "builtins" in top and "os.path" not in top and "_private_mod" not in top
    assert "_private_mod" in import_names({"ID": "GetImportCompletion", "prompt": "_"})
    assert import_names({"ID": "GetImportCompletion", "parent": "untouched_pkg"}) == {}
    assert "untouched_pkg" not in sys.modules
    import json.decoder  # noqa: F401
    subs = import_names({"ID": "GetImportCompletion", "parent": "json"})
    assert subs["decoder"].py_type == "json"
    assert import_names({"ID": "GetImportCompletion", "parent": "os"}) == {}


def test_from_import_completion():
    mod = types.ModuleType("exports_one")
    mod.__all__ = ["shown", "listed_missing"]
    mod.shown, mod.other = 1, 2
    plain = types.ModuleType("exports_all")
    plain.a, plain.__qz_x = 1, 2
    plain.json = json
    sys.modules.update(exports_one=mod, exports_all=plain)
    try:
        assert set(import_names({"ID": "GetFromImportCompletion", "from_module": "exports_one"})) == {"shown"}
        got = import_names({"ID": "GetFromImportCompletion", "from_module": "exports_all", "prompt": "__"})
        assert {"a", "json"} <= set(got) and not any(n.startswith("__qz_") for n in got)
        assert import_names({"ID": "GetFromImportCompletion", "from_module": "not_loaded_anywhere"}) == {}
    finally:
        del sys.modules["exports_one"], sys.modules["exports_all"]
    with pytest.raises(KeyError):
        commands.GetFromImportCompletionCommand(core=None, ide=None, data={"ID": "GetFromImportCompletion"})


# ---------------------------------------------------------------------------------------------
# End to end

def test_completion_of_a_running_program(project):
    plugin = FakePlugin()
    try:
        project.write("app.py", """\
            import threading, time, json
            TABLE = {"alpha": 1}
            __qz_hidden = 1

            class Shape:
                def area(self):
                    return 0

            shape = Shape()

            def worker(started, stop):
                local_value = 42
                started.set()
                while not stop.is_set():
                    time.sleep(0.01)

            started, stop = threading.Event(), threading.Event()
            threading.Thread(target=worker, args=(started, stop)).start()
            started.wait(10)
            print("ready", flush=True)
            time.sleep(30)
            stop.set()
            """)
        prog = project.start("run", "app.py", env=plugin.env)
        prog.wait_for("ready")
        plugin.wait_for_id("Handshake")
        path = str(project.folder / "app.py")
        requests = [
            {"ID": "GetGlobalCompletion", "file": path, "mode": 0, "prompt": "__"},
            {"ID": "GetGlobalCompletion", "file": path, "mode": 0, "parent": "shape"},
            {"ID": "GetGlobalCompletion", "file": path, "mode": 1, "parent": "TABLE", "prompt": '"'},
            {"ID": "GetLocalCompletion", "file": path, "mode": 0, "frame_name": "worker", "prompt_line": 14},
            {"ID": "GetFromImportCompletion", "from_module": "json"},
            {"ID": "GetImportCompletion"},
        ]
        plugin.send_raw(b"".join(json.dumps(r).encode() + b"\n" for r in requests))
        # Other messages (the watched paths, say) may come between the answers.
        asked = {r["ID"] for r in requests}
        plugin.wait_for(lambda ms: sum(m["ID"] in asked for m in ms) >= len(requests), what="the answers")
        answers = {}
        for m in plugin.messages:
            if m["ID"] in asked:
                answers.setdefault(m["ID"], []).append({s["name"]: s for s in m["suggestions"]})
        assert all(list(s) == ["name", "py_type", "type_text", "tail_text"]
                   for ms in answers.values() for a in ms for s in a.values())
        # The three global answers come in any order (each command runs on a thread of its own);
        # the globals are the longest, the shape's members and the table's keys have one each.
        globals_, *short = sorted(answers["GetGlobalCompletion"], key=len, reverse=True)
        keys = next((a for a in short if '"alpha"' in a), {})
        (members,) = [a for a in short if a is not keys]
        assert "TABLE" in globals_ and "print" in globals_ and not any(n.startswith("__qz_") for n in globals_)
        assert members["area"]["type_text"] == "method Shape"
        assert set(keys) == {'"alpha"'}
        assert answers["GetLocalCompletion"][0]["local_value"]["tail_text"] == "=42"
        assert "loads" in answers["GetFromImportCompletion"][0]
        assert {"json", "threading"} <= set(answers["GetImportCompletion"][0])
    finally:
        plugin.close()


def test_dunders_hidden_when_switched_off(monkeypatch):
    from tessaly.vexil import settings as settings_module
    real = settings_module.get_settings

    def no_dunders():
        s = real()
        s.completion.dunder_names = False
        if hasattr(s.completion, "include_dunders"):
            s.completion.include_dunders = False
        return s

    monkeypatch.setattr(settings_module, "get_settings", no_dunders)
    assert [i.name for i in fixed("__", NAMES).suggest()] == ["X1", "abc", "x", "zz", "_x", "__x"]


def test_import_completion_walks_a_copy_of_the_module_table():
    class Growing(types.ModuleType):
        """A module whose name, when read, loads another module (as a lazy module might)."""

        @property
        def __name__(self):
            sys.modules.setdefault("grown_while_listed", types.ModuleType("grown_while_listed"))
            return "growing_module"

    sys.modules["growing_module"] = Growing("growing_module")
    try:
        got = import_names({"ID": "GetImportCompletion"})
        assert "growing_module" in got
    finally:
        sys.modules.pop("growing_module", None)
        sys.modules.pop("grown_while_listed", None)
