// The completion of import statements: the modules an import can name (the top-level ones on
// the search path and in the module table, or the sub-modules of a package) and the names a
// from-import can take from a module.
//
// Completion never imports anything: a module that the program has not loaded is not looked
// into (importing would run its top-level code in the user's process on the IDE's request);
// sub-modules are listed from the package's folders without loading them. The module table
// and a module's namespace are walked as copies, which the program's other threads cannot
// change under the walk.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"

#include <string>

namespace py = pybind11;

namespace {


// Builds the answers to two IDE completion commands. import_candidates lists modules by scanning
// folders and, without a parent, adds those already loaded; from_import_candidates lists the
// namespace of one loaded module. Each command's post-init runs the Completer's set-up first, then
// copies its own field out of the request data, which the candidate functions read later. Both
// commands find modules through resolve_module on their common base class, and nothing is kept
// between requests.
py::module_ completer_module() { return tk::module("tessaly.vexil.ide.completion.completer"); }
py::object completer_class() { return completer_module().attr("Completer"); }

py::object make_item(py::object name, py::object py_type, py::object tail = py::none()) {
    return completer_module().attr("CompletionItem")(name, py_type, py::none(), tail);
}

// A missing __path__ and one set to None both mean a plain module. The pending error must be
// cleared, or it would surface in a later Python call.
bool is_package(py::handle module) {
    PyObject* path = PyObject_GetAttrString(module.ptr(), "__path__");
    if (!path) {
        PyErr_Clear();
        return false;
    }
    bool package = path != Py_None;
    Py_DECREF(path);
    return package;
}

// ---------------------------------------------------------------------------------------------
// ModuleCompletion

// The loaded module of that dotted name, or none.
py::object resolve_module(py::object, py::object name) {
    // The whole dotted name is one key of the module table, so "json.decoder" is found only if
    // that sub-module itself is loaded. A lookup that raises, as with an unhashable name, counts
    // as not loaded.
    try {
        return tk::module("sys").attr("modules").attr("get")(name);
    } catch (py::error_already_set&) {
        return py::none();
    }
}

// ---------------------------------------------------------------------------------------------
// GetImportCompletionCommand

void import_post_init(py::object self) {
    completer_class().attr("__post_init__")(self);
    // A request without a parent gives None here, which import_candidates takes as a request for
    // top-level modules.
    self.attr("parent") = self.attr("data").attr("get")("parent");
}

py::object import_log_payload(py::object self) {
    py::object shown = completer_class().attr("log_payload")(self);
    // The parent may be None, so only text is sanitized.
    if (shown.contains("parent") && PyUnicode_Check(py::object(shown["parent"]).ptr()))
        shown["parent"] = ide::sanitize_name(shown["parent"]);
    return shown;
}

py::set list_loaded_modules(py::object, py::object prefix) {
    bool any = prefix.is_none() || !tk::truthy(prefix);
    std::string wanted = any ? std::string() : std::string(py::str(prefix));
    py::set items;
    py::set names;
    py::list entries = py::list(tk::module("sys").attr("modules").attr("items")());
    for (auto entry : entries) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        if (!PyUnicode_Check(pair[0].ptr())) continue;
        std::string key = py::str(pair[0]);
        // Without a prefix only undotted keys pass. With one, the test is on plain text at
        // position 0: "json" keeps "json" and "json.decoder", but "jsonschema" too.
        if (any ? key.find('.') != std::string::npos : key.rfind(wanted, 0) != 0) continue;
        py::object module = pair[1];
        // The item shows the module's own __name__, not its key, so a module registered under two
        // keys is offered once. A None entry in the table has no __name__ and is skipped.
        py::object name = py::getattr(module, "__name__", py::none());
        if (name.is_none() || names.contains(name)) continue;
        names.add(name);
        items.add(make_item(name, py::str(is_package(module) ? "package" : "module")));
    }
    return items;
}

py::set import_candidates(py::object self) {
    py::set items;
    py::object iter_modules = tk::module("pkgutil").attr("iter_modules");
    py::object parent = self.attr("parent");
    if (!parent.is_none() && tk::truthy(parent)) {
        py::object module = self.attr("resolve_module")(parent);
        // A parent that is not loaded, or is no package, yields an empty set rather than an error.
        if (module.is_none() || !py::hasattr(module, "__path__")) return items;
        py::object owner = module.attr("__name__");
        // No prefix is passed to iter_modules, so names come back short: for the parent "json",
        // "decoder" and not "json.decoder". The package's name fills the item's type position.
        for (auto info : iter_modules(py::list(module.attr("__path__"))))
            items.add(make_item(info.attr("name"), owner));
        return items;
    }
    py::list search;
    py::set seen;
    py::list path = py::list(tk::module("sys").attr("path"));
    path.append(tk::module("os").attr("getcwd")());
    for (auto entry : path) {
        // Keeps the first of equal entries, so the working directory appended above is not scanned
        // twice when the path already names it.
        if (!PyUnicode_Check(entry.ptr()) || !py::len(entry) || seen.contains(entry)) continue;
        seen.add(entry);
        search.append(entry);
    }
    for (auto info : iter_modules(search))
        items.add(make_item(info.attr("name"), py::str(tk::truthy(info.attr("ispkg")) ? "package" : "module")));
    // Adds modules that a folder scan cannot find, such as the built-in sys. A module found both
    // ways merges into one item only if the two items compare equal.
    for (auto item : list_loaded_modules(self, py::none())) items.add(item);
    return items;
}

// ---------------------------------------------------------------------------------------------
// GetFromImportCompletionCommand

void from_import_post_init(py::object self) {
    completer_class().attr("__post_init__")(self);
    // Unlike parent, this key is mandatory: its absence raises KeyError, one of the errors that
    // parse_command in connection.cpp logs as a malformed request.
    self.attr("from_module") = self.attr("data")["from_module"];
}

py::object from_import_log_payload(py::object self) {
    py::object shown = completer_class().attr("log_payload")(self);
    if (PyUnicode_Check(py::object(shown["from_module"]).ptr()))
        shown["from_module"] = ide::sanitize_name(shown["from_module"]);
    return shown;
}

py::set from_import_candidates(py::object self) {
    py::set items;
    py::object module = self.attr("resolve_module")(self.attr("from_module"));
    if (module.is_none()) return items;
    py::dict ns = ide::copy_dict(module.attr("__dict__"));
    py::object exported = ns.attr("get")("__all__");
    // A missing or empty __all__ filters nothing, so underscore names and the module's own imports
    // are offered too.
    bool filtered = !exported.is_none() && tk::truthy(exported);
    for (auto entry : ns) {
        // The walk is over the namespace, so a name that __all__ lists but the module has not yet
        // defined is not offered.
        if (filtered && !exported.contains(entry.first)) continue;
        py::object value = py::reinterpret_borrow<py::object>(entry.second);
        items.add(make_item(py::reinterpret_borrow<py::object>(entry.first), self.attr("type_name")(value),
                            self.attr("describe")(value)));
    }
    return items;
}

// Shared by both commands; suggest is looked up on the object, so a subclass can replace it.
py::object execute(py::object self) { return completer_class().attr("Return")(self.attr("suggest")()); }

}  // namespace

TESSALY_MODULE(ide_completion_import_completion) {
    py::object abc = tk::module("abc").attr("ABC");

    // ABC must stay a direct base here: command_table in connection.cpp leaves out classes that
    // name it among their own bases. The two commands inherit it only indirectly.
    tk::RecordBuilder base(m, "ModuleCompletion", py::make_tuple(completer_class(), abc));
    base.doc("The base of import completion: finds a loaded module by its dotted name.");
    base.def("resolve_module", &resolve_module, py::arg("name"));
    py::object base_cls = base.finish();

    tk::RecordBuilder import(m, "GetImportCompletionCommand", py::make_tuple(base_cls));
    import.doc("Completes the module names of an import statement.");
    import.attr("ID", py::str("GetImportCompletion"));
    import.field(tk::Field::required("parent").no_init());
    import.post_init(&import_post_init);
    import.def("list_loaded_modules", &list_loaded_modules, py::arg("prefix") = py::none());
    import.def("candidates", &import_candidates);
    import.def("execute", &execute);
    import.def("log_payload", &import_log_payload);
    import.finish();

    tk::RecordBuilder from_import(m, "GetFromImportCompletionCommand", py::make_tuple(base_cls));
    from_import.doc("Completes the names a from-import can take from a module.");
    from_import.attr("ID", py::str("GetFromImportCompletion"));
    // parse_command constructs a command from data, ide and core alone, so this field gets its
    // value in from_import_post_init.
    from_import.field(tk::Field::required("from_module").no_init());
    from_import.post_init(&from_import_post_init);
    from_import.def("candidates", &from_import_candidates);
    from_import.def("execute", &execute);
    from_import.def("log_payload", &from_import_log_payload);
    from_import.finish();

    m.attr("__all__") = py::list(py::make_tuple("GetImportCompletionCommand", "GetFromImportCompletionCommand"));
}
