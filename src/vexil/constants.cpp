// Values shared by several subsystems: release stages, IDE kinds and the plug-in version the
// engine requires, the product word, the account service address, the product home folder
// with its cache folder and local store, the project configuration path, a few limits, a log
// tag, the byte-constant encoding, the names of the on-disk caches and the message catalogue.
//
// Values are computed once, at load (the two enumerations and the current stage when first
// read); the three folder functions compute their paths at each call. Readers look values up as module attributes at the moment of use.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/constants.h"
#include "vexil/constants_messages.h"

namespace py = pybind11;

namespace {

// A plain class whose attributes are texts.
py::object text_values(py::module_& m, const char* name, std::initializer_list<std::pair<const char*, const char*>> values) {
    tk::ClassBuilder cls(m, name);
    for (const auto& [key, value] : values) cls.attr(key, py::str(value));
    return cls.finish();
}

constexpr const char* kModuleName = "tessaly.vexil.constants";

// The message catalogue: made by the first run of the body, immortal (a body that runs again
// binds the same one).
py::handle g_messages;

py::object constants_module() { return tk::module(kModuleName); }

py::object home_folder() {
    py::object override_base = tk::module("tessaly.vexil.settings").attr("get_settings")().attr("home_folder_override");
    py::object path_cls = tk::module("pathlib").attr("Path");
    py::object base = override_base.is_none() ? path_cls.attr("home")() : path_cls(override_base);
    return base.attr("__truediv__")(".tessaly");
}

py::object cache_folder() {
    py::object mod = constants_module();
    // The stage is prod until one is set: current_stage (with the Stage enumeration) is made only
    // when first read, and prod's folder needs neither.
    PyObject* set = PyDict_GetItemWithError(PyModule_GetDict(mod.ptr()), py::str("current_stage").ptr());
    if (!set && PyErr_Occurred()) throw py::error_already_set();
    if (!set) return home_folder().attr("__truediv__")("cache");
    py::object stage = py::reinterpret_borrow<py::object>(set);
    py::object name = stage.equal(mod.attr("Stage").attr("prod"))
                          ? py::str("cache")
                          : py::str("cache_") + py::str(stage.attr("value"));
    return home_folder().attr("__truediv__")(name);
}

py::object config_file() { return home_folder().attr("__truediv__")("config.json"); }

// The two enumerations and the current stage, made when first read (an enumeration is costly to
// make, and a run reads none of them unless its stage is set). Each is made once for the
// module object that asks.
py::object make_value(py::str name) {
    py::module_ m = constants_module();
    std::string which = name;
    if (which == "current_stage") return m.attr("Stage").attr("prod");
    if (which == "Stage")
        return tk::make_enum(m, "Stage", {{"local", py::str("local")},
                                          {"ci", py::str("ci")},
                                          {"stage", py::str("stage")},
                                          {"prod", py::str("prod")}}, py::none(), py::none(), false);
    return tk::make_enum(m, "LogTag", {{"Desync", py::str("Desync")}}, py::none(), tk::module("builtins").attr("str"), false);
}

}  // namespace

py::object vexil::constants::messages() { return tk::module_state(g_messages, kModuleName); }

py::object vexil::constants::message_text(const char* name) {
    py::object text = messages().attr(name);
    if (PyCallable_Check(text.ptr())) text = text();
    return text;
}

py::object vexil::constants::home_folder() { return ::home_folder(); }

py::object vexil::constants::get(const char* name) { return constants_module().attr(name); }

TESSALY_MODULE(constants) {

    for (const char* name : {"Stage", "current_stage", "LogTag"})
        tk::lazy_module_value(m, name, py::cpp_function(&make_value, py::arg("name") = py::str(name)));
    text_values(m, "IdeType", {{"PyCharm", "PyCharm"}, {"VsCode", "VsCode"}});
    text_values(m, "RequiredPluginVersion", {{"PyCharm", "1.5.1"}});

    py::list versions;
    for (const char* v : {"3.8", "3.9", "3.10", "3.11"}) versions.append(v);
    m.attr("SUPPORTED_PYTHON_VERSIONS") = versions;
    // The address is a setting of the environment (with the built-in address as its default).
    m.attr("ACCOUNT_SERVICE_URL") = tk::module("tessaly.lib.environ").attr("env").attr("account_service_url");
    m.attr("PRODUCT_NAME") = py::str("tessaly");

    py::object messages_cls = entry::make_messages(m);
    if (!g_messages) g_messages = tk::keep(messages_cls());
    m.attr("messages") = g_messages;

    m.def("home_folder", &home_folder, "The product home folder: .tessaly in the home (or override) folder.");
    m.def("cache_folder", &cache_folder, "The folder of the on-disk analysis cache, inside the home folder.");
    m.def("config_file", &config_file, "The local JSON store of the user's state, inside the home folder.");

    m.attr("PROJECT_CONFIG_PATH") = tk::module("pathlib").attr("Path")("tessaly_config.py").attr("absolute")();
    m.attr("WATCHED_FILES_WARNING_LIMIT") = 500;
    m.attr("INJECTED_LINE_OFFSET") = 10000;
    m.attr("BYTES_TEXT_ENCODING") = py::str("iso-8859-1");
    text_values(m, "CacheName", {{"sources", "sources"}, {"debug", "debug"}, {"run", "run"}});

    py::list all;
    for (const char* name : {"SUPPORTED_PYTHON_VERSIONS", "ACCOUNT_SERVICE_URL", "messages", "PROJECT_CONFIG_PATH",
                             "config_file", "CacheName", "IdeType", "home_folder", "cache_folder", "current_stage",
                             "Stage"})
        all.append(name);
    m.attr("__all__") = all;
}
