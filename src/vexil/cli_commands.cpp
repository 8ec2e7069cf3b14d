// The command framework of the command line: the Command record every command derives from,
// `help`, `run`, the hidden commands, and CommandLine, which picks the command from argv.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"
#include "vexil/utils/misc.h"
#include "vexil/__version__.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace cli {

// Flags are only the words that begin with "-" before the first word that does not; from there on
// everything goes to args, dashes or not. So "-m pkg -v" gives flags ["-m"] and args ["pkg",
// "-v"], and a program's own options are not taken for the engine's. The words are appended to the
// lists the command already holds, so a second call on the same command would enter each word
// twice.
void split_words(py::handle command) {
    py::list flags = command.attr("flags");
    py::list args = command.attr("args");
    bool positional = false;
    for (py::handle word : py::iter(command.attr("raw_args"))) {
        // Set before the append below, so the first positional word itself already lands in args.
        // A lone "-" still counts as a flag.
        if (!positional && !tk::truthy(py::str(word).attr("startswith")("-"))) positional = true;
        (positional ? args : flags).append(word);
    }
}

namespace {

py::list text_list(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* item : items) l.append(item);
    return l;
}

// ---------------------------------------------------------------------------------------------
// Command

void command_post_init(py::object self) { split_words(self); }

// A class method, so the first parameter is the class. The check calls it through the instance,
// which lets a derived command put its own wording in place.
py::object command_wrong_count_text(py::object, py::object n) {
    return py::str("Expected exactly {} arguments").format(n);
}

py::object command_unexpected_flag_text(py::object, py::object flag) {
    return py::str("Unexpected flag \"{}\"").format(flag);
}

// Counts only args, never flags. An n_args of None switches the check off, for commands that take
// a varying number of words.
bool command_check_argument_count(py::object self) {
    py::object n = self.attr("n_args");
    if (n.is_none()) return true;
    if (!n.equal(py::int_(py::len(self.attr("args"))))) {
        print_error(self.attr("wrong_count_text")(n));
        return false;
    }
    return true;
}

// None and an empty list mean opposite things here: None lets every flag through, while an empty
// list, the default of Command, refuses each one. The loop goes on after a bad flag, so all of
// them are reported in one run.
bool command_check_flags(py::object self) {
    py::object allowed = self.attr("allowed_flags");
    if (allowed.is_none()) return true;
    bool ok = true;
    for (py::handle flag : py::iter(self.attr("flags"))) {
        if (!tk::truthy(allowed.attr("__contains__")(flag))) {
            print_error(self.attr("unexpected_flag_text")(flag));
            ok = false;
        }
    }
    return ok;
}

// Both checks run before either result is looked at, so a wrong count and a bad flag are reported
// together. On failure the process ends with status 1 and the caller never reaches execute.
void command_check_arguments(py::object self) {
    bool count_ok = self.attr("check_argument_count")().cast<bool>();
    bool flags_ok = self.attr("check_flags")().cast<bool>();
    if (count_ok && flags_ok) return;
    self.attr("print_examples")();
    tk::exit_with_code(1);
}

// With no examples not even the title is printed. The examples are stored without the program's
// name, which is added here: "run my_script.py" is shown as "  tessaly run my_script.py".
void command_print_examples(py::object self) {
    py::object examples = self.attr("examples");
    if (examples.is_none() || py::len(examples) == 0) return;
    print_line(self.attr("examples_title"));
    for (py::handle example : py::iter(examples)) print_line(py::str("  tessaly ") + py::str(example));
}

// Looks only at the first raw word, and only for "-h". "run -h" shows the help of run, while in
// "run script.py -h" the flag stays with the script. "--help" after a command is not caught here
// and goes on to the flag check.
bool command_handle_help_flag(py::object self) {
    py::object raw = self.attr("raw_args");
    if (py::len(raw) == 0 || !py::object(raw[py::int_(0)]).equal(py::str("-h"))) return false;
    print_line(self.attr("help"));
    self.attr("print_examples")();
    return true;
}

// The base result that derived commands ask for through base_execute before their own work; a
// false there makes them stop and return false.
bool command_execute(py::object) { return true; }

// Command.execute of the base, for the commands that extend it.
bool base_execute(py::handle self) { return cli_class("Command").attr("execute")(self).cast<bool>(); }

py::object define_command(py::module_& m) {
    tk::RecordBuilder b(m, "Command");
    py::object list_type = tk::builtin("list");
    // The two required fields are the constructor's arguments, in the order line_parse passes
    // them. flags and args are not accepted by the constructor: each instance gets fresh lists,
    // which the post-init step fills. The class attributes after them are defaults that derived
    // commands override; left alone, they describe a command that takes no arguments and no flags.
    b.field(tk::Field::required("command_line"))
        .field(tk::Field::required("raw_args"))
        .field(tk::Field::with_factory("flags", list_type).no_init())
        .field(tk::Field::with_factory("args", list_type).no_init())
        .attr("name", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .attr("alias", py::none())
        .attr("second_alias", py::none())
        .attr("help", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .attr("n_args", py::int_(0))
        .attr("allowed_flags", py::list())
        .attr("hidden", py::bool_(false))
        .attr("examples", py::none())
        .attr("examples_title", py::str("Example usage:"))
        .post_init(&command_post_init)
        .def_classmethod("wrong_count_text", &command_wrong_count_text)
        .def_classmethod("unexpected_flag_text", &command_unexpected_flag_text)
        .def("check_argument_count", &command_check_argument_count)
        .def("check_flags", &command_check_flags)
        .def("check_arguments", &command_check_arguments)
        .def("print_examples", &command_print_examples)
        .def("handle_help_flag", &command_handle_help_flag)
        .def("execute", &command_execute);
    return b.finish();
}

// ---------------------------------------------------------------------------------------------
// help

void print_command(py::handle cls, py::object accent) {
    // The label shows the alias but not the second alias: help gives "  help/-h", 9 characters,
    // padded to 16 below. A label longer than 16 would push its help text out of the column.
    py::str label = py::str("  ") + py::str(cls.attr("name"));
    if (!cls.attr("alias").is_none()) label = label + py::str("/") + py::str(cls.attr("alias"));
    // Padded before it is coloured: the columns line up whether or not colour is on.
    py::object padded = vexil::terminal::colored(label.attr("ljust")(16), accent);
    print_line(padded + py::str(" ") + py::str(cls.attr("help")));
    py::object examples = cls.attr("examples");
    if (examples.is_none() || py::len(examples) == 0) return;
    print_line(py::str("   examples:"));
    for (py::handle example : py::iter(examples))
        print_line(py::str(std::string(15, ' ')) + py::str("tessaly ") + py::str(example));
}

bool help_execute(py::object self) {
    if (!base_execute(self)) return false;
    py::object accent = vexil::terminal::accent_color();
    py::object cyan = py::make_tuple(0, 225, 225);
    py::object version = py::str(vexil::kVersion);
    print_line(vexil::terminal::colored(self.attr("info_title"), cyan));
    print_line(vexil::terminal::colored(py::str("  version     "), accent) + py::str(" ") + py::str(version) + py::str("\n"));
    print_line(vexil::terminal::colored(self.attr("commands_title"), cyan));
    // The classes come from the command line that made this command, so the listing follows the
    // order of the table built in define_commands.
    for (py::handle cls : py::iter(self.attr("command_line").attr("commands"))) {
        if (tk::truthy(cls.attr("hidden"))) continue;
        print_command(cls, accent);
    }
    return true;
}

py::object define_help(py::module_& m, py::handle command) {
    tk::RecordBuilder b(m, "HelpCommand", py::make_tuple(command));
    b.attr("name", py::str("help"))
        .attr("alias", py::str("-h"))
        .attr("second_alias", py::str("--help"))
        .attr("help", py::str("Shows this help"))
        .attr("n_args", py::int_(0))
        .attr("allowed_flags", py::list())
        .attr("info_title", py::str("INFO"))
        .attr("commands_title", py::str("COMMANDS"))
        .def("execute", &help_execute);
    return b.finish();
}

// ---------------------------------------------------------------------------------------------
// run

void run_post_init(py::object self) { self.attr("split_arguments")(); }

// Called through the instance's attribute from the post-init step, so a derived class that defines
// its own split_arguments changes how the words are divided.
void run_split_arguments(py::object self) { split_words(self); }

py::object run_file_missing_text(py::object, py::object path) {
    return py::str("File \"{}\" does not exist").format(path);
}

py::object run_module_missing_text(py::object, py::object name) {
    return py::str("Module \"{}\" not found").format(name);
}

// True means that the run may go on, not that the file exists: a missing "tool.py" is refused
// here, a missing "tool" is passed on. Needs at least one word in args, which run_check_arguments
// makes sure of first.
bool run_check_file(py::object self) {
    py::object target = self.attr("args")[py::int_(0)];
    py::object path = path_of(target);
    if (tk::truthy(path.attr("exists")())) return true;
    // A target that is no Python file here may be a program on PATH; the launcher looks for it
    // there and reports what it cannot find.
    if (!tk::truthy(py::str(target).attr("endswith")(".py"))) return true;
    print_error(self.attr("file_missing_text")(path));
    return false;
}

bool run_check_module(py::object self) {
    py::object target = self.attr("args")[py::int_(0)];
    // The interpreter's own refusal, before any lookup.
    if (tk::truthy(py::str(target).attr("startswith")("."))) {
        print_error(py::str("Relative module names not supported"));
        return false;
    }
    py::object spec = py::none();
    // Has to come before the lookup: find_spec searches sys.path, where `start` put the working
    // folder first, so a later change could not affect which module is found.
    drop_working_folder_under_safe_path();
    // Finding the module imports its packages: the program's code, whose objects are not to be
    // frozen with the engine's (vexil/utils/misc.h).
    vexil::misc::freeze_start_up_heap();
    // A missing module shows itself in two ways: find_spec returns None for an unknown top-level
    // name, but raises ModuleNotFoundError for "pkg.sub" when pkg cannot be found. Both end in the
    // same message below; any other error from importing the packages is passed on to the caller.
    try {
        vexil::misc::StartUpProgramCode program;
        spec = tk::module("importlib.util").attr("find_spec")(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    if (!spec.is_none()) return true;
    print_error(self.attr("module_missing_text")(target));
    return false;
}

void run_check_arguments(py::object self) {
    // Called on the class, since self.check_arguments would enter this method again. With n_args
    // None it checks only the flags, so the empty case needs its own test below, before check_file
    // or check_module reads args[0].
    cli_class("Command").attr("check_arguments")(self);
    if (py::len(self.attr("args")) == 0) {
        print_error(py::str("Expected a file to run, or -m and a module"));
        self.attr("print_examples")();
        tk::exit_with_code(1);
    }
    // Only a "-m" before the target selects a module: in "run script.py -m x" it sits in args, and
    // the target is still a file.
    bool ok = contains(self.attr("flags"), "-m") ? self.attr("check_module")().cast<bool>()
                                                 : self.attr("check_file")().cast<bool>();
    if (!ok) tk::exit_with_code(1);
}

bool run_execute(py::object self) {
    if (!base_execute(self)) return false;
    // The launcher gets the whole command, and its prepare must finish before start.
    py::object launcher = cli_class("Launcher")(self);
    launcher.attr("prepare")();
    launcher.attr("start")();
    return true;
}

py::object define_run(py::module_& m, py::handle command) {
    tk::RecordBuilder b(m, "RunCommand", py::make_tuple(command));
    b.attr("name", py::str("run"))
        .attr("help", py::str("Runs a python file. Add -m to run a module."))
        .attr("n_args", py::none())
        .attr("allowed_flags", text_list({"-m", "-u"}))
        .attr("examples", text_list({"run my_script.py", "run -m my_module"}))
        .post_init(&run_post_init)
        .def("split_arguments", &run_split_arguments)
        .def_classmethod("file_missing_text", &run_file_missing_text)
        .def_classmethod("module_missing_text", &run_module_missing_text)
        .def("check_file", &run_check_file)
        .def("check_module", &run_check_module)
        .def("check_arguments", &run_check_arguments)
        .def("execute", &run_execute);
    return b.finish();
}

// ---------------------------------------------------------------------------------------------
// The hidden commands: named in the command table, not built here.

py::object define_pydev_proxy(py::module_& m, py::handle command) {
    tk::RecordBuilder b(m, "PydevProxyCommand", py::make_tuple(command));
    // Neither count nor flags are checked, as the words are the debugger's; pydev_proxy_execute
    // refuses what it cannot use. The first word is the debugger's script, so the options after
    // it, "--file" among them, are all in args, where proxy_argv looks for them.
    b.attr("name", py::str("pydev_proxy"))
        .attr("help", py::str("Pydev proxy"))
        .attr("n_args", py::none())
        .attr("allowed_flags", py::none())
        .attr("hidden", py::bool_(true))
        .post_init(&command_post_init)
        .def_staticmethod("rewritten_argv", &pydev_proxy_argv)
        .def("execute", &pydev_proxy_execute);
    return b.finish();
}

py::object define_spawn_process(py::module_& m, py::handle command) {
    tk::RecordBuilder b(m, "SpawnProcessCommand", py::make_tuple(command));
    // allowed_flags stays the empty list of Command, so a leading flag is refused. The "-m" of
    // "spawn_process 5 7 -m pkg" follows a positional word and so arrives as args[2], where
    // spawn_process_execute expects it.
    b.attr("name", py::str("spawn_process"))
        .attr("help", py::str("Spawn Process"))
        .attr("n_args", py::none())
        .attr("hidden", py::bool_(true))
        .def("execute", &spawn_process_execute);
    return b.finish();
}

// ---------------------------------------------------------------------------------------------
// CommandLine

void line_post_init(py::object) {}

py::object line_invalid_command_text(py::object, py::object word) { return py::str("Invalid command ") + py::str(word); }

py::object line_no_command_text(py::object) { return py::str("No command provided"); }

// The match is exact, with no prefixes: "--help" finds the help command by its second alias.
bool names_command(py::handle cls, py::handle word) {
    for (const char* key : {"name", "alias", "second_alias"}) {
        py::object value = cls.attr(key);
        if (!value.is_none() && word.equal(value)) return true;
    }
    return false;
}

// argv[0] is the program's name, so ["tessaly", "run", "-m", "pkg"] picks run and hands it ["-m",
// "pkg"]. The first matching class wins. Without a word, or with an unknown one, the process ends
// with status 1.
py::object line_parse(py::object self, py::object argv) {
    if (py::len(argv) < 2) {
        print_error(self.attr("no_command_text")());
        tk::exit_with_code(1);
    }
    py::object word = argv[py::int_(1)];
    for (py::handle cls : py::iter(self.attr("commands"))) {
        if (!names_command(cls, word)) continue;
        py::object rest = argv[py::slice(2, py::len(argv), 1)];
        return cls(self, tk::builtin("list")(rest));
    }
    print_error(self.attr("invalid_command_text")(word));
    tk::exit_with_code(1);
}

py::object line_run(py::object self, py::object argv) {
    py::object command = self.attr("parse")(argv);
    if (command.is_none()) return py::none();
    // Asked before the arguments are checked: "run -h" has no target and "-h" is not among run's
    // allowed flags, so the check would end the process before any help was shown.
    if (command.attr("handle_help_flag")().cast<bool>()) return command;
    command.attr("check_arguments")();
    command.attr("execute")();
    return command;
}

void define_command_line(py::module_& m, py::list commands) {
    tk::RecordBuilder b(m, "CommandLine");
    // A class attribute, so every CommandLine shares this one list, and its order is both the
    // order of matching and that of the help listing.
    b.attr("commands", commands)
        .post_init(&line_post_init)
        .def_classmethod("invalid_command_text", &line_invalid_command_text)
        .def_classmethod("no_command_text", &line_no_command_text)
        .def("parse", &line_parse)
        .def("run", &line_run);
    b.finish();
}

}  // namespace

void define_commands(py::module_& m) {
    // Command comes first because the other classes take it as their base, and CommandLine last
    // because it needs the finished list. A new command has to be appended here to be found by its
    // name.
    py::object command = define_command(m);
    py::list commands;
    commands.append(define_help(m, command));
    commands.append(define_run(m, command));
    commands.append(define_pydev_proxy(m, command));
    commands.append(define_spawn_process(m, command));
    define_command_line(m, commands);
}

}  // namespace cli
