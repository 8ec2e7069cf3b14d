// The public C++ header of the run session and its web client (tessaly.vexil.telemetry), for the
// modules of the package itself and the layers above it.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vexil::telemetry {

// Whether `text` is a UUID in its canonical text form: 36 characters, lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12 joined by "-". Every id that goes into a request's URL is one, so
// no id can change the request's path.
inline bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The same test for any object: true only for a text of that form.
bool is_canonical_uuid_object(pybind11::handle value);

// The canonical text of a new random (version 4) UUID, from the system's random source: the
// uuid module (which loads platform) is not needed for it.
pybind11::str new_uuid4_text();

}  // namespace vexil::telemetry
