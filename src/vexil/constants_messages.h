// The catalogue of user messages, built into the constants module.
#pragma once
#include <pybind11/pybind11.h>

namespace entry {

// Defines the class Messages (with its nested Changes and the instance Messages.changes) on
// `constants` and returns the class. Reads the environment settings' IDE type once, now.
pybind11::object make_messages(pybind11::module_& constants);

}  // namespace entry
