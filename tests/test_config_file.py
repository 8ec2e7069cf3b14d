"""The project's configuration file as a demanding user's machine has it: one someone else could
have written is not run (a line says why), and a malformed one is reported naming the file, the
field and what it should be, while the program runs on with the defaults for what was wrong."""
from __future__ import annotations

import json
import os
import textwrap

import pytest

# The program tells what configuration the engine took.
REPORT = """\
import builtins, json
core = builtins.__qz__.__qz_core__
c = core.options.config
print(json.dumps({"class": type(c).__name__, "watched_paths": [str(p) for p in c.watched_paths],
                  "ignored_paths": [str(p) for p in c.ignored_paths],
                  "watched_extensions": list(c.watched_extensions), "verbose": c.verbose}))
"""

HEADER = "from tessaly.vexil.core.config import BaseConfig\n"

DEFAULTS = {"class": "BaseConfig", "watched_paths": [], "ignored_paths": [], "watched_extensions": [],
            "verbose": None}


def run_report(project, program="app.py", env=None):
    res = project.run("run", program, env=env)
    assert res.returncode == 0, res.stderr
    assert "internal error" not in res.stderr
    return json.loads(res.stdout.splitlines()[-1]), res.stderr


# Malformed configurations: the class body, what the error line names, and what the program
# then runs with (the defaults for what was wrong, the rest as written).
MALFORMED = {
    "paths a number": ("class Config(BaseConfig):\n    watched_paths = 5\n    watched_extensions = ['txt']\n",
                       ["Config.watched_paths should be a list of paths, not int (5)"],
                       {"class": "Config", "watched_extensions": ["txt"]}),
    "paths one text": ("class Config(BaseConfig):\n    ignored_paths = 'build'\n",
                       ["Config.ignored_paths should be a list of paths, not str ('build')"],
                       {"class": "Config"}),
    "an extension not a text": ("class Config(BaseConfig):\n    watched_extensions = ['txt', 3]\n",
                                ["Config.watched_extensions should be a list of texts"], {"class": "Config"}),
    "verbose a text": ("class Config(BaseConfig):\n    verbose = 'yes'\n    ignored_paths = ['build']\n",
                       ["Config.verbose should be True, False or None, not str ('yes')"],
                       {"class": "Config", "ignored_paths": ["build"]}),
    "a hook not callable": ("class Config(BaseConfig):\n    before_reload = None\n    verbose = True\n",
                            ["Config.before_reload should be a method, not NoneType"],
                            {"class": "Config", "verbose": True}),
    "two fields wrong": ("class Config(BaseConfig):\n    watched_paths = 5\n    verbose = 1\n",
                         ["Config.watched_paths should be", "Config.verbose should be"], {"class": "Config"}),
    "no BaseConfig": ("class Config:\n    watched_extensions = ['txt']\n",
                      ["Config should be a class derived from BaseConfig"], {}),
    "not a class": ("Config = 5\n", ["Config should be a class derived from BaseConfig, not int (5)"], {}),
}


@pytest.mark.parametrize("form", list(MALFORMED))
def test_a_malformed_configuration_is_reported_and_its_defaults_used(project, form):
    body, lines, runs_with = MALFORMED[form]
    project.write("tessaly_config.py", HEADER + body)
    project.write("app.py", REPORT)
    got, stderr = run_report(project)
    assert got == {**DEFAULTS, **runs_with}
    for line in lines:
        assert f"tessaly_config.py: {line}" in stderr.replace(
            " (from tessaly.vexil.core.config import BaseConfig)", ""), stderr
    assert "Traceback" not in stderr


def test_a_malformed_configuration_reloads_as_the_defaults_do(project):
    project.write("tessaly_config.py", HEADER + "class Config(BaseConfig):\n    watched_paths = 5\n")
    project.write("lib.py", "def value():\n    return 1\n")
    project.write("app.py", "import time, lib\nwhile True:\n    print('value', lib.value(), flush=True)\n"
                            "    time.sleep(0.1)\n")
    prog = project.start("run", "app.py")
    prog.wait_for("value 1")
    prog.edit("lib.py", "def value():\n    return 2\n")
    prog.wait_for("value 2")
    assert "Config.watched_paths should be a list of paths" in prog.stderr


# Configuration files the engine must not run: who owns it, its mode, and the reason told.
UNTRUSTED = {
    "another user's": (65534, 0o644, "it belongs to another user (uid 65534)"),
    "anyone may write": (None, 0o666, "any user can write to it"),
    "another user's, anyone may write": (65534, 0o666, "it belongs to another user"),
    "a named pipe": (None, None, "it is not a regular file"),
}


@pytest.mark.parametrize("form", list(UNTRUSTED))
def test_a_configuration_others_could_have_written_is_not_run(project, tmp_path, form):
    owner, mode, reason = UNTRUSTED[form]
    if owner is not None and os.geteuid() != 0:
        pytest.skip("handing a file to another user needs root")
    # A shared folder (as /tmp is) holds the file; the program itself lives elsewhere.
    os.chmod(project.folder, 0o1777)
    config = project.folder / "tessaly_config.py"
    marker = tmp_path / "config-ran"
    if mode is None:
        os.mkfifo(config)
    else:
        config.write_text(textwrap.dedent(f"""\
            import pathlib
            pathlib.Path({str(marker)!r}).write_text("ran")
            {HEADER}class Config(BaseConfig):
                verbose = True
            """))
        os.chmod(config, mode)
        if owner is not None:
            os.chown(config, owner, owner)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "prog.py").write_text(REPORT)
    got, stderr = run_report(project, str(elsewhere / "prog.py"))
    assert not marker.exists()
    assert got == DEFAULTS
    said = [line for line in stderr.splitlines() if "Not running the configuration file" in line]
    assert len(said) == 1 and str(config) in said[0] and reason in said[0], stderr


@pytest.mark.parametrize("owner", ["the user", "root"])
def test_a_configuration_of_the_user_or_root_is_run(project, owner):
    if owner == "root" and os.geteuid() == 0:
        # Running as root, the user is root: the other form is another user's file (refused above).
        owner = "the user"
    project.write("tessaly_config.py", HEADER + "class Config(BaseConfig):\n    verbose = True\n"
                                                "    watched_extensions = ['txt']\n")
    os.chmod(project.folder / "tessaly_config.py", 0o644)
    project.write("app.py", REPORT)
    got, stderr = run_report(project)
    assert got == {**DEFAULTS, "class": "Config", "verbose": True, "watched_extensions": ["txt"]}
    assert "Not running" not in stderr
