// Package tessaly.vexil.telemetry.web_api.events_service: the usage-events service's client, its
// records and enumerations, and the operating-system check. It takes over the public names of
// its four modules, in this order, when one of them is first asked of it.
#include "common/module_macros.h"
#include "common/modules.h"

namespace py = pybind11;

TESSALY_MODULE(telemetry_web_api_events_service) {
    tk::bind_names_on_first_use(m, {"tessaly.vexil.telemetry.web_api.events_service.events_client",
                                    "tessaly.vexil.telemetry.web_api.events_service.service_enums",
                                    "tessaly.vexil.telemetry.web_api.events_service.event_records",
                                    "tessaly.vexil.telemetry.web_api.events_service.os_detect"});
}
