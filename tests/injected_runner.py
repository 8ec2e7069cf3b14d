"""Runs a script the way the loader runs it while frame contexts are on (the loader's transformers,
then the frame injector's compile), with small doubles of the frame guard's entry points on
`__qz__`: `python injected_runner.py RECORD app.py args...`.

The doubles hold nothing and answer as a guard that never holds a frame; they write what the
injected code asked of them into RECORD (JSON), and they judge every exception as the guard does,
by calling the registered handlers' callables, so that a registration that cannot be evaluated
shows. The script's own uncaught exception is reported as the interpreter reports it."""
import ast
import atexit
import builtins
import json
import sys
from pathlib import Path
from types import SimpleNamespace

import tessaly.vexil.injected_names as injected
from tessaly.vexil.frames import yield_count
from tessaly.fast import frame_injector, transformers

record = {"contexts": [], "async_contexts": [], "exceptions": [], "module_starts": [], "handled": [],
          "marks": []}
record_path = sys.argv[1]
atexit.register(lambda: Path(record_path).write_text(json.dumps(record)))
holder = injected.injected_holder
stack = []  # the open try scopes' entries (one thread is enough here)


class Context:
    def __init__(self, path, first, last, name, local_values=None):
        if local_values is None:  # the guard's entry reads them from the instrumented frame
            local_values = sys._getframe(1).f_locals
        record["contexts"].append([name, first, last, sorted(local_values)])

    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


class AsyncContext:
    def __init__(self, path, first, last, name, local_values=None):
        record["async_contexts"].append([name, first, last])

    async def __aenter__(self):
        return None

    async def __aexit__(self, *exc):
        return False


class Scope:
    def __init__(self, *entries):
        self.entries = entries

    def __enter__(self):
        stack.append(self.entries)

    def __exit__(self, *exc):
        stack.pop()


def is_handled(exc):
    for entries in stack:
        for entry in entries:
            types = entry if isinstance(entry, (type, tuple)) else entry()
            if isinstance(exc, types):
                return True
    return False


def on_exception(first, last, name, exc, tb):
    assert tb is exc.__traceback__ and sys.exc_info()[1] is exc
    record["exceptions"].append([name, type(exc).__name__])
    record["handled"].append(is_handled(exc))
    return False


def should_execute(region):
    # No frame here is ever restarted: every marked statement runs, each time it is reached.
    record["marks"].append(region)
    return True


for name, value in [("__frame_context__", Context), ("__frame_context_async__", AsyncContext),
                    ("__qz_on_exception__", on_exception), ("__qz__is_exception_accepted__", lambda exc: True),
                    ("__qz_on_module_frame_start__", lambda *a: record["module_starts"].append(list(a))),
                    ("__qz__track_exceptions__", Scope), ("__qz_sleep__", lambda: None), ("__qz_sys__", sys),
                    ("__qz__should_execute_no_reload__", should_execute),
                    ("__qz__get_root_assign_target__", lambda name: None),
                    # A generator's count of the items it handed out is the engine's own.
                    ("__qz_yield_passed__", yield_count.passed), ("__qz_yield_through__", yield_count.through),
                    ("__qz_yielded__", yield_count.yielded), ("__qz_skip_yields__", yield_count.skip)]:
    holder.install(name, value)

script = Path(sys.argv[2]).resolve()
no_reload_lines = {int(n) for n in filter(None, (sys.argv[3] if len(sys.argv) > 3 else "").split(","))}
tree = ast.parse(script.read_text(), str(script))
for transformer in ("InstanceTrackingInjector", "HandledExceptionWrapper"):
    tree = getattr(transformers, transformer)().visit(tree)
model = SimpleNamespace(path=script, is_no_reload_at=lambda node: node.lineno in no_reload_lines,
                        option_groups=SimpleNamespace(groups=dict.fromkeys(no_reload_lines)))
code = frame_injector.FrameInjector(model).compile(tree)
record["reloadable"] = "__qz_mode__" in code.co_consts
main = type(sys)("__main__")
main.__file__ = str(script)
main.__builtins__ = builtins
sys.modules["__main__"] = main
sys.argv = [str(script)]
sys.path[0] = str(script.parent)
try:
    exec(code, main.__dict__)
except SystemExit:
    raise
except BaseException as exc:
    exc.__traceback__ = exc.__traceback__.tb_next  # not this runner's frame
    sys.excepthook(type(exc), exc, exc.__traceback__)
    sys.exit(1)
