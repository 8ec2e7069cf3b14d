// The catalogue of texts shown to the user: fixed texts, one text chosen by the IDE in use,
// texts assembled when the catalogue is created, and methods that format a text from their
// arguments. The catalogue only builds texts; printing them is the caller's business.
//
// Arguments are inserted as their str() form, unchanged (the text stays a Python string all the
// way, so paths with undecodable bytes survive as they are).
#include "vexil/constants_messages.h"

#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/constants.h"

#include <initializer_list>

namespace py = pybind11;

namespace entry {
namespace {

// Joins Python texts and the str() of any objects.
py::str join(std::initializer_list<py::object> parts) {
    // str.join raises TypeError on an item that is not a text, so the parts first go through
    // py::str into a list: a text stays as it is, None becomes "None" and the number 3 becomes
    // "3". An exception raised by an argument's __str__ leaves here as a C++ exception, and no
    // text is returned.
    py::list items;
    for (const py::object& p : parts) items.append(py::str(p));
    return py::str("").attr("join")(items);
}

// Wraps a C text so that it can stand beside the arguments in join(), whose parts are Python
// objects. pybind11 decodes the bytes as UTF-8, so a literal with other bytes would raise when its
// message is built.
py::str lit(const char* text) { return py::str(text); }

// A path as text with every backslash turned into "/".
py::str forward_slashes(const py::object& path) { return py::str(path).attr("replace")("\\", "/"); }

// The six texts assembled when the catalogue is created.
void add_built_texts(tk::ClassBuilder& cls, const py::object& product_word) {
    // capitalize() raises the first letter and lowers the rest: "tessaly" gives "Tessaly", and a
    // word with inner capitals would lose them. The result is built into the texts here, so a
    // PRODUCT_NAME set later does not change them.
    py::str product = product_word.attr("capitalize")();
    // Gives "An error occurred in your configuration code (tessaly_config.py)." below. The
    // config_* methods and watch_limit_reached spell the same name inside their own literals, and
    // PROJECT_CONFIG_PATH has it too, so a rename has to touch each of them.
    py::str config_name = lit("tessaly_config.py");
    cls.attr("reloader_error",
             join({product, lit(" ran into an internal error. Your program keeps running and "
                                "reloading goes on; the details are in the log.")}));
    cls.attr("critical_reloader_error",
             join({product, lit(" ran into an internal error it cannot recover from and has to stop.")}));
    cls.attr("reload_rolled_back", lit("Reload failed, the changes were rolled back."));
    cls.attr("config_code_error",
             join({lit("An error occurred in your configuration code ("), config_name, lit(").")}));
    cls.attr("run_target_not_found",
             lit("Target not found. Give a Python file ending in .py, a module with -m, "
                 "or a program found on PATH."));
    cls.attr("run_target_exe",
             join({product, lit(" cannot run .exe files. Give a Python file ending in .py, "
                                "or a module with -m.")}));
}

// "N closures of "name" made before this save keep their old code", in the singular for one.
py::str closures_keep_old_code(const py::object& name, const py::object& count) {
    // A count of 1 gives `1 closure of "f" made before this save keeps its old code`, a count of 3
    // gives `3 closures of "f" made before this save keep their old code`. The text ends without a
    // period because both callers go on with a colon and the cause.
    bool one = PyObject_RichCompareBool(count.ptr(), py::int_(1).ptr(), Py_EQ) == 1;
    return join({count, lit(one ? " closure of \"" : " closures of \""), name,
                 lit(one ? "\" made before this save keeps its old code" : "\" made before this save keep their old code")});
}

// Builds the class behind messages.changes. Each lambda takes the instance as its first, unnamed
// parameter and ignores it: a text depends on its arguments alone. The arguments arrive as untyped
// objects and are not checked, so two passed in the wrong order give a wrong sentence and no
// error.
py::object make_changes(py::module_& constants) {
    tk::ClassBuilder cls(constants, "Changes");
    // The class is made from the constants module but is reached as an attribute of Messages; the
    // qualified name tells Python where it is nested.
    cls.qualname("Messages.Changes");
    cls.doc("Texts describing a change that cannot be reloaded.");
    // The file texts of this class show paths with "/" on each platform: C:\app\a.py reads
    // "C:/app/a.py". That form is for display, since a backslash that belongs to a POSIX file name
    // is turned as well. The path methods of Messages itself insert the path unchanged.
    cls.def("file_deleted", [](py::object, py::object path) -> py::str {
        return join({lit("File \""), forward_slashes(path), lit("\" deleted")});
    });
    cls.def("module_made_package", [](py::object, py::object path) -> py::str {
        return join({lit("File \""), forward_slashes(path),
                     lit("\" makes its module a package: it is reloaded into the running module, whose submodules "
                         "can be imported now")});
    });
    cls.def("package_made_module", [](py::object, py::object path) -> py::str {
        return join({lit("File \""), forward_slashes(path),
                     lit("\" takes the place of its package's folder: it is reloaded into the running package")});
    });
    cls.def("file_moved", [](py::object, py::object source, py::object destination) -> py::str {
        return join({lit("File \""), forward_slashes(source), lit("\" Moved to "), forward_slashes(destination)});
    });
    cls.def("function_deleted", [](py::object, py::object name) -> py::str {
        return join({lit("Function \""), name, lit("\" deleted")});
    });
    cls.def("class_deleted", [](py::object, py::object name) -> py::str {
        return join({lit("Class \""), name, lit("\" deleted")});
    });
    cls.def("base_class_changed", [](py::object, py::object name) -> py::str {
        return join({lit("Changed base class for class \""), name, lit("\"")});
    });
    // Python lets a live function take new code only when that code has as many free names as the
    // function has closure cells, which is why a change of those names can leave old closures
    // behind. The two name arguments are inserted as they come: "a" and "a, b" give "(a -> a, b)",
    // while a list would show its brackets and quotes.
    cls.def("closures_kept",
            [](py::object, py::object name, py::object count, py::object old_names, py::object new_names) -> py::str {
                return join({closures_keep_old_code(name, count),
                             lit(": the names it reads from its enclosing function changed ("), old_names, lit(" -> "),
                             new_names, lit("). Closures made from now on run the new code.")});
            });
    cls.def("closures_kept_unmatched", [](py::object, py::object name, py::object count) -> py::str {
        return join({closures_keep_old_code(name, count),
                     lit(": others like it were added or removed beside it, so its new version cannot be told. "
                         "Closures made from now on run the new code.")});
    });
    // Concerns members that are themselves the data, as an IntEnum member is an int: such an
    // object cannot change its number in place, so a new value means a new object. `places` lands
    // between "stays in" and "of the program", so it must be a noun phrase, such as "2 tuples".
    cls.def("enum_member_replaced",
            [](py::object, py::object name, py::object old_value, py::object new_value, py::object places) -> py::str {
                return join({lit("Enum member \""), name, lit("\" holds its value as its data: its new value ("), old_value,
                             lit(" -> "), new_value,
                             lit(") is a new member object, which the program's references now name, but the old member "
                                 "stays in "),
                             places,
                             lit(" of the program, which cannot take the new one (a tuple never changes, a key whose new "
                                 "value another key holds would merge the two, a running frame keeps its locals). "
                                 "Restart the program to rebuild them.")});
            });
    // The counterpart of enum_member_replaced for an enum that could not produce the new member.
    // There is no new object to speak of, so the text takes neither values nor places.
    cls.def("enum_member_not_remade", [](py::object, py::object name) -> py::str {
        return join({lit("Enum member \""), name,
                     lit("\" holds its value as its data and its enum cannot make a member of the new value; "
                         "restart the program to use it")});
    });
    // Python lays out the slots when it creates the class, so assigning __slots__ later would not
    // add or remove any. The slot arguments appear in their str() form: the tuple ("a",) reads
    // "('a',)".
    cls.def("slots_changed", [](py::object, py::object name, py::object old_slots, py::object new_slots) -> py::str {
        return join({lit("Changed slots of class \""), name, lit("\" ("), old_slots, lit(" to "), new_slots,
                     lit("): a live class keeps its slots, restart the program to use the new ones")});
    });
    // Python calls __init_subclass__ once for a derived class, while that class is being created.
    // Replacing the hook therefore leaves what it did to the existing classes untouched, and the
    // text tells the user so.
    cls.def("init_subclass_changed", [](py::object, py::object name) -> py::str {
        return join({lit("The classes derived from \""), name,
                     lit("\" before this save were made with its __init_subclass__ as it was then; the new one runs "
                         "for the classes made from now on")});
    });
    cls.def("named_tuple_fields_changed", [](py::object, py::object name) -> py::str {
        return join({lit("Changed fields of named tuple \""), name,
                     lit("\": a live named tuple keeps its fields, restart the program to use the new ones")});
    });
    // The class name comes first in the arguments but second in the sentence: ("Point", "norm")
    // gives `Method "norm" of named tuple "Point"`. Keep that order when calling; a swap would go
    // unnoticed.
    cls.def("named_tuple_class_cell", [](py::object, py::object name, py::object method) -> py::str {
        return join({lit("Method \""), method, lit("\" of named tuple \""), name,
                     lit("\" uses super() or __class__, which a named tuple's class statement refuses "
                         "(\"__class__ not set\"): the program would fail to import it at its next start")});
    });
    // An exception object can be passed as `error`: its str() is the message without the type, so
    // ValueError("bad default") shows as "(bad default)".
    cls.def("derived_dataclass_refused", [](py::object, py::object name, py::object base, py::object error) -> py::str {
        return join({lit("Data class \""), name, lit("\" cannot take the change of its base class \""), base,
                     lit("\" ("), error, lit(")")});
    });
    cls.def("definition_not_found", [](py::object, py::object kind, py::object name, py::object held) -> py::str {
        // None means that nothing is known or worth saying about the name, and the parenthesis
        // disappears together with its leading space. With "int" the sentence gains " (its name
        // holds a int object)" before the period. An empty text is not None and would still print
        // the parenthesis, with a gap in it.
        py::str holds = held.is_none() ? lit("") : join({lit(" (its name holds a "), held, lit(" object)")});
        // `kind` opens the sentence, so the caller passes it capitalized, such as "Function".
        return join({kind, lit(" \""), name, lit("\" is not updated: the program holds nothing made by its definition"),
                     holds, lit(". Restart the program to use the new code.")});
    });
    // `names` must be one finished text, for instance "f, g"; it is not walked item by item as the
    // names of functions_on_stack are.
    cls.def("definitions_not_run", [](py::object, py::object names, py::object line, py::object module) -> py::str {
        return join({lit("The definitions of "), names, lit(" at line "), line, lit(" of \""), module,
                     lit("\" are not updated: the statement that holds them is part of the module's body, which is "
                         "still running. Restart the program to use the new code.")});
    });
    cls.def("block_definition_replaced", [](py::object, py::object name, py::object line, py::object module) -> py::str {
        return join({lit("\""), name, lit("\" (defined in the statement at line "), line, lit(" of \""), module,
                     lit("\") is a new object: the statement ran again, and what it made cannot be "
                         "given to the live one (a definition whose decorators changed, or a class of another kind or "
                         "with other bases). "
                         "References the program took before this save keep the old one.")});
    });
    cls.def("derived_dataclass_kept", [](py::object, py::object name, py::object base) -> py::str {
        return join({lit("Data class \""), name, lit("\" keeps the fields it had before the change of its base class \""),
                     base, lit("\": its class statement cannot run again (it was made inside a function, or in a module "
                         "the engine did not load). Restart the program to use the new fields.")});
    });
    return cls.finish(false);
}

}  // namespace

// Runs in the middle of the constants module's body and reads PRODUCT_NAME and IdeType from it, so
// both must be bound before the call. Values bound after it may be read only inside methods, at
// call time. When the body runs again, a new class is built, but the module goes on using the
// instance kept from the first run, so new texts do not reach it.
py::object make_messages(py::module_& constants) {
    tk::ClassBuilder cls(constants, "Messages");
    cls.doc("The texts shown to the user; use the one instance `messages`.");

    add_built_texts(cls, constants.attr("PRODUCT_NAME"));

    py::str ide_text = lit(
        "No files are watched.\nEditing files will have no effect!\nAdd watched paths in Tessaly -> Project Settings");
    py::str terminal_text = lit(
        "No files are watched.\nEditing files will have no effect!\nOnly files inside current working directory "
        "or directories specified in TESSALYPATH environmental variable are watched.");
    cls.attr("no_files_watched_ide", ide_text);
    cls.attr("no_files_watched_terminal", terminal_text);
    // Chosen once, by the IDE that started the program.
    py::object ide_type = tk::module("tessaly.lib.environ").attr("env").attr("ide").attr("type");
    // The comparison is Python's ==, so a plain text "PyCharm" matches as well. Every other value,
    // "VsCode" included, selects the terminal text. Both texts also keep names of their own, for a
    // caller that must not depend on this choice.
    bool pycharm = ide_type.equal(constants.attr("IdeType").attr("PyCharm"));
    cls.attr("no_files_watched", pycharm ? ide_text : terminal_text);

    cls.attr("fast_debug_needs_breakpoint", lit("Fast debug mode needs at least one breakpoint present to work"));
    cls.attr("drop_frame_unsupported", lit("Dropping frames is only supported for Python versions >= 3.10"));
    cls.attr("python_version_too_low", lit("Python version is too low"));
    cls.attr("frame_reload_exception",
             lit("An exception occurred during reloading current frame.\nFix your changes and save to reload or "
                 "accept exception by resuming the debugger"));
    cls.attr("reload_failed_hint", lit("Oops, it seems like you made a mistake.\nFix your changes and save to reload."));

    py::object changes_cls = make_changes(constants);
    cls.attr("Changes", changes_cls);

    cls.def("watched_path_missing", [](py::object, py::object path) -> py::str {
        return join({lit("Path \""), path, lit("\" was selected to be watched but does not exist and will be ignored.")});
    });
    // `reason` is followed by a period from the template, so it should end without one.
    // config_not_run and save_unreadable treat their reason the same way.
    cls.def("reloading_off", [](py::object, py::object reason) -> py::str {
        return join({lit("Reloading is off: "), reason, lit(". The program runs on, but saved changes are not reloaded.")});
    });
    // Starts in lower case and ends without a period, so it fits as the reason given to
    // reloading_off. Needing no argument, it can also be fetched through message_text(), which
    // calls a callable entry with none.
    cls.def("watchdog_missing", [](py::object) -> py::str {
        return lit("the file observer needs the watchdog package, which is not installed (install it with: "
                   "python -m pip install watchdog)");
    });
    // `limit` is the value in force, so 8192 reads "(fs.inotify.max_user_watches = 8192)". The
    // suggested value is fixed text and stands twice, in the command and in the line for
    // sysctl.conf; change both together.
    cls.def("watch_limit_reached", [](py::object, py::object limit) -> py::str {
        return join({lit("Cannot watch the project's files for changes: the system's limit of file watches is "
                         "reached (fs.inotify.max_user_watches = "),
                     limit,
                     lit("). Raise it with\n    sudo sysctl fs.inotify.max_user_watches=524288\n(add the line "
                         "fs.inotify.max_user_watches=524288 to /etc/sysctl.conf to keep it), or watch fewer "
                         "folders (ignore large ones in tessaly_config.py or TESSALYIGNORE). The program runs on, "
                         "but saved changes are not reloaded.")});
    });
    cls.def("option_errors", [](py::object, py::object path) -> py::str {
        return join({lit("Found option errors in file: "), path});
    });
    cls.def("config_not_run", [](py::object, py::object path, py::object reason) -> py::str {
        return join({lit("Not running the configuration file \""), path, lit("\": "), reason,
                     lit(". The program runs with the default configuration.")});
    });
    // str() hides the difference between the number 5 and the text "5": both read "not 5". A
    // caller that wants to show the type has to pass the repr() or a description as `got`.
    cls.def("config_wrong", [](py::object, py::object what, py::object expected, py::object got) -> py::str {
        return join({lit("tessaly_config.py: "), what, lit(" should be "), expected, lit(", not "), got,
                     lit("; the default is used for it.")});
    });
    cls.def("config_hook_overrun", [](py::object, py::object hook, py::object seconds) -> py::str {
        return join({lit("tessaly_config.py: "), hook, lit(" is still running after "), seconds,
                     lit(" seconds; reloading goes on without waiting for it (each call of it is waited for at "
                         "most that long).")});
    });
    cls.def("save_unreadable", [](py::object, py::object path, py::object reason) -> py::str {
        return join({lit("Could not read the saved file \""), path, lit("\": "), reason,
                     lit(". It was not reloaded; it is still watched, and read again at its next change.")});
    });
    // For a move whose destination is known; watched_folder_gone covers a folder that is missing
    // for a reason not known, and therefore takes no destination.
    cls.def("folder_moved_away", [](py::object, py::object folder, py::object where) -> py::str {
        return join({lit("Folder \""), folder, lit("\" was moved to \""), where,
                     lit("\". The program's modules keep their paths in it: their edits are reloaded once the "
                         "folder is back in its place.")});
    });
    cls.def("watched_folder_gone", [](py::object, py::object folder) -> py::str {
        return join({lit("The watched folder \""), folder,
                     lit("\" is no longer in its place (moved, renamed or deleted). Watching it is paused until "
                         "it is back; the edits made meanwhile are reloaded then.")});
    });
    // `folder` is the path where a new folder now stands, `away` the place the earlier one was
    // moved to. With "/p/lib" and "/p/old", the text says that the modules follow "/p/lib" and
    // that the files in "/p/old" are not the ones being run.
    cls.def("folder_made_again", [](py::object, py::object folder, py::object away) -> py::str {
        return join({lit("A new folder \""), folder, lit("\" stands where the moved one was: the program's modules "
                         "follow their paths in it, and the files in \""), away, lit("\" are not the ones it runs.")});
    });
    cls.def("folder_back", [](py::object, py::object folder) -> py::str {
        return join({lit("Folder \""), folder, lit("\" is back in its place: its edits are reloaded.")});
    });
    cls.def("file_not_loaded", [](py::object, py::object path) -> py::str {
        return join({lit("File \""), path, lit("\" has been modified but is not loaded yet.\nHot reloading not needed.")});
    });
    // `version` is the version that is required, not the one the user has: "1.5.1" gives "1.5.1
    // version is needed."
    cls.def("plugin_incompatible", [](py::object, py::object version) -> py::str {
        return join({lit("Your plugin version is not compatible. "), version, lit(" version is needed.")});
    });
    cls.def("ide_type_unsupported", [](py::object, py::object ide_type) -> py::str {
        return join({lit("There is no plugin for the IDE type \""), ide_type,
                     lit("\" that this version can link to. The program runs without the IDE link, and saved "
                         "changes are not reloaded.")});
    });
    cls.def("watching_files", [](py::object, py::object count) -> py::str {
        int plural = PyObject_RichCompareBool(count.ptr(), py::int_(1).ptr(), Py_GT);
        // The comparison gives 1, 0 or -1, and -1 means that it raised, for instance for a count
        // that cannot be ordered against an int. Without this check -1 would pass for true below,
        // and the text would be built with a Python error still pending.
        if (plural < 0) throw py::error_already_set();
        return join({lit("Watching "), count, lit(plural ? " files.\n" : " file.\n")});
    });
    cls.def("too_many_watched_files", [](py::object) -> py::str {
        // Read at each call, so a limit set later shows up in the text. It could not be read while
        // the catalogue is first built: the module binds it after make_messages() has returned.
        py::object limit = vexil::constants::get("WATCHED_FILES_WARNING_LIMIT");
        return join({lit("Already watching "), limit,
                     lit(" files.\nIf you are experiencing slow startups consider limiting number of watched files "
                         "by changing current work directory or ignoring directories.\n")});
    });
    // `count` is the number of modules and is given separately, because it need not equal the
    // number of paths. The paths are walked once, so any iterable will do; an empty one leaves the
    // heading alone.
    cls.def("loaded_modules", [](py::object, py::object paths, py::object count) -> py::str {
        py::list parts;
        parts.append(join({lit("\nLoaded "), count, lit(" watched modules so far from paths:\n")}));
        // Iteration yields plain handles, while join() takes owning objects. Borrowing adds the
        // reference that the temporary object gives back when it is destroyed; stealing would
        // release one too many.
        for (py::handle path : paths) parts.append(join({lit(" - "), py::reinterpret_borrow<py::object>(path), lit("\n")}));
        return py::str("").attr("join")(parts);
    });
    cls.def("functions_on_stack", [](py::object, py::object names) -> py::str {
        // len() comes before the loop, so `names` has to be a sized collection: a generator raises
        // TypeError here. One name gives "Following function is currently", two give "Following
        // functions are currently". A bare string would be counted and listed letter by letter.
        bool one = py::len(names) == 1;
        py::str s = lit(one ? "" : "s");
        py::list parts;
        parts.append(join({lit("Following function"), s, lit(one ? " is" : " are"),
                           lit(" currently being executed on call stack:\n")}));
        for (py::handle name : names) parts.append(join({lit("- "), py::reinterpret_borrow<py::object>(name), lit("\n")}));
        parts.append(join({lit("Changes might not be visible until the function"), s,
                           lit(" are executed again.\nModifying functions executing on call stack is currently only "
                               "possible in suspended frames during debugging.")}));
        return py::str("").attr("join")(parts);
    });

    py::object messages_cls = cls.finish();
    // Set on the class, so the instances of Messages share one Changes object, and callers write
    // messages.changes.file_deleted(path). This needs both classes finished, and so comes last.
    messages_cls.attr("changes") = changes_cls();
    return messages_cls;
}

}  // namespace entry
