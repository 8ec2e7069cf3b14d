// The base of the IDE's completion commands. A request names the place to complete and
// carries the text typed so far ("prompt"); the command gathers candidate suggestions from the
// live program (`candidates`, each command's own), drops the names not to be shown, sorts the
// rest and answers them under "suggestions". A suggestion is a CompletionItem: a name, the kind
// of its value, the kind as shown, and a tail text (describe.cpp). Items are equal when their
// names are, so a set of candidates keeps the first item gathered for each name.
//
// Names the engine puts into user code begin with "__qz_" and are never offered.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/completion/describe.h"
#include "vexil/ide/neighbours.h"

#include <string>

namespace py = pybind11;
namespace completion = ide::completion;

namespace {

// The module's state: handles kept for the life of the process (a body that runs again
// replaces them).
struct State {
    py::handle module;  // this module
};
State g_state;


// Compared as Python texts: a prompt or a name may hold characters that have no UTF-8 form
// (a lone surrogate the plug-in escaped into its JSON, a key set through globals()).
bool starts_with(py::handle text, const char* prefix) {
    py::str head(prefix);
    Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool ends_with(py::handle text, const char* suffix) {
    py::str tail(suffix);
    Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), tail.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// ---------------------------------------------------------------------------------------------
// CompletionItem

void item_post_init(py::object self) {
    if (self.attr("type_text").is_none()) self.attr("type_text") = self.attr("py_type");
}

py::object item_eq(py::object self, py::object other) {
    if (!py::isinstance(other, g_state.module.attr("CompletionItem"))) return py::bool_(false);
    return py::bool_(py::object(self.attr("name")).equal(other.attr("name")));
}

py::int_ item_hash(py::object self) { return py::int_(py::hash(self.attr("name"))); }

py::dict item_payload(py::object self) {
    py::dict payload;
    for (const char* key : {"name", "py_type", "type_text", "tail_text"}) payload[key] = self.attr(key);
    return payload;
}

// ---------------------------------------------------------------------------------------------
// Completer

void completer_post_init(py::object self) {
    py::object prompt = self.attr("data").attr("get")("prompt", "");
    self.attr("prompt") = prompt.is_none() ? py::str("") : prompt;
}

py::object completer_log_payload(py::object self) {
    py::object shown = tk::module("tessaly.vexil.ide.commands.command_base").attr("IdeCommand").attr("log_payload")(self);
    if (shown.contains("prompt") && PyUnicode_Check(py::object(shown["prompt"]).ptr()))
        shown["prompt"] = ide::sanitize_name(shown["prompt"]);
    return shown;
}

bool dunders_allowed() {
    py::object settings = ide::settings().attr("completion");
    py::object flag = py::hasattr(settings, "include_dunders") ? settings.attr("include_dunders")
                                                               : settings.attr("dunder_names");
    return tk::truthy(flag);
}

py::object filter_candidates(py::object self, py::object items) {
    py::str prompt = self.attr("prompt");
    py::object hidden = self.attr("hidden_names");
    bool dunders = dunders_allowed();
    py::set kept;
    for (auto item : items) {
        py::object name = item.attr("name");
        py::str text(name);
        if (hidden.contains(name)) continue;
        if (starts_with(text, "__qz_")) continue;
        if (starts_with(text, "_") && !starts_with(prompt, "_")) continue;
        if (starts_with(text, "__") && !starts_with(prompt, "__")) continue;
        bool dunder = py::len(text) >= 4 && starts_with(text, "__") && ends_with(text, "__");
        if (!dunders && (dunder || text.equal(py::str("__")))) continue;
        kept.add(item);
    }
    return kept;
}

py::object candidates_missing(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Every "_" counts as "zzzzzzzzzz", so a name sorts after those with a letter or digit there.
py::str sort_key(py::handle item) {
    return py::str(item.attr("name")).attr("replace")("_", "zzzzzzzzzz");
}

py::list suggest(py::object self) {
    py::object kept = self.attr("filter_candidates")(self.attr("candidates")());
    py::list ordered = tk::builtin("sorted")(kept, py::arg("key") = py::cpp_function(&sort_key));
    return ordered;
}

// ---------------------------------------------------------------------------------------------
// Completer.Return

py::dict return_payload(py::object self) {
    py::list items;
    for (auto item : self.attr("suggestions")) items.append(item.attr("payload")());
    py::dict payload;
    payload["suggestions"] = items;
    py::object base = tk::module("tessaly.vexil.ide.commands.command_base").attr("IdeCommand").attr("Return");
    py::object more = base.attr("payload")(self);
    if (PyDict_Update(payload.ptr(), more.ptr()) < 0) throw py::error_already_set();
    return payload;
}

py::dict return_log_payload(py::object self) {
    py::dict shown;
    shown["suggestions_n"] = py::len(self.attr("suggestions"));
    return shown;
}

}  // namespace

TESSALY_MODULE(ide_completion_completer) {
    g_state.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    py::object abc = tk::module("abc").attr("ABC");
    py::object command = tk::module("tessaly.vexil.ide.commands.command_base").attr("IdeCommand");
    py::object str_type = tk::builtin("str");

    py::object marker = tk::make_exception(m, "MemberReadFailed", PyExc_Exception);
    completion::set_member_read_failed(marker);

    tk::RecordBuilder item(m, "CompletionItem");
    item.doc("One suggestion of a completion answer.");
    item.field(tk::Field::required("name", str_type));
    item.field(tk::Field::required("py_type", str_type));
    item.field(tk::Field::with_default("type_text", py::none()));
    item.field(tk::Field::with_default("tail_text", py::none()));
    item.post_init(&item_post_init);
    item.def("__eq__", &item_eq).def("__hash__", &item_hash).def("payload", &item_payload);
    item.finish();

    tk::RecordBuilder completer(m, "Completer", py::make_tuple(command, abc));
    completer.doc("The base of the completion commands.");
    completer.field(tk::Field::required("prompt", str_type).no_init());
    py::set hidden;
    hidden.add(py::str("__debug__"));
    completer.attr("hidden_names", hidden);
    completer.attr("log_full", py::bool_(false));
    completer.post_init(&completer_post_init);
    completer.def("log_payload", &completer_log_payload);
    completer.def("filter_candidates", &filter_candidates, py::arg("candidates"));
    completer.def("candidates", &candidates_missing);
    completer.def("suggest", &suggest);
    completer.def("get_member", &completion::get_member, py::arg("obj"), py::arg("name"));
    completer.def("safe_repr", &completion::safe_repr, py::arg("obj"));
    completer.def("type_name", &completion::type_name, py::arg("obj"));
    completer.def("signature_text", &completion::signature_text, py::arg("obj"));
    completer.def("doc_text", &completion::doc_text, py::arg("obj"));
    completer.def("builtin_signature", &completion::builtin_signature, py::arg("obj"));
    completer.def("describe", &completion::describe, py::arg("obj"), py::arg("key") = py::none());
    py::object completer_cls = completer.finish();

    tk::RecordBuilder answer(m, "Return", py::make_tuple(command.attr("Return")));
    answer.qualname("Completer.Return");
    answer.doc("The suggestions answered to a completion request.");
    answer.attr("log_full", py::bool_(false));
    answer.field(tk::Field::required("suggestions"));
    answer.def("payload", &return_payload).def("log_payload", &return_log_payload);
    completer_cls.attr("Return") = answer.finish(false);

    m.attr("__all__") = py::list(py::make_tuple("CompletionItem"));
}
