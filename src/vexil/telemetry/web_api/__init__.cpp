// Package tessaly.vexil.telemetry.web_api: the client of the web services (the JSON-over-HTTP
// client, its trust contexts, the usage-events service). It defines nothing of its own.
#include "common/module_macros.h"

namespace py = pybind11;

TESSALY_MODULE(telemetry_web_api) {}
