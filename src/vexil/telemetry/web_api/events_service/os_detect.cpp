// The operating system the engine is built for, as the service names it.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

// A constant of the build: nothing is read at run time.
py::object current_os_type() {
    return tk::module("tessaly.vexil.telemetry.web_api.events_service.service_enums").attr("OsType").attr("Linux");
}

}  // namespace

TESSALY_MODULE(telemetry_web_api_events_service_os_detect) {
    m.def("current_os_type", &current_os_type, "The OsType member of the system the engine is built for.");
    py::list all;
    all.append("current_os_type");
    m.attr("__all__") = all;
}
