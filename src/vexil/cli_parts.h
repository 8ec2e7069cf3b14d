// The parts of the command-line module (tessaly.vexil.cli) and what they share. cli.cpp is the
// module body; it calls the define_ functions in this order, each adding its classes or
// functions to the module:
//   cli_commands.cpp   the command framework: Command, help, run, the hidden commands, CommandLine
//   cli_runners.cpp    the in-process runners that execute the user's program as __main__
//   cli_launcher.cpp   the launcher of the run command and the engine process that makes the Core
//   cli_debugger.cpp   the debugger preparation at start
//   cli_main_source.cpp  the main program's source file read as the interpreter reads it
// The classes of one part reach those of another through the module (cli_class), at the time
// of the call, as the Python code of a module reaches its own names.
#pragma once

#include <pybind11/pybind11.h>

#include "common/py.h"
#include "vexil/constants.h"
#include "vexil/utils/misc.h"

namespace cli {
namespace py = pybind11;

inline constexpr const char* kModule = "tessaly.vexil.cli";
// Where the debugger preparation keeps the debugger's own module while the engine runs.
inline constexpr const char* kPydevdModuleKey = "pydevd_qz";

void define_commands(py::module_& m);
void define_runners(py::module_& m);
void define_launcher(py::module_& m);
void define_debugger_preparation(py::module_& m);

// A class or function of the cli module by name.
inline py::object cli_class(const char* name) { return tk::module(kModule).attr(name); }

inline void print_line(py::handle text) { tk::builtin("print")(text); }

inline void print_error(py::handle text) { vexil::terminal::print_error(text); }

inline py::object path_of(py::handle text) { return tk::module("pathlib").attr("Path")(text); }

inline bool contains(py::handle seq, const char* item) { return tk::truthy(seq.attr("__contains__")(py::str(item))); }

// A user message of the catalogue.
inline py::object message_text(const char* name) { return vexil::constants::messages().attr(name); }

// Puts the working folder first on sys.path, as `start` does, and notes the entries of the
// launch that the program's own entry replaces when it runs (cli_runners.cpp).
void put_working_folder_first();

// Under -P (or -I) the interpreter puts no folder of the program's first: the working folder that
// put_working_folder_first added goes again before the program's module is looked up (-m), so
// that the lookup finds only what python finds.
void drop_working_folder_under_safe_path();

// The main program's source, checked before it runs (cli_main_source.cpp). A script that the
// interpreter cannot open ends the process as the interpreter ends it; a script it cannot
// decode or compile raises the interpreter's error. When the interpreter reads the script
// differently from an import (a NUL byte in it), script_source gives what to run in place of
// the file: the text as the interpreter reads it, or its compiled code when the file's own
// bytes would not even decode for an import; else None. check_module_source raises the
// compiler's error for a module's bytes that an import could not compile.
py::object script_source(py::handle path);
void check_module_source(py::handle path);

// Splits the words after the command word: leading dash words are flags, the first other word
// and everything after it are arguments.
void split_words(py::handle command);

// The hidden child-process commands (cli_child_commands.cpp): pydev_proxy's rewriting of the
// debugger's command line, and the two commands' execute.
py::object pydev_proxy_argv(py::object args);
bool pydev_proxy_execute(py::object self);
bool spawn_process_execute(py::object self);
py::object define_spawn_runner(py::module_& m);  // SpawnMainRunner, after MainRunner exists

}  // namespace cli
