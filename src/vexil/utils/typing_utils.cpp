// Type names for annotations: a free type variable and the type of a weak-reference handle
// (a callable without arguments that gives its referent).
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

TESSALY_MODULE(utils_typing_utils) {
    tk::mark_plain(m);
    py::module_ typing = tk::module("typing");
    py::object value_t = typing.attr("TypeVar")("ValueT");
    m.attr("ValueT") = value_t;
    m.attr("WeakRef") = typing.attr("Callable")[py::make_tuple(py::list(), value_t)];
}
