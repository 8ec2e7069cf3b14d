"""Children of the multiprocessing "spawn" start method run under an engine of their own.

The engine's process replaces the standard command line of a spawned child by
`<python> -m tessaly spawn_process <tracker fd> <pipe handle> <main script>`: the child makes
its own Core, runs the main script once as `__mp_main__` through the fast loader (so it reloads
like the parent) and hands over to the standard bootstrap. The main script's path is the one
the standard preparation data gives the child (absolute, normalised), so that the bootstrap
finds `__main__` already loaded from it and does not run it a second time. The settings are
saved into the environment first, so that the child reads itself one level deeper.

A main module run with -m, a frozen interpreter, and the fork and forkserver methods keep the
standard command line (the forkserver starts its own server process without it).
"""
import multiprocessing.spawn as _spawn
import multiprocessing.util as _util
import os
import sys

__all__ = ["install"]

_standard = _spawn.get_command_line


def _main_path():
    main = sys.modules.get("__main__")
    if main is None or getattr(main, "__spec__", None) is not None:
        return None
    path = getattr(main, "__file__", None)
    return os.path.normpath(os.path.abspath(path)) if path else None


def engine_command_line(**kwds):
    main_path = _main_path()
    if getattr(sys, "frozen", False) or main_path is None or set(kwds) != {"tracker_fd", "pipe_handle"}:
        return _standard(**kwds)
    from tessaly.lib.environ import save_to_os_environ
    save_to_os_environ()
    return ([_spawn.get_executable(), *_util._args_from_interpreter_flags(), "-m", "tessaly", "spawn_process",
             str(kwds["tracker_fd"]), str(kwds["pipe_handle"]), main_path])


def install():
    """Puts the engine's command line in place (once; POSIX only)."""
    if sys.platform != "win32" and _spawn.get_command_line is _standard:
        _spawn.get_command_line = engine_command_line
