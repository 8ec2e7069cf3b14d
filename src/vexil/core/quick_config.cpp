// The quick configuration: the few settings the IDE may change while the program runs. One hub
// hands every set of values (the one given in the environment at start, each one the IDE sends
// later) to the services that subscribed, in the order they subscribed.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/errors.h"

#include <optional>

namespace py = pybind11;

namespace {

void hub_subscribe(py::object self, py::object listener) { self.attr("listeners").attr("append")(listener); }

// Each listener runs in its own defensive guard: one that raises is logged and the later ones
// still get the values. Where the guard passes errors on (the developer's debug and test runs),
// the first of them is raised once every listener has had the values.
void hub_notify(py::object self, py::object values) {
    py::list listeners = self.attr("listeners").attr("copy")();
    std::optional<py::error_already_set> first;
    for (py::handle listener : listeners) {
        try {
            tk::within_on_failure([] { return vexil::errors::defensive_guard(); }, [&] { listener(values); });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!first) first = e;
        }
    }
    if (first) throw *first;
}

// The values given in the environment at start. A text that is not a JSON object is reported
// and ignored: the IDE's later values still arrive, and the engine's start goes on.
void hub_handle_start(py::object self) {
    py::object text = tk::module("tessaly.lib.environ").attr("env").attr("quick_config");
    if (text.is_none() || !tk::truthy(text)) return;
    py::object logger = tk::module("tessaly.vexil.core.quick_config").attr("logger");
    py::dict data;
    data["value"] = text;
    logger.attr("info")("Received quick config from env", data);
    py::object values;
    try {
        values = tk::module("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        logger.attr("message")(py::str("Ignoring quick config from env: it is not valid JSON (") + py::str(e.value()) +
                                   py::str(")"),
                               py::arg("error") = true);
        return;
    }
    if (!py::isinstance<py::dict>(values)) {
        logger.attr("message")("Ignoring quick config from env: it is not a JSON object", py::arg("error") = true);
        return;
    }
    self.attr("notify")(values);
}

// The typed description of a quick configuration's values. Nothing of the engine reads it (the
// values arrive as a plain dict), so it is made, with the typing import it needs, on first read.
py::object make_values_type() {
    py::object str_t = tk::builtin("str");
    // The mode's type belongs to the frame guard; its values arrive as the mode's text.
    py::list fields;
    for (const char* name : {"error_handling_mode", "profiler", "frame_scope", "cumulate_type"})
        fields.append(py::make_tuple(name, str_t));
    fields.append(py::make_tuple("always_collect_memory", tk::builtin("bool")));
    py::object values = tk::module("typing").attr("TypedDict")("QuickConfigValues", py::dict(fields));
    values.attr("__module__") = py::str("tessaly.vexil.core.quick_config");
    return values;
}

}  // namespace

TESSALY_MODULE(core_quick_config) {
    tk::lazy_module_value(m, "QuickConfigValues", py::cpp_function(&make_values_type));

    tk::RecordBuilder hub(m, "QuickConfigHub");
    hub.field(tk::Field::with_factory("listeners", tk::builtin("list")).no_init());
    hub.def("subscribe", &hub_subscribe, py::arg("listener"));
    hub.def("notify", &hub_notify, py::arg("values"));
    hub.def("handle_start", &hub_handle_start);
    hub.finish();

    py::list all;
    for (const char* name : {"QuickConfigHub", "QuickConfigValues"}) all.append(name);
    m.attr("__all__") = all;
}
