// Facts about the operating system and about this build of the engine, tested by other
// subsystems before they choose a code path. This build targets Linux: every fact is fixed when
// the module is imported, except the macOS processor test. The kind tests read the module's
// __platform__ at each call, so that replacing it changes their answers.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

bool platform_is(const py::dict& globals, const char* kind) {
    return py::reinterpret_borrow<py::object>(globals["__platform__"]).equal(py::str(kind));
}

// The module's namespace, set by its body (immortal: the module lives for the process).
py::handle g_globals;

// The module's __platform__ as it is now (a test may replace it), read from the namespace the
// module's own kind tests read: the frame contexts ask on every call.
bool platform_now_is(const char* kind) {
    if (!g_globals) tk::module("tessaly.vexil.utils.platform_info");  // its body sets the namespace
    static const py::handle attribute = tk::intern("__platform__");
    PyObject* current = PyDict_GetItemWithError(g_globals.ptr(), attribute.ptr());
    if (!current) {
        if (PyErr_Occurred()) throw py::error_already_set();
        tk::raise_py(PyExc_AttributeError, "module 'tessaly.vexil.utils.platform_info' has no attribute '__platform__'");
    }
    if (PyUnicode_CheckExact(current)) return PyUnicode_CompareWithASCIIString(current, kind) == 0;
    return py::handle(current).equal(py::str(kind));
}

}  // namespace

bool vexil::platform_info::is_windows() { return platform_now_is("windows"); }
bool vexil::platform_info::is_darwin() { return platform_now_is("darwin"); }
void vexil::platform_info::uses_forward_slash() { fact("uses_forward_slash")(); }
py::object vexil::platform_info::fact(const char* name) {
    return tk::module("tessaly.vexil.utils.platform_info").attr(name);
}

TESSALY_MODULE(utils_platform_info) {
    for (const char* name : {"os", "sys"}) m.attr(name) = tk::module(name);
    // Only the macOS processor test needs platform; nothing of the start needs the standard
    // signal module (the interpreter loads only its C half, _signal).
    tk::lazy_module_attr(m, "platform", "platform");
    tk::lazy_module_attr(m, "signal", "signal");

    m.attr("WINDOWS") = py::str("windows");
    m.attr("LINUX") = py::str("linux");
    m.attr("BSD") = py::str("bsd");
    m.attr("DARWIN") = py::str("darwin");
    m.attr("UNKNOWN") = py::str("unknown");

    // The module's namespace, read at each call (no C++ static: it lives as long as the module).
    py::dict globals = m.attr("__dict__");
    g_globals = tk::keep(globals);

    m.def("os_kind", [globals]() { return globals["LINUX"]; }, "The OS kind of this build.");
    m.attr("__platform__") = m.attr("os_kind")();

    m.def("is_linux", [globals]() { return platform_is(globals, "linux"); });
    m.def("is_bsd", [globals]() { return platform_is(globals, "bsd"); });
    m.def("is_darwin", [globals]() { return platform_is(globals, "darwin"); });
    m.def("is_mac_arm64", [globals]() {
        if (!platform_is(globals, "darwin")) return false;
        // Through the module's attribute: bound on first use, and a replacement of it counts.
        py::object module = tk::module(py::str(globals["__name__"]).cast<std::string>().c_str());
        py::object mac_ver = module.attr("platform").attr("mac_ver")();
        return py::reinterpret_borrow<py::object>(mac_ver[py::int_(2)]).equal(py::str("arm64"));
    });
    m.def("is_windows", [globals]() { return platform_is(globals, "windows"); });

    bool windows = m.attr("is_windows")().cast<bool>();
    m.attr("PATH_SEPARATOR") = py::str(windows ? "\\" : "/");
    m.attr("EXTENSION_SUFFIX") = py::str(windows ? "pyd" : "so");

    m.attr("PATH_LIST_SEPARATOR") = py::str(":");
    m.attr("FRAME_DROP_SUPPORTED") = true;
    m.attr("FORWARD_SLASH_PATHS") = true;
    m.attr("JUMP_THROUGH_TRACE_LOOP") = true;
    m.attr("INJECTOR_WRAP_SWITCH") = true;
    m.attr("INJECT_LOOP_GUARDS") = false;
    m.attr("INJECT_SCOPE_CHECK") = false;
    m.attr("INJECTOR_RETURN_SWITCH") = false;
    m.attr("DATACLASS_PATCH_NEEDED") = false;

    m.def(
        "uses_forward_slash",
        [globals]() {
            if (!py::bool_(py::reinterpret_borrow<py::object>(globals["FORWARD_SLASH_PATHS"]))) return;
            const char* path_module = platform_is(globals, "windows") ? "ntpath" : "posixpath";
            tk::module(path_module).attr("sep") = py::str("/");
        },
        "Makes the interpreter's path module use '/' as its separator.");
}
