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

py::object annotation_type(const FieldDecl& f) {
    py::module_ builtins = tk::module("builtins");
    py::object t;
    std::string type = f.type;
    if (type == "path")
        t = tk::module("pathlib").attr("Path");
    else
        t = builtins.attr(f.type);
    if (f.optional) t = tk::module("typing").attr("Optional")[t];
    return t;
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

py::object get_settings() {
    py::none none;
    // 1. A new record without arguments.
    py::object s = py::reinterpret_borrow<py::object>(g_settings_cls)();
    // 2. Every switch of the shared testing record is off.
    py::object testing = s.attr("testing");
    for (const FieldDecl& f : kTestingFields) testing.attr(f.name) = none;
    // 3. The record's own fields.
    s.attr("test_kind") = none;
    s.attr("home_folder_override") = none;
    s.attr("debug") = none;
    s.attr("sanitize") = true;
    s.attr("import_watcher") = true;
    s.attr("log_file") = none;
    // 4. The shared logging record.
    py::object log = s.attr("log");
    log.attr("verbose") = false;
    log.attr("initial_capacity") = 5;
    log.attr("max_capacity") = 50;
    log.attr("flush_interval") = 30;  // an integer, although declared as a float
    log.attr("debug") = false;
    // 5.
    s.attr("stub_debugger") = none;
    // 6. The shared completion record.
    py::object completion = s.attr("completion");
    completion.attr("include_builtins") = true;
    completion.attr("dunder_names") = true;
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
    settings.attr("__annotations__", annotations(kSettingsFields));
    settings.attr("testing", testing_cls());
    settings.attr("log", logging_cls());
    settings.attr("completion", completion_cls());
    g_settings_cls = tk::keep(settings.finish());

    m.def("get_settings", &get_settings, "A new settings record with every field at its default.");
    py::list all;
    all.append("get_settings");
    m.attr("__all__") = all;
}
