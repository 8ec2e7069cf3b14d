// Values shared by several subsystems: release stages, IDE kinds and the plug-in version the
// engine requires, the product word, the account service address, the product home folder
// with its cache folder and local store, the project configuration path, a few limits, a log
// tag, the byte-constant encoding, the names of the on-disk caches and the message catalogue.
//
// Values are computed once, at load, but for the two enumerations and current_stage, made when
// first read; the three folder functions compute their paths at each call. Readers look values
// up as module attributes at the moment of use.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/constants.h"
#include "vexil/constants_messages.h"

#include <cctype>
#include <string>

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

// The enumerations Stage and LogTag: made when first asked for (making the two costs more than
// the rest of the body, and a run may never ask), then immortal; a body that runs again binds
// the same ones.
py::handle g_stage, g_log_tag;

// Making an enumeration runs Python code, where another thread may make it too: the first kept
// is the one every reader gets.
py::object kept_enum(py::handle& kept, const char* name, const std::vector<std::pair<std::string, py::object>>& members,
                     py::object mixin) {
    if (!kept) {
        py::object made = tk::make_enum(tk::module(kModuleName), name, members, py::none(), std::move(mixin), false);
        if (!kept) kept = tk::keep(made);
    }
    return py::reinterpret_borrow<py::object>(kept);
}

py::object make_stage() {
    return kept_enum(g_stage, "Stage",
                     {{"local", py::str("local")}, {"ci", py::str("ci")}, {"stage", py::str("stage")},
                      {"prod", py::str("prod")}},
                     py::none());
}

py::object make_current_stage() { return make_stage().attr("prod"); }

py::object make_log_tag() { return kept_enum(g_log_tag, "LogTag", {{"Desync", py::str("Desync")}}, tk::builtin("str")); }

// Binds a value of the enumerations now when an earlier body made them, else when first asked for.
void bind_now_or_on_first_use(py::module_& m, const char* name, py::handle made, py::object (*make)()) {
    if (made)
        m.attr(name) = make();
    else
        tk::lazy_module_value(m, name, py::cpp_function(make, py::name(name)));
}

py::object constants_module() { return tk::module(kModuleName); }

py::object home_folder() {
    py::object override_base = tk::module("tessaly.vexil.settings").attr("get_settings")().attr("home_folder_override");
    py::object path_cls = tk::module("pathlib").attr("Path");
    py::object base = override_base.is_none() ? path_cls.attr("home")() : path_cls(override_base);
    return base.attr("__truediv__")(".tessaly");
}

py::object cache_folder() {
    py::object mod = constants_module();
    // current_stage not yet read nor set is the production stage, whose folder is "cache": the
    // Stage enumeration need not be made for it.
    if (!py::dict(mod.attr("__dict__")).contains("current_stage")) return home_folder().attr("__truediv__")("cache");
    py::object stage = mod.attr("current_stage");
    py::object name = stage.equal(mod.attr("Stage").attr("prod"))
                          ? py::str("cache")
                          : py::str("cache_") + py::str(stage.attr("value"));
    return home_folder().attr("__truediv__")(name);
}

py::object config_file() { return home_folder().attr("__truediv__")("config.json"); }

}  // namespace

py::object vexil::constants::messages() { return tk::module_state(g_messages, kModuleName); }

py::object vexil::constants::message_text(const char* name) {
    py::object text = messages().attr(name);
    if (PyCallable_Check(text.ptr())) text = text();
    return text;
}

py::object vexil::constants::home_folder() { return ::home_folder(); }

bool vexil::constants::usage_service_configured() {
    py::object url = get("ACCOUNT_SERVICE_URL");
    if (!PyUnicode_Check(url.ptr())) return false;
    std::string text = url.cast<std::string>();
    std::size_t start = text.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    std::size_t end = text.find_first_of("/?#", start);
    std::string host = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    return !(host == "invalid" || (host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0));
}

py::object vexil::constants::get(const char* name) { return constants_module().attr(name); }

TESSALY_MODULE(constants) {

    bind_now_or_on_first_use(m, "Stage", g_stage, &make_stage);
    bind_now_or_on_first_use(m, "current_stage", g_stage, &make_current_stage);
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
    // The line profiler drops samples of injected lines (numbered from the offset above).
    m.attr("MAX_PROFILED_LINE") = 10000;
    bind_now_or_on_first_use(m, "LogTag", g_log_tag, &make_log_tag);
    m.attr("BYTES_TEXT_ENCODING") = py::str("iso-8859-1");
    text_values(m, "CacheName", {{"sources", "sources"}, {"debug", "debug"}, {"run", "run"}});

    py::list all;
    for (const char* name : {"SUPPORTED_PYTHON_VERSIONS", "ACCOUNT_SERVICE_URL", "messages", "PROJECT_CONFIG_PATH",
                             "config_file", "CacheName", "IdeType", "home_folder", "cache_folder", "current_stage",
                             "Stage"})
        all.append(name);
    m.attr("__all__") = all;
}
