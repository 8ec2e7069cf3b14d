"""The kinds' tests on top of the live-program fixture (`live_reload.program`): a module written to
a temporary folder, loaded as the fast loader loads it, edited on disk and reloaded through the
reload transaction. `reload_kit.save` raises ReloadFailed when the save was rolled back.
"""
from __future__ import annotations

import itertools

import pytest

from live_reload import program  # noqa: F401  (the fixture this one builds on)

_names = itertools.count()


class ReloadFailed(Exception):
    """The save could not be applied; every action that ran was rolled back."""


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


class ReloadKit:
    def __init__(self, prog):
        self.program = prog
        self.core = prog.core
        self.executed: list = []

    def load(self, text: str, name: str | None = None):
        return self.program.load(name or f"kinds_case_{next(_names)}", text)

    def add_module(self, name: str, text: str):
        return self.program.load(name, text)

    def module_symbol(self, module):
        symbols = self.core.source_registry.get_modules(self.program.path(module.__name__))
        return next(iter(symbols.values())) if isinstance(symbols, dict) else next(iter(symbols))

    def source_model(self, module):
        return self.module_symbol(module).symbol

    def save(self, module, text: str):
        """Writes the new text and reloads the module; raises ReloadFailed after a rollback."""
        from tessaly.vexil.errors import UserCodeError

        try:
            self.executed = self.program.save(module.__name__, text)
        except (Exception, UserCodeError) as e:
            raise ReloadFailed(e) from e
        return self.executed


@pytest.fixture
def reload_kit(program):  # noqa: F811
    return ReloadKit(program)
