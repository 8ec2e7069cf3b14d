"""User modules in a temporary folder, loaded through the fast loader's modules with their runtime
symbols registered, edited on disk and reloaded through the real reload transaction.

`program` (a fixture) stands in for the running Core with the real registries, kind registry and
patcher; it records what reaches the IDE connection and what the Core prints. No file watcher:
`reload` calls the transaction the way the Core does for a saved file (and rolls back on failure).
"""
from __future__ import annotations

import contextlib
import sys
import textwrap
import types
from pathlib import Path

import pytest


class EventCapture:
    """An IDE connection that keeps every event handed to it."""

    def __init__(self):
        self.events = []

    def send_event(self, event):
        self.events.append(event)

    def ids(self):
        return [type(e).__name__ for e in self.events]


class CoreStandIn:
    """The parts of the Core that a reload reaches."""

    def __init__(self, root: Path):
        from tessaly.fast.module_registry import FastModuleRegistry
        from tessaly.vexil.symbols.module_symbol import ModuleRegistry
        from tessaly.vexil.symbols.symbol_kinds import SymbolKindRegistry
        from tessaly.vexil.core.patcher import Patcher

        self.root = str(root)
        # Analysis caches kept in memory; no debugger, so the tracing scope does nothing.
        self.fast_debug = types.SimpleNamespace(enabled=True, trace_scope=lambda on: contextlib.nullcontext())
        self.listener = None
        self.frame_contexts = None
        self.debugger = None
        self.options = types.SimpleNamespace(print_actions=True)
        self.printed: list[str] = []
        self.ide = EventCapture()
        self.module_registry = FastModuleRegistry(self)
        self.source_registry = ModuleRegistry(self)
        self.index = SymbolKindRegistry()
        self.patcher = Patcher(self)

    def print_action(self, action):
        if self.options.print_actions:
            self.printed.append(str(action))

    def reload_file(self, path):
        """What the Core does for a saved Python file: the transaction, rolled back on failure."""
        try:
            return self.patcher.reload_file(Path(path))
        except BaseException:
            self.patcher.rollback()
            raise


class LiveProgram:
    def __init__(self, folder: Path, core: CoreStandIn):
        self.folder = folder
        self.core = core
        self.names: list[str] = []

    def path(self, name: str) -> Path:
        return self.folder / (name.replace(".", "/") + ".py")

    def write(self, name: str, text: str) -> Path:
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path

    def load(self, name: str, text: str | None = None, file: str | None = None):
        """Imports the module the way the fast loader does: model, registration, execution.
        `file` runs another module's file under this name (a script run as "__main__")."""
        if text is not None:
            self.write(file or name, text)
        path = self.path(file or name)
        fast = self.core.module_registry.create_module(path, name)
        fast.process()
        fast.compile()
        module = types.ModuleType(name)
        module.__file__ = str(path)
        sys.modules[name] = module
        self.names.append(name)
        self.core.source_registry.register(code=fast.code, py_obj=module, symbol=fast.source_module)
        fast.execute(module)
        fast.analyse(save=False)
        return module

    def edit(self, name: str, text: str) -> Path:
        return self.write(name, text)

    def reload(self, name: str) -> list:
        return list(self.core.reload_file(self.path(name)))

    def save(self, name: str, text: str) -> list:
        self.edit(name, text)
        return self.reload(name)

    def model(self, name: str):
        return self.core.module_registry.get_module_symbol(self.path(name))

    def close(self):
        for name in self.names:
            sys.modules.pop(name, None)


def bench_program(folder: Path) -> LiveProgram:
    """For the benches: a program in `folder` on a CoreStandIn that prints nothing, installed as
    the engine's Core for the rest of the process, the folder importable."""
    from tessaly.vexil.injected_names import InjectedNames, injected_holder

    core = CoreStandIn(folder)
    core.options.print_actions = False
    injected_holder.install(InjectedNames.core, core)
    sys.path.insert(0, str(folder))
    return LiveProgram(folder, core)


@pytest.fixture
def program(tmp_path):
    from tessaly.vexil.injected_names import InjectedNames, injected_holder

    folder = tmp_path / "prog"
    folder.mkdir()
    before = getattr(injected_holder, InjectedNames.core, None)
    core = CoreStandIn(folder)
    injected_holder.install(InjectedNames.core, core)
    sys.path.insert(0, str(folder))
    prog = LiveProgram(folder, core)
    yield prog
    prog.close()
    sys.path.remove(str(folder))
    injected_holder.install(InjectedNames.core, before)
