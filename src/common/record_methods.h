// Records: classes with the fields, constructor, text form, equality and hash rule of the
// interpreter's data classes, made without the data-class machinery. That machinery writes the
// generated methods as Python source and compiles them for every class, and importing it pulls
// in the inspection modules; a record instead gets C++ methods that follow a field plan made
// once per class.
//
// What a record offers as a data class does: the constructor's parameters and messages, class
// attributes for defaults, `__annotations__`, `__match_args__`, `__repr__`, `__eq__`, the hash
// rule, `__post_init__` with the init-only values, fields inherited from record and data-class
// bases. `dataclasses.fields`, `is_dataclass`, `replace` and data classes deriving from a record
// work too: `__dataclass_fields__` and `__dataclass_params__` are built, with the data-class
// module, the first time something reads them.
#pragma once

#include "common/toolkit.h"

#include <string>
#include <vector>

namespace tk {
namespace py = pybind11;

// The record class `name` made from the class body `ns` (methods and attributes; its own
// __init__, __repr__, __eq__ or __hash__ is kept), `fields` (its own, after those of its bases)
// and `options`. Frozen and ordered records are made by the data-class machinery itself.
py::object make_record(const std::string& name, const std::string& qualname, py::tuple bases, py::dict ns,
                       const std::vector<Field>& fields, const RecordOptions& options);

// A class made as a class statement makes it: the metaclass is the most derived of `metaclass`
// (none: type) and those of the bases.
py::object new_class(const std::string& name, py::tuple bases, py::dict ns, py::object metaclass = py::none());

// The record machinery's helper class, one per library (from register_toolkit).
void register_record_types(py::module_& library);

}  // namespace tk
