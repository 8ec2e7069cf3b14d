"""A program's modules in a temporary folder, imported, edited on disk and reloaded in place.

`reload_kit` (a fixture) writes a module, imports it with its runtime symbol registered, and on
`save` writes the new text and reloads the module from its file: the changes between the two
source models become the kinds' actions, which run in order and are rolled back, last first,
when one fails.
"""
from __future__ import annotations

import ast
import importlib
import itertools
import sys
import types
from pathlib import Path

import pytest

from tessaly.fast.source_analysis.symbol_trace import SymbolKey, SymbolTrace
from tessaly.fast.source_analysis import symbol_collector as sc
from tessaly.fast.source_analysis.import_collector import ImportCollector
from tessaly.fast import module_registry as mr
from tessaly.vexil.source_analysis import source_symbols as ss
from tessaly.vexil.source_analysis import options as opts
from tessaly.vexil.source_analysis import changes as ch

_names = itertools.count()


class ReloadFailed(Exception):
    """The save could not be applied; every action that ran was rolled back."""


def source_model(path: Path, name: str, text: str):
    text = opts.preprocess_option_comments(text)
    tree = ast.parse(text, str(path))
    lines = text.splitlines(keepends=True)
    core = types.SimpleNamespace(fast_debug=types.SimpleNamespace(enabled=True), root=str(path.parent))
    registry = mr.FastModuleRegistry(core)
    module = ss.SourceModule(trace=SymbolTrace([SymbolKey(name)]), registry=registry, path=str(path),
                             key=SymbolKey(name), source_node=ss.ModuleNode(node=tree, lines=lines))
    visitor = opts.OptionGroupVisitor(lines)
    visitor.start(tree)
    module.option_groups = visitor.option_groups
    sc.SymbolCollector(module, registry).collect(tree)
    ImportCollector(module, registry).visit(tree)
    module.sort_children()
    return module


def runtime_symbol(module_symbol, record):
    """The runtime symbol of a source record: each container asked for its child in turn."""
    chain = []
    while record is not None and record.parent is not None:
        chain.append(record)
        record = record.parent
    symbol = module_symbol
    for rec in reversed(chain):
        symbol = symbol.get_child(rec)
        if symbol is None:
            return None
    return symbol


class StandInCore:
    """What the runtime symbols ask of the Core: the kind registry, the debugger's state and
    the printing of executed actions."""

    def __init__(self):
        from tessaly.vexil.symbols.symbol_kinds import SymbolKindRegistry

        self.index = SymbolKindRegistry()
        self.debugger = types.SimpleNamespace(enabled=False)
        self.printed: list[str] = []

    def print_action(self, action):
        self.printed.append(str(action))


class ReloadKit:
    def __init__(self, folder: Path):
        from tessaly.vexil.injected_names import InjectedNames, injected_holder

        self.folder = folder
        self.symbols: dict[str, object] = {}
        self.models: dict[str, object] = {}
        self.executed: list = []
        self._holder, self._key = injected_holder, InjectedNames.core
        self._previous_core = getattr(injected_holder, self._key, None)
        self.core = StandInCore()
        setattr(injected_holder, self._key, self.core)
        sys.path.insert(0, str(folder))

    def close(self):
        sys.path.remove(str(self.folder))
        for name in list(self.symbols) + list(self.others):
            sys.modules.pop(name, None)
        setattr(self._holder, self._key, self._previous_core)

    others: list = []

    def add_module(self, name: str, text: str):
        (self.folder / f"{name}.py").write_text(text)
        self.others = self.others + [name]
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    def load(self, text: str, name: str | None = None):
        from tessaly.vexil.symbols.module_symbol import ModuleSymbol

        name = name or f"kinds_case_{next(_names)}"
        path = self.folder / f"{name}.py"
        path.write_text(text)
        model = source_model(path, name, text)
        module = types.ModuleType(name)
        module.__file__ = str(path)
        sys.modules[name] = module
        code = compile(text, str(path), "exec")
        symbol = ModuleSymbol(py_obj=module, symbol=model, code=code)
        self._codes = getattr(self, "_codes", []) + [code]  # the symbol holds its code weakly
        exec(code, module.__dict__)
        symbol.code_lookup.codes(code)
        self.symbols[name] = symbol
        self.models[name] = model
        return module

    def actions_for(self, name: str, text: str):
        symbol = self.symbols[name]
        try:
            new = source_model(self.folder / f"{name}.py", name, text)
        except SyntaxError as e:
            raise ReloadFailed(e) from e
        actions = []
        for change in ch.ChangeCollector(self.models[name], new).collect():
            record = change.symbol
            owner = runtime_symbol(symbol, record)
            if owner is None:
                continue
            actions.extend(owner.make_actions(change))
        return new, actions

    def save(self, module, text: str):
        """Writes the new text and reloads the module; raises ReloadFailed after a rollback."""
        from tessaly.vexil.errors import CannotReloadError, UserCodeError

        name = module.__name__
        (self.folder / f"{name}.py").write_text(text)
        executed = []
        try:
            new, actions = self.actions_for(name, text)
            for action in sorted(actions, key=lambda a: a.order()):
                action.execute()
                executed.append(action)
        except (Exception, UserCodeError) as e:
            for action in reversed(executed):
                action.rollback()
            if isinstance(e, (CannotReloadError, UserCodeError, ReloadFailed)):
                raise ReloadFailed(e) from e
            raise
        self.models[name] = new
        self.symbols[name].symbol = new
        self.executed = executed
        return executed


@pytest.fixture
def reload_kit(tmp_path):
    kit = ReloadKit(tmp_path)
    yield kit
    kit.close()
