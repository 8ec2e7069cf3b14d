// The public C++ header of the shared constants (tessaly.vexil.constants), for the modules of
// the core library above it. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::constants {

// The message catalogue (constants.messages), made by the module's first body (immortal).
pybind11::object messages();

// A user message of the catalogue: the text, or the text its operation produces.
pybind11::object message_text(const char* name);

// constants.home_folder(): the product home folder (the settings' override, else the user's
// home), computed at each call.
pybind11::object home_folder();

// A value of the module by its name, read at the time of the call (a test may set one).
pybind11::object get(const char* name);

// Whether ACCOUNT_SERVICE_URL names a usage-events service: a text whose host does not lie
// under the reserved ".invalid" domain (the default's does, and names none). Without one, no
// record is kept for the run session, which never registers the run.
bool usage_service_configured();

}  // namespace vexil::constants
