// The pytest-aware loader: pytest's assertion-rewriting import hook with the engine's loading
// road mixed in. Watched test modules go through a fast module of the Core's registry, with
// pytest's rewriting of their assert statements applied to the code the engine compiles (the
// source model keeps the module's own statements, so a reload compares like with like);
// unwatched ones are rewritten and executed by pytest's own hook.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"

namespace py = pybind11;

namespace {

// The rewriting pytest applies to a test module, for the tree the fast module compiles. The
// tree is the engine's own copy; the source text decides on a PYTEST_DONT_REWRITE docstring.
py::object assertion_rewriter(py::object self, py::object path) {
    py::object config = py::getattr(self, "config", py::none());
    py::object rewrite = tk::module("_pytest.assertion.rewrite").attr("rewrite_asserts");
    py::str file(path);
    return py::cpp_function([rewrite, config, file](py::object tree, py::object source) {
        rewrite(tree, source.attr("encode")("utf-8"), file, config);
        return tree;
    }, py::name("rewrite_asserts"), py::arg("tree"), py::arg("source"));
}

}  // namespace

TESSALY_MODULE(pytest_support_assertion_loader) {
    tk::module("dataclasses");
    py::object mixin = tk::module("tessaly.fast.import_hook").attr("FastLoaderMixin");
    py::object platform = tk::module("tessaly.vexil.utils.platform_info");
    if (py::hasattr(platform, "uses_forward_slash")) platform.attr("uses_forward_slash")();
    // Without pytest this import fails, and nothing of this module is available.
    py::object hook = tk::module("_pytest.assertion.rewrite").attr("AssertionRewritingHook");
    py::list all;
    all.append("PytestAssertionLoader");
    m.attr("__all__") = all;

    tk::ClassBuilder loader(m, "PytestAssertionLoader", py::make_tuple(mixin, hook), tk::module("abc").attr("ABCMeta"));
    loader.doc("pytest's assertion-rewriting hook whose watched test modules load through the engine.");
    loader.def("__init__", [mixin, hook](py::object self, py::args args, py::kwargs kwargs) {
        hook.attr("__init__")(self, *args, **kwargs);
        mixin.attr("__init__")(self, false);
    });
    loader.def("exec_module", [mixin](py::object self, py::object module) {
        py::object file = py::getattr(module, "__file__", py::none());
        if (!PyUnicode_Check(file.ptr())) tk::raise_py(PyExc_TypeError, "a test module needs a str __file__");
        self.attr("path") = file;
        mixin.attr("exec_module")(self, module);
    }, py::arg("module"));
    // The fast road of a test module: pytest's assertion rewriting on the compiled code.
    loader.def("prepare_fast_module", [](py::object self, py::object fast_module) {
        fast_module.attr("code_transform") = assertion_rewriter(self, fast_module.attr("path"));
    }, py::arg("fast_module"));
    loader.finish();
}
