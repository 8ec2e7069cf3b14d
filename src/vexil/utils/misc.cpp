// tessaly.vexil.utils.misc: general helpers. This file is the module body; each topic is a part
// of its own (misc_parts.h lists them), and misc.h is the C++ side other modules use.
#include "common/module_macros.h"
#include "common/py.h"
#include "vexil/utils/misc_parts.h"

namespace py = pybind11;

TESSALY_MODULE(utils_misc) {
    m.attr("TYPE_CHECKING") = false;
    m.attr("__all__") = py::list(py::make_tuple("exit_with_code", "sleep_seconds", "print_error", "is_engine_path",
                                                "ModuleName", "is_uuid4", "is_pydev_path"));
    vexil::misc::define_exit(m);
    vexil::misc::define_stderr_proxy(m);
    vexil::misc::define_scoped_replacements(m);
    vexil::misc::define_module_names(m);
    vexil::misc::define_stopwatch(m);
    vexil::misc::define_checks(m);
    vexil::misc::define_attributes(m);
    vexil::misc::define_build_facts(m);
    vexil::misc::define_heap(m);
    vexil::misc::define_thread_hold(m);

    // The terminal's red error print, passed on unchanged. Imported last: whatever the terminal
    // imports may come back to this module while it loads.
    m.attr("print_error") = tk::module("tessaly.vexil.utils.terminal").attr("print_error");
}
