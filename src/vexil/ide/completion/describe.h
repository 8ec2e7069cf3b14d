// How a completion suggestion describes the live value behind a name: its type name, and the
// tail text the IDE shows after the name (a signature, a documentation line or the value's
// text form). These read the user's objects and so run user code (properties, descriptors,
// __getattr__, __repr__); each says which of that code's failures it absorbs.
#pragma once

#include <pybind11/pybind11.h>

namespace ide::completion {
namespace py = pybind11;

// The marker get_member gives for a member whose read raised.
py::object member_read_failed();
void set_member_read_failed(py::object marker);

py::object get_member(py::object self, py::object value, py::object name);
py::object safe_repr(py::object self, py::object value);
py::str type_name(py::object self, py::object value);
py::str signature_text(py::object self, py::object value);
py::str doc_text(py::object self, py::object value);
py::str builtin_signature(py::object self, py::object value);
py::object describe(py::object self, py::object value, py::object key);

}  // namespace ide::completion
