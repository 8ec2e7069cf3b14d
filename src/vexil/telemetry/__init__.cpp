// Package tessaly.vexil.telemetry: the run session (the run tracker, its runs and events), the
// local user store and the client of the usage-events service. The package takes over the
// public names of the run session, the user store, the events client and the operating-system
// check when one of them is first asked of it; the web modules load only with a request.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"

#include <string>
#include "vexil/telemetry/telemetry.h"

namespace py = pybind11;

bool vexil::telemetry::is_canonical_uuid_object(py::handle value) {
    return PyUnicode_Check(value.ptr()) && is_canonical_uuid(tk::text_view(value));
}

py::str vexil::telemetry::new_uuid4_text() {
    std::string bytes = py::bytes(tk::module("os").attr("urandom")(16));
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[(bytes[i] >> 4) & 0xf];
        text += digits[bytes[i] & 0xf];
    }
    return py::str(text);
}

TESSALY_MODULE(telemetry) {
    tk::bind_names_on_first_use(m, {"tessaly.vexil.telemetry.run_session", "tessaly.vexil.telemetry.user_db",
                                    "tessaly.vexil.telemetry.web_api.events_service.events_client",
                                    "tessaly.vexil.telemetry.web_api.events_service.os_detect"});
}
