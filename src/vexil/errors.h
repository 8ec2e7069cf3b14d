// The public C++ header of the errors module (tessaly.vexil.errors), for the modules of the
// core library above it: its guard scopes and error classes, as its body made them (immortal;
// the module is imported on first use), and the printer of a user's traceback.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::errors {

// New guard scopes (context managers), as `errors.user_code_guard(path, wrap=...)` etc. make.
pybind11::object user_code_guard(pybind11::handle path, bool wrap = true);
pybind11::object reloader_guard(bool critical = false);
pybind11::object defensive_guard();
pybind11::object config_code_guard(bool critical);

// The classes.
pybind11::object user_code_error();     // UserCodeError
pybind11::object cannot_reload_error(); // CannotReloadError
pybind11::object user_message_error();  // UserMessageError

// errors.report_reloader_error(exception) and errors.print_user_traceback(exception).
void report_reloader_error(pybind11::handle exception);
void print_user_traceback(pybind11::handle exception);

}  // namespace vexil::errors
