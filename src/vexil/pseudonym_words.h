// The public C++ header of the pseudonym words (tessaly.vexil.pseudonym_words), for the report
// sanitizer above it.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::pseudonym_words {

// pseudonym_words.PSEUDONYM_WORDS, read from the module at the time of the call.
pybind11::object words();

}  // namespace vexil::pseudonym_words
