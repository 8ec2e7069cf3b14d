"""Environment settings of the engine.

`env` is filled once, when this module is imported, from environment variables (the table in
docs/environment.md); a variable that is missing, or whose text cannot be read as the setting's
type, leaves the setting at its default. The engine reads `env` at the moment it needs a value,
and a few places change it (a child process turns off the logo and the action lines).
`save_to_os_environ` writes the settings back into `os.environ`, so that the processes started
from here inherit them; it also marks those processes as one level deeper (`sub_process`).
"""
import os

__all__ = ["EnvSettings", "IdeSettings", "ProfilingSettings", "FastDebugSettings", "env", "save_to_os_environ"]

_TRUE_TEXTS = frozenset({"1", "true", "yes", "on"})
_FALSE_TEXTS = frozenset({"0", "false", "no", "off", ""})


class _Setting:
    """One setting: its attribute, the variable it is read from, its default and its kind."""

    __slots__ = ("name", "variable", "default", "kind")

    def __init__(self, name, variable, default, kind):
        self.name, self.variable, self.default, self.kind = name, variable, default, kind


class _Group:
    """A nested group of settings: its attribute and its record class."""

    __slots__ = ("name", "record")

    def __init__(self, name, record):
        self.name, self.record = name, record


class _Record:
    """A settings record whose fields come from the class's table: keyword arguments or the
    defaults, a new record for each group; compared and shown by its fields. (A plain class:
    records of this kind are made while the engine imports, where generating the methods of
    data classes would cost more than the whole record.)"""

    _table: tuple = ()

    def __init__(self, **values):
        for f in self._table:
            if f.name in values:
                value = values.pop(f.name)
            else:
                value = f.record() if isinstance(f, _Group) else f.default
            setattr(self, f.name, value)
        if values:
            raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument {next(iter(values))!r}")

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return all(getattr(self, f.name) == getattr(other, f.name) for f in self._table)

    __hash__ = None

    def __repr__(self):
        fields = ", ".join(f"{f.name}={getattr(self, f.name)!r}" for f in self._table)
        return f"{type(self).__qualname__}({fields})"


def _record(name, doc, table):
    return type(name, (_Record,), {"__doc__": doc, "__module__": __name__, "_table": tuple(table)})


def _parse(text: str, kind: type, default: object) -> object:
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


def _format(value: object) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def _fill(record, environ):
    for f in record._table:
        if isinstance(f, _Group):
            _fill(getattr(record, f.name), environ)
            continue
        text = environ.get(f.variable)
        if text is not None:
            setattr(record, f.name, _parse(text, f.kind, f.default))
    return record


def _settings(record):
    """(variable, field name, owning record) of every setting, nested records included."""
    for f in record._table:
        if isinstance(f, _Group):
            yield from _settings(getattr(record, f.name))
        else:
            yield f.variable, f.name, record


IdeSettings = _record("IdeSettings", "What the IDE plug-in tells the engine when it starts the program.", [
    _Setting("type", "QZ_IDE_TYPE", "", str),
    _Setting("server_port", "QZ_IDE_SERVERPORT", None, int),
    _Setting("plugin_version", "QZ_IDE_PLUGINVERSION", "", str),
    _Setting("name", "QZ_IDE_NAME", "", str),
    _Setting("version", "QZ_IDE_VERSION", "", str),
])

ProfilingSettings = _record("ProfilingSettings", "Line profiling switches.", [
    _Setting("enabled", "QZ_PROFILING_ENABLED", False, bool),
    _Setting("partials", "QZ_PROFILING_PARTIALS", False, bool),
])

FastDebugSettings = _record("FastDebugSettings", "Fast-debug switches.", [
    _Setting("whole_project", "QZ_FASTDEBUG_WHOLEPROJECT", False, bool),
])


class EnvSettings(_Record):
    """The engine's run-time switches from the environment."""

    _table = (
        # Watching
        _Setting("watch_cwd", "QZ_WATCHCWD", True, bool),
        _Setting("tessalypath", "TESSALYPATH", "", str),
        _Setting("tessalyignore", "TESSALYIGNORE", "", str),
        _Setting("extra_watched_files", "QZ_EXTRAWATCHEDFILES", "", str),
        _Setting("watch_files_with_breakpoints", "QZ_WATCHFILESWITHBREAKPOINTS", True, bool),
        _Setting("merge_events_period", "QZ_MERGEEVENTSPERIOD", 0.1, float),
        _Setting("events_grace_period", "QZ_EVENTSGRACEPERIOD", 0.5, float),
        _Setting("active_files", "QZ_ACTIVEFILES", "", str),
        # Output
        _Setting("print_logo", "QZ_PRINTLOGO", True, bool),
        _Setting("verbose", "QZ_VERBOSE", True, bool),
        _Setting("debug", "QZ_DEBUG", False, bool),
        # Engine
        _Setting("cache", "QZ_CACHE", True, bool),
        _Setting("quick_config", "QZ_QUICKCONFIG", "", str),
        _Setting("sub_process", "QZ_SUBPROCESS", 0, int),
        _Setting("parent_run_id", "QZ_PARENTRUNID", None, str),
        _Setting("remote", "QZ_REMOTE", False, bool),
        _Setting("docker", "QZ_DOCKER", False, bool),
        _Setting("docker_host", "QZ_DOCKERHOST", "host.docker.internal", str),
        # Service and user
        _Setting("user_id", "QZ_USERID", "", str),
        _Setting("account_service_url", "QZ_ACCOUNTSERVICEURL", "https://usage-events.invalid/api", str),
        # Groups
        _Group("ide", IdeSettings),
        _Group("profiling", ProfilingSettings),
        _Group("fast_debug", FastDebugSettings),
    )

    @classmethod
    def from_environ(cls, environ) -> "EnvSettings":
        """Settings read from `environ`; anything missing or unreadable keeps its default."""
        return _fill(cls(), environ)

    @staticmethod
    def variables() -> list:
        """The names of every environment variable the settings are read from."""
        return [variable for variable, _, _ in _settings(EnvSettings())]

    def get_env_vars(self, environ=None) -> dict:
        """The settings' variables that are set in the environment, with their texts."""
        source = os.environ if environ is None else environ
        return {name: source[name] for name in self.variables() if name in source}

    def save_to_os_environ(self, environ=None) -> None:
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
