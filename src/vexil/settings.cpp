// The engine's developer settings: a few internal switches and three shared groups of
// sub-settings (test harness, logging, code completion).
//
// The record is built from fixed defaults at every call of get_settings; nothing fills it from
// a file, the environment or the command line. Readers call get_settings at the moment they
// need a value and keep no record. The three sub-records are class attributes of Settings,
// shared by every record, and get their defaults assigned again at every call.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <initializer_list>
#include <utility>

namespace py = pybind11;

namespace {

// The fields of TestingSettings, in declaration order, with the type each is declared with.
struct FieldDecl {
    const char* name;
    const char* type;  // "bool", "int", "float", "str", "path": each optional unless noted
    bool optional;
};

const FieldDecl kTestingFields[] = {
    {"attach_debugger", "bool", true},
    {"debugger_port", "int", true},
    {"test_server_port", "int", true},
    {"start_test_server", "bool", true},
    {"test_server_timeout", "int", true},
    {"fail_source_processing", "bool", true},
    {"fail_injection", "bool", true},
    {"raise_startup_error", "bool", true},
    {"fail_import", "bool", true},
    {"fail_reload", "bool", true},
    {"fail_frame_reload", "bool", true},
    {"empty_run_start", "bool", true},
    {"offline_account_service", "bool", true},
    {"empty_reload_event", "bool", true},
    {"end_delay", "float", true},
    {"run_start_delay", "float", true},
};

const FieldDecl kLoggingFields[] = {
    {"verbose", "bool", true},
    {"initial_capacity", "int", false},
    {"max_capacity", "int", false},
    {"flush_interval", "float", false},
    {"debug", "bool", true},
};

const FieldDecl kCompletionFields[] = {
    {"include_builtins", "bool", true},
    {"dunder_names", "bool", true},
};

// The own fields of Settings that the class declares (log_file is assigned, not declared).
const FieldDecl kSettingsFields[] = {
    {"test_kind", "str", true},
    {"home_folder_override", "path", true},
    {"debug", "bool", true},
    {"sanitize", "bool", true},
    {"stub_debugger", "bool", true},
    {"import_watcher", "bool", true},
};

// An optional field is declared `T | None`: a types.UnionType, equal to typing.Optional[T] and
// read the same by typing.get_type_hints, made without importing typing.
py::object annotation_type(const FieldDecl& f) {
    py::object t = std::string(f.type) == "path" ? tk::module("pathlib").attr("Path") : tk::builtin(f.type);
    if (!f.optional) return t;
    PyObject* optional = PyNumber_Or(t.ptr(), Py_None);
    if (!optional) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(optional);
}

template <std::size_t N>
py::dict annotations(const FieldDecl (&fields)[N]) {
    py::dict out;
    for (const FieldDecl& f : fields) out[f.name] = annotation_type(f);
    return out;
}

// A plain record class: the fields are declared with a type and no class-level default, so a
// field exists on an object only once get_settings has assigned it.
template <std::size_t N>
py::object record_class(py::module_& m, const char* name, const char* doc, const FieldDecl (&fields)[N]) {
    tk::ClassBuilder cls(m, name);
    cls.doc(doc);
    cls.attr("__annotations__", annotations(fields));
    return cls.finish();
}

// The settings class: immortal (tk::keep), set by each run of the body.
py::handle g_settings_cls;

// The defaults get_settings assigns, in the order it assigns them: the record's own fields and
// those of the three shared records. Made by the first run of the body, immortal.
struct Defaults {
    py::handle own, testing, log, completion;
};
Defaults g_defaults;

py::handle make_defaults(std::initializer_list<std::pair<const char*, py::object>> values) {
    py::dict d;
    for (const auto& [name, value] : values) d[name] = value;
    return tk::keep(d);
}

void set_defaults() {
    if (g_defaults.own) return;
    py::none none;
    py::dict testing;
    for (const FieldDecl& f : kTestingFields) testing[f.name] = none;
    g_defaults.testing = tk::keep(testing);
    g_defaults.own = make_defaults({{"test_kind", none}, {"home_folder_override", none}, {"debug", none},
                                    {"sanitize", py::bool_(true)}, {"import_watcher", py::bool_(true)},
                                    {"log_file", none}, {"stub_debugger", none}});
    g_defaults.log = make_defaults({{"verbose", py::bool_(false)}, {"initial_capacity", py::int_(5)},
                                    {"max_capacity", py::int_(50)},
                                    {"flush_interval", py::int_(30)},  // an integer, although declared as a float
                                    {"debug", py::bool_(false)}});
    g_defaults.completion = make_defaults({{"include_builtins", py::bool_(true)}, {"dunder_names", py::bool_(true)}});
}

// The defaults assigned as attributes (the records are plain objects: an assignment is an entry
// of the instance dictionary), all of a record's fields in one step.
void assign(py::handle record, py::handle defaults) {
    PyObject* d = PyObject_GenericGetDict(record.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    int status = PyDict_Update(d, defaults.ptr());
    Py_DECREF(d);
    if (status != 0) throw py::error_already_set();
}

// Readers call this at every use, several times for each module the engine loads.
py::object get_settings() {
    // 1. A new record without arguments; 2. every switch of the shared testing record off;
    // 3. the record's own fields; 4. the shared logging record; 5. the shared completion record.
    py::object s = py::reinterpret_borrow<py::object>(g_settings_cls)();
    assign(tk::get_attr(s, tk::name("testing")), g_defaults.testing);
    assign(s, g_defaults.own);
    assign(tk::get_attr(s, tk::name("log")), g_defaults.log);
    assign(tk::get_attr(s, tk::name("completion")), g_defaults.completion);
    return s;
}

}  // namespace

TESSALY_MODULE(settings) {

    py::object testing_cls = record_class(m, "TestingSettings", "Switches of the outside test harness; none means off.",
                                          kTestingFields);
    py::object logging_cls = record_class(m, "LoggingSettings", "Settings of the logging facility.", kLoggingFields);
    py::object completion_cls =
        record_class(m, "CompletionSettings", "Settings of IDE code completion.", kCompletionFields);

    tk::ClassBuilder settings(m, "Settings");
    settings.doc("The developer settings record; get one from get_settings.");
    // The path field's type is pathlib's Path, imported here: a run imports pathlib right after in
    // any case (the run command's target and the Core's root are paths), and annotations made on
    // first read would leave a stand-in in the class body that typing.get_type_hints and
    // inspect.get_annotations cannot read.
    settings.attr("__annotations__", annotations(kSettingsFields));
    settings.attr("testing", testing_cls());
    settings.attr("log", logging_cls());
    settings.attr("completion", completion_cls());
    g_settings_cls = tk::keep(settings.finish());
    set_defaults();

    m.def("get_settings", &get_settings, "A new settings record with every field at its default.");
    py::list all;
    all.append("get_settings");
    m.attr("__all__") = all;
}
