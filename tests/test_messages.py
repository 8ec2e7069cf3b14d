"""The catalogue of user messages: fixed texts, the IDE-chosen text and the formatting methods."""
from pathlib import Path, PureWindowsPath

import pytest

from conftest import run_python
from tessaly.vexil import constants
from tessaly.vexil.constants import messages

NO_FILES_IDE = ("No files are watched.\nEditing files will have no effect!\n"
                "Add watched paths in Tessaly -> Project Settings")
NO_FILES_TERMINAL = ("No files are watched.\nEditing files will have no effect!\nOnly files inside current working "
                     "directory or directories specified in TESSALYPATH environmental variable are watched.")


@pytest.mark.parametrize(
    "name,text",
    [
        ("no_files_watched_ide", NO_FILES_IDE),
        ("no_files_watched_terminal", NO_FILES_TERMINAL),
        ("fast_debug_needs_breakpoint", "Fast debug mode needs at least one breakpoint present to work"),
        ("drop_frame_unsupported", "Dropping frames is only supported for Python versions >= 3.10"),
        ("python_version_too_low", "Python version is too low"),
        ("frame_reload_exception", "An exception occurred during reloading current frame.\nFix your changes and "
                                   "save to reload or accept exception by resuming the debugger"),
        ("reload_failed_hint", "Oops, it seems like you made a mistake.\nFix your changes and save to reload."),
    ],
)
def test_fixed_texts(name, text):
    assert getattr(messages, name) == text
    assert getattr(constants.Messages, name) == text


@pytest.mark.parametrize("name", ["reloader_error", "critical_reloader_error", "reload_rolled_back",
                                  "config_code_error", "run_target_not_found", "run_target_exe"])
def test_built_texts_are_there(name):
    text = getattr(messages, name)
    assert isinstance(text, str) and text.strip()


def test_built_texts_differ():
    names = ["reloader_error", "critical_reloader_error", "reload_rolled_back", "config_code_error",
             "run_target_not_found", "run_target_exe"]
    assert len({getattr(messages, n) for n in names}) == len(names)


@pytest.mark.parametrize(
    "call,expected",
    [
        (lambda: messages.watched_path_missing(Path("/p/src")),
         'Path "/p/src" was selected to be watched but does not exist and will be ignored.'),
        (lambda: messages.option_errors(Path("proj/a.py")), "Found option errors in file: proj/a.py"),
        (lambda: messages.option_errors("proj/a.py"), "Found option errors in file: proj/a.py"),
        (lambda: messages.file_not_loaded("proj\\pkg\\a.py"),
         'File "proj\\pkg\\a.py" has been modified but is not loaded yet.\nHot reloading not needed.'),
        (lambda: messages.plugin_incompatible("1.5.1"),
         "Your plugin version is not compatible. 1.5.1 version is needed."),
        (lambda: messages.ide_type_unsupported("VsCode"),
         'There is no plugin for the IDE type "VsCode" that this version can link to. The program runs without '
         "the IDE link, and saved changes are not reloaded."),
        (lambda: messages.watching_files(0), "Watching 0 file.\n"),
        (lambda: messages.watching_files(1), "Watching 1 file.\n"),
        (lambda: messages.watching_files(2), "Watching 2 files.\n"),
        (lambda: messages.loaded_modules([], 0), "\nLoaded 0 watched modules so far from paths:\n"),
        (lambda: messages.loaded_modules(["/a", "/b c"], 2),
         "\nLoaded 2 watched modules so far from paths:\n - /a\n - /b c\n"),
        (lambda: messages.loaded_modules(iter(["/a"]), 1), "\nLoaded 1 watched modules so far from paths:\n - /a\n"),
        (lambda: messages.changes.file_deleted("proj\\pkg\\a.py"), 'File "proj/pkg/a.py" deleted'),
        (lambda: messages.changes.file_deleted(PureWindowsPath("C:\\p\\a.py")), 'File "C:/p/a.py" deleted'),
        (lambda: messages.changes.file_moved("a\\b.py", "c\\d.py"), 'File "a/b.py" Moved to c/d.py'),
        (lambda: messages.changes.function_deleted("f"), 'Function "f" deleted'),
        (lambda: messages.changes.class_deleted("C"), 'Class "C" deleted'),
        (lambda: messages.changes.base_class_changed("C"), 'Changed base class for class "C"'),
    ],
)
def test_formatting(call, expected):
    assert call() == expected


TAIL = ("Modifying functions executing on call stack is currently only possible in suspended frames "
        "during debugging.")


@pytest.mark.parametrize(
    "names,expected",
    [
        (["f"], "Following function is currently being executed on call stack:\n- f\n"
                "Changes might not be visible until the function are executed again.\n" + TAIL),
        (["f", "g"], "Following functions are currently being executed on call stack:\n- f\n- g\n"
                     "Changes might not be visible until the functions are executed again.\n" + TAIL),
        ([], "Following functions are currently being executed on call stack:\n"
             "Changes might not be visible until the functions are executed again.\n" + TAIL),
    ],
)
def test_functions_on_stack(names, expected):
    assert messages.functions_on_stack(names) == expected


def test_too_many_watched_files_names_the_limit_read_at_the_call(monkeypatch):
    text = messages.too_many_watched_files()
    assert text == ("Already watching 500 files.\nIf you are experiencing slow startups consider limiting number "
                    "of watched files by changing current work directory or ignoring directories.\n")
    monkeypatch.setattr(constants, "WATCHED_FILES_WARNING_LIMIT", 7)
    assert messages.too_many_watched_files().startswith("Already watching 7 files.\n")


@pytest.mark.parametrize("call,error", [
    (lambda: messages.watching_files("3"), TypeError),
    (lambda: messages.functions_on_stack(iter(["f"])), TypeError),
    (lambda: messages.loaded_modules(5, 1), TypeError),
])
def test_bad_arguments_raise_the_interpreter_error(call, error):
    with pytest.raises(error):
        call()


def test_text_with_undecodable_path_survives():
    odd = "/p/\udcff.py"  # a file name with a byte that is not UTF-8
    assert messages.changes.file_deleted(odd) == 'File "/p/\udcff.py" deleted'


def test_catalogue_shape():
    assert isinstance(messages, constants.Messages)
    assert constants.Messages.__bases__ == (object,)
    assert isinstance(constants.Messages.changes, constants.Messages.Changes)
    assert constants.Messages.Changes.__qualname__ == "Messages.Changes"
    assert constants.Messages.Changes.__module__ == "tessaly.vexil.constants"


@pytest.mark.parametrize("ide,expected", [(None, NO_FILES_TERMINAL), ("VsCode", NO_FILES_TERMINAL),
                                          ("PyCharm", NO_FILES_IDE), ("pycharm", NO_FILES_TERMINAL)])
def test_no_files_watched_is_chosen_by_the_ide_once(ide, expected):
    res = run_python("""
        import json
        from tessaly.lib.environ import env
        from tessaly.vexil.constants import messages
        first = messages.no_files_watched
        env.ide.type = "VsCode" if env.ide.type == "PyCharm" else "PyCharm"
        print(json.dumps([first, messages.no_files_watched]))
    """, env={"QZ_IDE_TYPE": ide} if ide else {"QZ_IDE_TYPE": ""})
    assert res.returncode == 0, res.stderr
    import json

    first, after_change = json.loads(res.stdout)
    assert first == expected
    assert after_change == expected
