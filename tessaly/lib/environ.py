"""Environment settings of the engine.

`env` is filled once, when this module is imported, from environment variables (the table in
docs/environment.md); a variable that is missing, or whose text cannot be read as the setting's
type, leaves the setting at its default. The engine reads `env` at the moment it needs a value,
and a few places change it (a child process turns off the logo and the action lines).
`save_to_os_environ` writes the settings back into `os.environ`, so that the processes started
from here inherit them; it also marks those processes as one level deeper (`sub_process`).
"""
from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from typing import Any, MutableMapping, Mapping, Optional

__all__ = ["EnvSettings", "IdeSettings", "ProfilingSettings", "FastDebugSettings", "env", "save_to_os_environ"]

_TRUE_TEXTS = frozenset({"1", "true", "yes", "on"})
_FALSE_TEXTS = frozenset({"0", "false", "no", "off", ""})


def _setting(variable: str, default: Any, kind: type) -> Any:
    return field(default=default, metadata={"variable": variable, "kind": kind})


def _parse(text: str, kind: type, default: Any) -> Any:
    """The value of one variable's text, or the default when the text is not of the kind."""
    stripped = text.strip()
    if kind is bool:
        low = stripped.lower()
        if low in _TRUE_TEXTS:
            return True
        if low in _FALSE_TEXTS:
            return False
        return default
    if kind is int:
        try:
            return int(stripped)
        except ValueError:
            return default
    if kind is float:
        try:
            value = float(stripped)
        except ValueError:
            return default
        # Periods are waits: a negative or non-finite one would break the sleeper.
        return value if 0.0 <= value < float("inf") else default
    return text


def _format(value: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def _fill(record: Any, environ: Mapping[str, str]) -> Any:
    for f in dataclasses.fields(record):
        if "variable" not in f.metadata:
            _fill(getattr(record, f.name), environ)
            continue
        text = environ.get(f.metadata["variable"])
        if text is not None:
            setattr(record, f.name, _parse(text, f.metadata["kind"], f.default))
    return record


def _settings(record: Any):
    """(variable, field name, owning record) of every setting, nested records included."""
    for f in dataclasses.fields(record):
        if "variable" in f.metadata:
            yield f.metadata["variable"], f.name, record
        else:
            yield from _settings(getattr(record, f.name))


@dataclass
class IdeSettings:
    """What the IDE plug-in tells the engine when it starts the program."""

    type: str = _setting("QZ_IDE_TYPE", "", str)
    server_port: Optional[int] = _setting("QZ_IDE_SERVERPORT", None, int)
    plugin_version: str = _setting("QZ_IDE_PLUGINVERSION", "", str)
    name: str = _setting("QZ_IDE_NAME", "", str)
    version: str = _setting("QZ_IDE_VERSION", "", str)


@dataclass
class ProfilingSettings:
    enabled: bool = _setting("QZ_PROFILING_ENABLED", False, bool)
    partials: bool = _setting("QZ_PROFILING_PARTIALS", False, bool)


@dataclass
class FastDebugSettings:
    whole_project: bool = _setting("QZ_FASTDEBUG_WHOLEPROJECT", False, bool)


@dataclass
class EnvSettings:
    """The engine's run-time switches from the environment."""

    # Watching
    watch_cwd: bool = _setting("QZ_WATCHCWD", True, bool)
    tessalypath: str = _setting("TESSALYPATH", "", str)
    tessalyignore: str = _setting("TESSALYIGNORE", "", str)
    extra_watched_files: str = _setting("QZ_EXTRAWATCHEDFILES", "", str)
    watch_files_with_breakpoints: bool = _setting("QZ_WATCHFILESWITHBREAKPOINTS", True, bool)
    merge_events_period: float = _setting("QZ_MERGEEVENTSPERIOD", 0.1, float)
    events_grace_period: float = _setting("QZ_EVENTSGRACEPERIOD", 0.5, float)
    active_files: str = _setting("QZ_ACTIVEFILES", "", str)
    # Output
    print_logo: bool = _setting("QZ_PRINTLOGO", True, bool)
    verbose: bool = _setting("QZ_VERBOSE", True, bool)
    debug: bool = _setting("QZ_DEBUG", False, bool)
    # Engine
    cache: bool = _setting("QZ_CACHE", True, bool)
    quick_config: str = _setting("QZ_QUICKCONFIG", "", str)
    sub_process: int = _setting("QZ_SUBPROCESS", 0, int)
    parent_run_id: Optional[str] = _setting("QZ_PARENTRUNID", None, str)
    remote: bool = _setting("QZ_REMOTE", False, bool)
    docker: bool = _setting("QZ_DOCKER", False, bool)
    docker_host: str = _setting("QZ_DOCKERHOST", "host.docker.internal", str)
    # Service and user
    user_id: str = _setting("QZ_USERID", "", str)
    account_service_url: str = _setting("QZ_ACCOUNTSERVICEURL", "https://account.tessaly.dev/api", str)
    # Groups
    ide: IdeSettings = field(default_factory=IdeSettings)
    profiling: ProfilingSettings = field(default_factory=ProfilingSettings)
    fast_debug: FastDebugSettings = field(default_factory=FastDebugSettings)

    @classmethod
    def from_environ(cls, environ: Mapping[str, str]) -> "EnvSettings":
        """Settings read from `environ`; anything missing or unreadable keeps its default."""
        return _fill(cls(), environ)

    @staticmethod
    def variables() -> list:
        """The names of every environment variable the settings are read from."""
        return [variable for variable, _, _ in _settings(EnvSettings())]

    def get_env_vars(self, environ: Optional[Mapping[str, str]] = None) -> dict:
        """The settings' variables that are set in the environment, with their texts."""
        source = os.environ if environ is None else environ
        return {name: source[name] for name in self.variables() if name in source}

    def save_to_os_environ(self, environ: Optional[MutableMapping[str, str]] = None) -> None:
        """Writes every setting into the environment for the processes started from here.

        A setting that is none removes its variable (the child then takes the default).
        `sub_process` is written one level deeper than this process's own, so that a child
        knows it is one.
        """
        target = os.environ if environ is None else environ
        for variable, name, record in _settings(self):
            value = getattr(record, name)
            if record is self and name == "sub_process":
                value = int(value) + 1
            if value is None:
                target.pop(variable, None)
            else:
                target[variable] = _format(value)


env = EnvSettings.from_environ(os.environ)


def save_to_os_environ() -> None:
    """Writes the shared `env` into `os.environ`."""
    env.save_to_os_environ()
