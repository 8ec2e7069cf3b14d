// A development aid: a decorator that profiles every call of a function with the deterministic
// profiler and writes each call's statistics to "../<function name>.profile".
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

TESSALY_MODULE(utils_call_profiler) {
    m.attr("__all__") = py::list(py::make_tuple("profile_calls"));
    m.attr("Any") = tk::module("typing").attr("Any");
    tk::lazy_module_attr(m, "cProfile", "cProfile");  // imported by the first profiled call
    m.attr("Path") = tk::module("pathlib").attr("Path");

    m.def(
        "profile_calls",
        [](py::object func) {
            return py::cpp_function(
                [func](py::args args, py::kwargs kwargs) {
                    py::object path = tk::module("pathlib").attr("Path")("..").attr("joinpath")(
                        py::str(func.attr("__name__")) + py::str(".profile"));
                    py::object profiler = tk::module("cProfile").attr("Profile")();
                    py::tuple call_args(args.size() + 1);
                    call_args[0] = func;
                    for (std::size_t i = 0; i < args.size(); ++i) call_args[i + 1] = args[i];
                    py::object result = profiler.attr("runcall")(*call_args, **kwargs);
                    profiler.attr("dump_stats")(path);
                    return result;
                },
                py::name("wrapper"));
        },
        py::arg("func"));
}
