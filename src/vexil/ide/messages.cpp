// The message family of the IDE link: every event and command return that the engine sends,
// and every command that it receives. A message names its type on the wire under "ID", gives
// its wire fields (`payload`) and what the log shows of it (`log_payload`), and chooses with
// `log_full` whether its log lines go out at INFO (true) or DEBUG (false).
//
// Outgoing messages are one line of JSON each, written by the interpreter's own json module so
// that the text is byte for byte what json.dumps(data, default=str) gives: "ID" first, ASCII
// only, no line break inside.
#include "common/py.h"
#include "common/module_macros.h"
#include "common/toolkit.h"

namespace py = pybind11;

namespace {

// The module's state: json.dumps and str, immortal, looked up by the module's body (a body that
// runs again replaces them). Not a function's static: its first use may import json, which lets
// other threads run while the static's guard is held, and a thread that then met the guard
// would wait for it holding the interpreter lock that the import needs.
struct Wire {
    py::handle dumps;
    py::handle as_text;
};
Wire g_wire;

const Wire& wire() { return g_wire; }

py::object payload_missing(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::dict empty_log_payload(py::object) { return py::dict(); }

py::str to_json(py::object, py::object data) {
    return wire().dumps(data, py::arg("default") = wire().as_text);
}

// "ID" first, then the payload's entries in their order; a payload "ID" replaces the type name
// in the first place.
py::object to_dict(py::object self) {
    py::object payload = self.attr("payload")();
    if (!PyDict_Check(payload.ptr()))
        tk::raise_py(PyExc_TypeError, std::string("payload must be a dict, not ") + Py_TYPE(payload.ptr())->tp_name);
    py::dict result;
    result["ID"] = self.attr("ID");
    if (PyDict_Update(result.ptr(), payload.ptr()) < 0) throw py::error_already_set();
    return result;
}

}  // namespace

TESSALY_MODULE(ide_messages) {
    g_wire = Wire{tk::keep(tk::module("json").attr("dumps")), tk::keep(tk::module("builtins").attr("str"))};
    py::object abc = tk::module("abc").attr("ABC");

    tk::RecordBuilder payload_b(m, "MessagePayload", py::make_tuple(abc));
    payload_b.attr("log_full", py::bool_(true));
    payload_b.def("payload", &payload_missing);
    payload_b.def("log_payload", &empty_log_payload);
    py::object message_payload = payload_b.finish();

    tk::RecordBuilder outgoing(m, "IdeMessage", py::make_tuple(message_payload));
    outgoing.def("to_json", &to_json, py::arg("data"));
    outgoing.def("to_dict", &to_dict);
    outgoing.finish();

    tk::RecordBuilder(m, "IdeIncomingMessage", py::make_tuple(message_payload)).finish();

    m.attr("__all__") = py::list(py::make_tuple("IdeMessage", "IdeIncomingMessage"));
}
