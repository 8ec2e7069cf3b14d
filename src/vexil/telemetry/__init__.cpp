// Package tessaly.vexil.telemetry: the run session (the run tracker, its runs and events), the
// local user store and the client of the usage-events service. The package takes over the
// public names of the run session, the user store, the events client and the operating-system
// check when one of them is first asked of it; the web modules load only with a request.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "vexil/telemetry/telemetry.h"

namespace py = pybind11;

bool vexil::telemetry::is_canonical_uuid_object(py::handle value) {
    return PyUnicode_Check(value.ptr()) && is_canonical_uuid(tk::text_view(value));
}

TESSALY_MODULE(telemetry) {
    tk::bind_names_on_first_use(m, {"tessaly.vexil.telemetry.run_session", "tessaly.vexil.telemetry.user_db",
                                    "tessaly.vexil.telemetry.web_api.events_service.events_client",
                                    "tessaly.vexil.telemetry.web_api.events_service.os_detect"});
}
