// The enumerations of the usage-events service: the operating systems (`OsType`, texts) and the
// record levels (`LogLevel`, integers; the logging facility's scale without its user-debug level).
// Both are made when first asked for: making an enumeration costs more than the rest of a run
// that never sends anything.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.telemetry.web_api.events_service.service_enums";

// State: immortal, made by the first reader (a body that runs again binds the same ones).
py::handle g_os_type, g_log_level;

py::object os_type() {
    if (!g_os_type) {
        std::vector<std::pair<std::string, py::object>> members;
        for (const char* name : {"Windows", "Linux", "MacOs", "BSD", "Unknown"}) members.emplace_back(name, py::str(name));
        py::object made = tk::make_enum(tk::module(kModuleName), "OsType", members, py::none(), tk::builtin("str"), false);
        if (!g_os_type) g_os_type = tk::keep(made);
    }
    return py::reinterpret_borrow<py::object>(g_os_type);
}

py::object log_level() {
    if (!g_log_level) {
        py::object made = tk::make_enum(tk::module(kModuleName), "LogLevel",
                                        {{"DEBUG", py::int_(10)}, {"INFO", py::int_(20)}, {"MSG", py::int_(25)},
                                         {"WARNING", py::int_(30)}, {"ERROR", py::int_(40)}, {"CRITICAL", py::int_(50)}},
                                        tk::module("enum").attr("IntEnum"), py::none(), false);
        if (!g_log_level) g_log_level = tk::keep(made);
    }
    return py::reinterpret_borrow<py::object>(g_log_level);
}

}  // namespace

TESSALY_MODULE(telemetry_web_api_events_service_service_enums) {
    tk::lazy_module_value(m, "OsType", py::cpp_function(&os_type, py::name("make_os_type")));
    tk::lazy_module_value(m, "LogLevel", py::cpp_function(&log_level, py::name("make_log_level")));
    py::list all;
    all.append("OsType");
    all.append("LogLevel");
    m.attr("__all__") = all;
}
