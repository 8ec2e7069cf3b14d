// Package root tessaly.vexil.utils: imports its modules, in order, and binds each by name.
#include "common/module_macros.h"
#include "common/toolkit.h"

namespace py = pybind11;

TESSALY_MODULE(utils_package) {
    static const char* const kModules[] = {
        "ast_utils", "code_utils", "platform_info", "debugger_threads", "frame_utils",
        "misc", "traceback_utils", "threads", "debugger_tracing", "call_profiler",
        "source_reader", "terminal", "hashing",
    };
    py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
    std::string prefix = m.attr("__name__").cast<std::string>() + ".";
    for (const char* name : kModules) {
        std::string full = prefix + name;
        // A module that the library does not hold (yet) is left out rather than failing the
        // whole package.
        if (find_spec(full).is_none()) continue;
        m.attr(name) = py::module_::import(full.c_str());
    }
}
