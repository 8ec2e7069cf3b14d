// The wire records of the usage-events service: typed dictionaries (plain dictionaries at run
// time; the types only declare the keys, in order, and each value's type) and `Endpoint`, the
// resource names that go into request URLs. A derived record lists its base's keys first.
//
// The module holds no functions, so it carries no engine marker. It is loaded by the run
// session's thread only: making the typed dictionaries imports `typing`.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// One declared key: its name and its type, written as a code: "s" text, "i" integer, "b"
// boolean, "t" date-time, "u" UUID, "m" map of text to anything, "ls" list of text, "?" prefix
// for a value that may be null, "M" the nested MachineInfo.
using Keys = std::vector<std::pair<const char*, const char*>>;

py::object type_of(py::module_& m, std::string code) {
    py::module_ typing = tk::module("typing");
    if (code[0] == '?') return typing.attr("Optional")[type_of(m, code.substr(1))];
    if (code == "s") return tk::builtin("str");
    if (code == "i") return tk::builtin("int");
    if (code == "b") return tk::builtin("bool");
    if (code == "t") return tk::module("datetime").attr("datetime");
    if (code == "u") return tk::module("uuid").attr("UUID");
    if (code == "m") return typing.attr("Dict")[py::make_tuple(tk::builtin("str"), typing.attr("Any"))];
    if (code == "ls") return typing.attr("List")[tk::builtin("str")];
    if (code == "M") return m.attr("MachineInfo");
    tk::raise_py(PyExc_ValueError, "unknown type code " + code);
}

void record(py::module_& m, const char* name, const Keys& keys) {
    py::dict fields;
    for (const auto& [key, code] : keys) fields[key] = type_of(m, code);
    py::object cls = tk::module("typing").attr("TypedDict")(name, fields);
    cls.attr("__module__") = m.attr("__name__");
    m.attr(name) = cls;
}

const Keys kModuleEvent = {{"datetime", "t"}, {"path", "s"}, {"module", "s"}};

Keys with(Keys base, const Keys& own) {
    base.insert(base.end(), own.begin(), own.end());
    return base;
}

}  // namespace

TESSALY_MODULE(telemetry_web_api_events_service_event_records) {
    tk::mark_plain(m);
    tk::ClassBuilder endpoint(m, "Endpoint");
    endpoint.doc("The service's resource names, as they go into request URLs.");
    for (const char* name : {"run", "user", "reload", "log", "user_error", "frame_error", "extension_use"})
        endpoint.attr(name, py::str(name));
    endpoint.finish();

    record(m, "MachineInfo",
           {{"is_docker", "b"}, {"is_remote", "b"}, {"mac_address", "s"}, {"operating_system_type", "s"},
            {"version", "s"}, {"release", "s"}, {"architecture", "s"}, {"username", "s"}});
    record(m, "RunStart",
           {{"uuid", "s"}, {"parent_uuid", "?s"}, {"release", "s"}, {"working_dir", "s"}, {"cmd", "s"},
            {"debug", "b"}, {"fast_debug", "b"}, {"start", "t"}, {"packages", "ls"}, {"config", "m"},
            {"python_major", "i"}, {"python_minor", "i"}, {"python_patch", "i"}, {"python_architecture", "s"},
            {"ide_type", "?s"}, {"ide_name", "?s"}, {"ide_plugin_version", "?s"}, {"ide_version", "?s"},
            {"machine", "M"}, {"verbose", "?b"}, {"tessalypath", "?ls"}, {"cache", "?b"}, {"print_logo", "?b"},
            {"quick_config", "?s"}});
    record(m, "RunStartReply", {{"msg", "?s"}, {"user_uuid", "s"}});
    record(m, "ModuleEventRecord", kModuleEvent);
    record(m, "LineEventRecord", with(kModuleEvent, {{"line", "i"}}));
    record(m, "ReloadRecord", with(kModuleEvent, {{"actions", "ls"}}));
    record(m, "UserErrorRecord", with(kModuleEvent, {{"line", "i"}}));
    record(m, "FrameErrorRecord", with(kModuleEvent, {{"line", "i"}, {"fullname", "s"}}));
    record(m, "LogRecordPayload",
           {{"datetime", "t"}, {"name", "s"}, {"file", "s"}, {"line", "i"}, {"level", "i"}, {"msg", "s"},
            {"data", "m"}, {"markdown", "ls"}, {"tags", "ls"}});
    record(m, "ExtensionUseRecord", {{"run", "u"}, {"name", "s"}});

    py::list all;
    for (const char* name : {"Endpoint", "MachineInfo", "RunStart", "RunStartReply", "ModuleEventRecord",
                             "LineEventRecord", "ReloadRecord", "UserErrorRecord", "FrameErrorRecord",
                             "LogRecordPayload", "ExtensionUseRecord"})
        all.append(name);
    m.attr("__all__") = all;
}
