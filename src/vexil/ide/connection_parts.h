// The parts of the IDE connection module (tessaly.vexil.ide.connection), for its own files only.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace ide {

// What is wrong with a received request whose "ID" names the command `id` (a text): a field the
// command reads that is missing or of the wrong type, said in words for the log; none when the
// request has every field the command needs, each of its kind.
std::optional<std::string> request_problem(pybind11::handle id, pybind11::handle data);

}  // namespace ide
