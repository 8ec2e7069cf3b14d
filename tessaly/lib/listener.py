"""The Core's outside listener: the product's support layer hears of reloads, reload errors,
changed files that are not Python modules and of every module the program imports.

The engine only calls these methods; this layer keeps nothing it does not need. It counts
what it is told, so that a program (or a test) can see that the engine tells it.
"""
import contextlib

__all__ = ["CoreListener"]


class CoreListener:
    """Constructed by the Core with itself as the one argument."""

    def __init__(self, core):
        self.core = core
        # Memento makers asked for each instrumented frame (none by default).
        self.memento_makers = []
        self.reloads_begun = 0
        self.reloads_ended = 0
        self.errors = 0
        self.other_files = 0

    def before_reload(self, path) -> None:
        self.reloads_begun += 1

    def after_reload(self, path) -> None:
        self.reloads_ended += 1

    def on_error(self, exception) -> None:
        self.errors += 1

    def on_other_file(self, path) -> None:
        self.other_files += 1

    def check_import(self, module) -> None:
        """Told of every module an import statement gives, after the import succeeded."""

    def update_context(self):
        """The scope the reload transaction enters around each module update."""
        return contextlib.nullcontext()
