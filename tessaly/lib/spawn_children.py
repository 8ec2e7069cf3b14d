"""Children of the multiprocessing "spawn" start method run under an engine of their own.

The engine's process replaces the standard command line of a spawned child by
`<python> -m tessaly spawn_process <tracker fd> <pipe handle> <main script>`: the child makes
its own Core, runs the main script once as `__mp_main__` through the fast loader (so it reloads
like the parent) and hands over to the standard bootstrap. The main script's path is the one
the standard preparation data gives the child (absolute, normalised), so that the bootstrap
finds `__main__` already loaded from it and does not run it a second time. The settings are
saved into the environment first, so that the child reads itself one level deeper.

A main module run with -m is named to the child instead (`spawn_process <fd> <pipe> -m <name>
<file>`), as the standard preparation data names it: the child finds it as the interpreter's
module runner does and runs it once as `__mp_main__`. A frozen interpreter, and the fork and forkserver methods,
keep the standard command line (the forkserver starts its own server process without it).

A program that never uses multiprocessing never loads it: the command line is put in place when
`multiprocessing.spawn` is first imported.
"""
import os
import sys

# The import system's own search (loaded with the interpreter, unlike importlib.util): the finder
# runs under the import system's global lock, where an import of importlib.util would wait for
# good on a thread importing importlib afresh, which waits for that lock in turn.
from _frozen_importlib import _find_spec

__all__ = ["install"]

_SPAWN = "multiprocessing.spawn"
_standard = None  # the standard get_command_line, once multiprocessing.spawn is loaded


def _main_words():
    """How the child is told of the parent's main module, as the standard preparation data tells
    it: `-m` and the name of a main module that has a spec, else the script's path; None
    when there is neither."""
    main = sys.modules.get("__main__")
    if main is None:
        return None
    name = getattr(getattr(main, "__spec__", None), "name", None)
    path = getattr(main, "__file__", None)
    path = os.path.normpath(os.path.abspath(path)) if path else None
    if name is not None:
        # The module's file goes with its name: the child finds the module before the standard
        # bootstrap gives it the parent's sys.path, from the folder that holds its top package.
        return ["-m", name, *([path] if path else [])]
    return [path] if path else None


def engine_command_line(**kwds):
    from multiprocessing import spawn, util
    main = _main_words()
    if getattr(sys, "frozen", False) or main is None or set(kwds) != {"tracker_fd", "pipe_handle"}:
        return _standard(**kwds)
    from tessaly.lib.environ import save_to_os_environ
    save_to_os_environ()
    return ([spawn.get_executable(), *util._args_from_interpreter_flags(), "-m", "tessaly", "spawn_process",
             str(kwds["tracker_fd"]), str(kwds["pipe_handle"]), *main])


def _patch(spawn):
    global _standard
    if spawn.get_command_line is not engine_command_line:
        _standard = spawn.get_command_line
        spawn.get_command_line = engine_command_line


def find_spawn_spec(name, path=None, target=None):
    """Finds nothing itself: when multiprocessing.spawn is asked for, it lets the import system
    find the module and patches it right after its body has run."""
    if name != _SPAWN:
        return None
    sys.meta_path.remove(_SpawnFinder)
    spec = _find_spec(name, path, target)
    if spec is not None and spec.loader is not None:
        run_body = spec.loader.exec_module

        def exec_module(module):
            run_body(module)
            _patch(module)

        spec.loader.exec_module = exec_module
    return spec


class _SpawnFinder:
    """The finder on sys.meta_path; its find_spec is `find_spawn_spec`, or the front that install
    is given for it."""

    find_spec = staticmethod(find_spawn_spec)


def install(front=None):
    """Puts the engine's command line in place (POSIX only; once). `front`, when given, is what
    the import system calls in place of find_spawn_spec: a callable with its arguments that
    calls it for multiprocessing.spawn and answers None for any other name."""
    if sys.platform == "win32":
        return
    if front is not None:
        _SpawnFinder.find_spec = staticmethod(front)
    if _SPAWN in sys.modules:
        _patch(sys.modules[_SPAWN])
    elif _SpawnFinder not in sys.meta_path:
        sys.meta_path.insert(0, _SpawnFinder)
