// Ending the process and sleeping: the C++ road every immediate end of the process takes
// (misc.h) and the module's exit_with_code, exit_with_error and sleep_seconds.
#include "vexil/utils/misc.h"

#include "common/calls.h"
#include "common/modules.h"
#include "common/py.h"
#include "vexil/utils/misc_parts.h"
#include "vexil/constants.h"

#include <initializer_list>
#include <vector>

namespace py = pybind11;

namespace vexil::misc {

namespace {

// Flushes the streams sys holds under `names`, in that order, ignoring their errors; a pending
// Python error is kept.
void flush_streams(std::initializer_list<const char*> names) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    py::module_ sys = tk::module("sys");
    for (const char* name : names) {
        try {
            if (!py::hasattr(sys, name)) continue;
            py::object stream = sys.attr(name);
            if (stream.is_none() || !py::hasattr(stream, "flush")) continue;
            stream.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

// Text still waiting in the standard streams' buffers would be lost when the process ends
// without the interpreter's shutdown: flush them, whatever they are, ignoring their errors.
void flush_standard_streams() { flush_streams({"stdout", "stderr", "__stdout__", "__stderr__"}); }

void flush_after_script() { flush_streams({"stderr", "stdout"}); }

int exit_status(py::handle code, bool report) {
    if (code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        // As the interpreter does: an integer too large for the platform gives -1 (255).
        long value = PyLong_AsLong(code.ptr());
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        return static_cast<int>(value);
    }
    if (report) {
        try {
            py::object err = tk::module("sys").attr("stderr");
            if (!err.is_none()) {
                err.attr("write")(py::str(code));
                err.attr("write")("\n");
            }
        } catch (py::error_already_set&) {
        }
    }
    return 1;
}

void exit_now(int status) {
    flush_standard_streams();
    tk::module("os").attr("_exit")(status);
}

namespace {

constexpr const char* kModuleName = "tessaly.vexil.utils.misc";

// What runs before the process ends through exit_with_code, in the order added (the test
// probe's run-end step, added by the testing module's body). Immortal.
std::vector<py::object>* g_run_end_hooks = nullptr;

void run_end_hooks() {
    if (!g_run_end_hooks) return;
    for (const py::object& hook : *g_run_end_hooks) hook();
}


void exit_with_error() {
    py::module_ misc = tk::module(kModuleName);
    py::object text = vexil::constants::message_text("critical_reloader_error");
    tk::logger_named(py::str(kModuleName)).attr("error")(text);
    misc.attr("print_error")(text);
    misc.attr("exit_with_code")(1);
}

}  // namespace

// The logger is asked for at each call (not the module's kept one): the end of the process is
// logged by whatever logging is in place then.

// exit_with_code(code): the status the interpreter would give the code in a SystemExit; the
// process ends the same way whatever is passed. The test probe hears of the end first.
void exit_with_code(py::object code) {
    int status = exit_status(code, false);
    py::object logger = tk::logger_named(py::str(kModuleName));
    run_end_hooks();
    logger.attr("info")(py::str("Exiting with code {}").format(status));
    exit_status(code, true);
    exit_now(status);
    // Only a replaced os._exit comes back here.
    py::module_ builtins = tk::module("builtins");
    if (py::hasattr(builtins, "quit")) builtins.attr("quit")(status);
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
}

// time.sleep releases the interpreter lock while it waits and wakes for signals. Background
// threads sleep here (a blocking call: call_parking).
void sleep_seconds(py::object seconds) {
    py::handle time_sleep = tk::made_once([] { return py::object(tk::module("time").attr("sleep")); });
    tk::call_parking(time_sleep, seconds);
}

void add_run_end_hook(py::object hook) {
    if (!g_run_end_hooks) g_run_end_hooks = new std::vector<py::object>();
    g_run_end_hooks->push_back(std::move(hook));
}

void define_exit(py::module_& m) {
    m.def("exit_with_code", &exit_with_code, py::arg("code"));
    m.def("exit_with_error", &exit_with_error);
    m.def("sleep_seconds", &sleep_seconds, py::arg("seconds"));
}

}  // namespace vexil::misc
