// The run session: `RunTracker`, the one per engine process that the Core builds, gives the run
// its id, tells child processes which run started them, registers the run with the usage-events
// service on the session worker and offers the run (`current_run`, `run`) to which the engine
// hands its telemetry events.
//
// Nothing on the start path waits for the network or loads the web modules: the registration is
// a job of the session worker, which first waits for the Core to be installed (the start record
// reads the Core's configuration, debugger and fast-debug state). What the start record says of
// the user is sanitized or a keyed digest: the working directory, the arguments, the watched
// paths and the package names go through the sanitizer; the hardware address and the login
// name are sent only as HMACs under the user's private key, which never leaves the machine.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/__version__.h"
#include "vexil/cache_seal.h"
#include "vexil/core_access.h"
#include "vexil/report_sanitizer.h"
#include "vexil/telemetry/run_session_parts.h"
#include "vexil/telemetry/telemetry.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.telemetry.run_session";
constexpr double kCoreWaitSeconds = 10.0;
// After the Core is installed, the registration waits this long more: loading the web modules
// and reading the machine facts would otherwise compete with the program's own start.
constexpr double kSettleSeconds = 1.0;

py::object logger() { return vexil::run_session::own().attr("logger"); }
py::object env() { return tk::module("tessaly.lib.environ").attr("env"); }
py::object settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }
py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }

// ---------------------------------------------------------------------------------------------
// The start record

// The key of the user's digests: the seal's key; where the home folder holds none and none can
// be made, a key of this process only (the digests then name nobody from one run to the next).
py::bytes digest_key() {
    try {
        return py::bytes(vexil::cache_seal::user_key());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::handle once = tk::made_once([] { return py::object(tk::module("os").attr("urandom")(32)); });
        return py::reinterpret_borrow<py::bytes>(once);
    }
}

// The HMAC-SHA256 of one fact under the user's key, as lower-case hexadecimal.
py::str keyed_digest(const char* purpose, py::object text) {
    py::object message = (py::str(purpose) + py::str(":") + py::str(text)).attr("encode")("utf-8");
    return tk::module("hmac").attr("new")(digest_key(), message, "sha256").attr("hexdigest")();
}

bool is_docker() {
    py::module_ path = tk::module("os.path");
    if (tk::truthy(path.attr("exists")("/.dockerenv"))) return true;
    if (!tk::truthy(path.attr("isfile")("/proc/1/cgroup"))) return false;
    py::object file = tk::builtin("open")("/proc/1/cgroup");
    bool found = false;
    try {
        for (py::handle line : file)
            if (py::str(line).attr("__contains__")("docker").cast<bool>()) {
                found = true;
                break;
            }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return found;
}

py::dict machine_info(py::object) {
    py::module_ platform = tk::module("platform");
    py::dict info;
    info["is_docker"] = is_docker();
    info["is_remote"] = env().attr("remote");
    // The address's text form (48 bits as 0x and digits) kept, from a digest of it.
    std::string digest = keyed_digest("mac_address", tk::module("uuid").attr("getnode")());
    info["mac_address"] = tk::builtin("hex")(tk::builtin("int")(py::str(digest.substr(0, 12)), 16));
    info["operating_system_type"] =
        tk::module("tessaly.vexil.telemetry.web_api.events_service.os_detect").attr("current_os_type")().attr("value");
    info["version"] = platform.attr("version")();
    info["release"] = platform.attr("release")();
    info["architecture"] = py::str(" ").attr("join")(platform.attr("architecture")());
    // 32 hexadecimal digits, as an MD5 of the name would be.
    info["username"] = py::str(keyed_digest("username", tk::module("getpass").attr("getuser")()).cast<std::string>().substr(0, 32));
    return info;
}

// The installed distributions, "name==version", read from the names of their metadata folders
// on sys.path ("name-version.dist-info", "name-version[-pyX.Y].egg-info"), the first of a name
// winning as it does for imports. Neither pkg_resources (which imports setuptools' whole working
// set into the user's process) nor importlib.metadata (which parses every metadata file with
// the e-mail package) is loaded. Names go through the sanitizer.
py::list installed_packages() {
    py::list out;
    py::object seen = py::set();
    py::module_ os = tk::module("os");
    // The project name as pkg_resources keys it: runs of other characters than letters, digits
    // and "." made one "-", lower case.
    py::object normalize = tk::module("re").attr("compile")("[^A-Za-z0-9.]+");
    for (py::handle folder : tk::module("sys").attr("path")) {
        if (!PyUnicode_Check(folder.ptr()) || !tk::truthy(os.attr("path").attr("isdir")(folder))) continue;
        py::list names;
        try {
            names = os.attr("listdir")(folder);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        names.attr("sort")();
        for (py::handle entry : names) {
            std::string name = tk::fs_string(entry);  // a file's name, which may not be UTF-8
            std::size_t suffix = name.size() > 10 && name.compare(name.size() - 10, 10, ".dist-info") == 0 ? 10
                                 : name.size() > 9 && name.compare(name.size() - 9, 9, ".egg-info") == 0 ? 9
                                                                                                         : 0;
            if (!suffix) continue;
            std::string stem = name.substr(0, name.size() - suffix);
            std::size_t dash = stem.find('-');
            if (dash == std::string::npos || dash == 0) continue;
            std::string version = stem.substr(dash + 1);
            version = version.substr(0, version.find('-'));  // an egg's "-py3.11"
            py::object key = normalize.attr("sub")("-", tk::fs_text(stem.substr(0, dash))).attr("lower")();
            if (seen.contains(key)) continue;
            seen.attr("add")(key);
            out.append(py::str(sanitizer().attr("sanitize_dotted_name")(key)) + py::str("==") + tk::fs_text(version));
        }
    }
    return out;
}

py::list sanitized_paths(py::handle paths) {
    py::list out;
    if (paths.is_none()) return out;
    for (py::handle p : paths) out.append(vexil::report_sanitizer::sanitize_path(p));
    return out;
}

py::object attr_truth(py::handle obj, const char* name) {
    if (obj.is_none()) return py::bool_(false);
    return py::bool_(tk::truthy(py::getattr(obj, name, py::bool_(false))));
}

py::dict start_record(py::object self) {
    py::object e = env();
    py::object core = self.attr("core");
    py::list packages = installed_packages();
    py::dict config;
    py::object user_config = py::getattr(core, "config", py::none());
    config["ignored_paths"] = sanitized_paths(py::getattr(user_config, "ignored_paths", py::none()));
    config["watched_paths"] = sanitized_paths(py::getattr(user_config, "watched_paths", py::none()));
    py::list args;
    for (py::handle arg : tk::module("sys").attr("argv")) args.append(sanitizer().attr("sanitize_dotted_name")(py::str(arg)));
    py::list tessalypath;
    py::object path_text = e.attr("tessalypath");
    for (py::handle part : py::str(path_text.is_none() ? py::str("") : py::str(path_text)).attr("split")(":"))
        tessalypath.append(vexil::report_sanitizer::sanitize_path(part));
    py::object cls = py::type::of(self);
    py::object parent = py::none();
    if (tk::truthy(cls.attr("sub_process")) && vexil::telemetry::is_canonical_uuid_object(cls.attr("parent_run_id")))
        parent = cls.attr("parent_run_id");
    py::object ide = e.attr("ide");

    py::dict r;
    r["start"] = tk::module("datetime").attr("datetime").attr("now")(tk::module("datetime").attr("timezone").attr("utc"));
    r["cmd"] = py::str(args);
    r["uuid"] = self.attr("run_id");
    r["parent_uuid"] = parent;
    r["debug"] = attr_truth(py::getattr(core, "debugger", py::none()), "enabled");
    r["fast_debug"] = attr_truth(py::getattr(core, "fast_debug", py::none()), "enabled");
    r["packages"] = packages;
    r["release"] = vexil::kVersion;
    r["working_dir"] = vexil::report_sanitizer::sanitize_path(tk::module("pathlib").attr("Path")(".").attr("absolute")());
    r["config"] = config;
    r["python_major"] = PY_MAJOR_VERSION;
    r["python_minor"] = PY_MINOR_VERSION;
    r["python_patch"] = PY_MICRO_VERSION;
    r["python_architecture"] = "x64";
    r["ide_type"] = ide.attr("type");
    r["ide_name"] = ide.attr("name");
    r["ide_version"] = ide.attr("version");
    r["ide_plugin_version"] = ide.attr("plugin_version");
    r["machine"] = self.attr("machine_info")();
    r["verbose"] = e.attr("verbose");
    r["tessalypath"] = tessalypath;
    r["cache"] = e.attr("cache");
    r["print_logo"] = e.attr("print_logo");
    r["quick_config"] = e.attr("quick_config");
    return r;
}

// The service's message as it may be shown: text only, without control characters.
py::object printable_message(py::handle reply) {
    if (!PyDict_Check(reply.ptr())) return py::none();
    py::object msg = py::reinterpret_borrow<py::dict>(reply).attr("get")("msg");
    if (!PyUnicode_Check(msg.ptr())) return py::none();
    return tk::module("re").attr("sub")("[\\x00-\\x08\\x0b-\\x1f\\x7f-\\x9f]", "", msg);
}

// ---------------------------------------------------------------------------------------------
// RunTracker

// Whether the run's service address names no service (the default address's host is reserved):
// then nothing of the start record is made.
bool no_service(py::object self) {
    py::object url = py::getattr(self.attr("events_api"), "base_url", py::none());
    return PyUnicode_Check(url.ptr()) &&
           tk::truthy(tk::module("tessaly.vexil.telemetry.web_api.http_api").attr("is_reserved_address")(url));
}

void tracker_post_init(py::object self) {
    py::module_ m = vexil::run_session::own();
    self.attr("offline_run") = m.attr("OfflineRun")(self.attr("events_api"), self);
    self.attr("run_id") = vexil::telemetry::new_uuid4_text();
    logger().attr("user_debug")(py::str("Run id: ") + py::str(self.attr("run_id")));
    self.attr("user_uuid") = self.attr("user_db").attr("content").attr("user").attr("uuid");
    // The processes started from here inherit the settings one level deeper (a child's children
    // are grandchildren, which register nothing); only the user's own process names its run as
    // their parent.
    py::object e = env();
    if (!tk::truthy(e.attr("sub_process"))) e.attr("parent_run_id") = self.attr("run_id");
    e.attr("save_to_os_environ")();
    py::object kind = settings().attr("test_kind");
    if (!kind.is_none() && (kind.equal(py::str("unit")) || kind.equal(py::str("integr")))) return;
    if (no_service(self)) return;  // nothing to register with: no worker either
    vexil::run_session::submit(self.attr("start_in_background"), py::tuple());
}

py::object current_run(py::object self) {
    py::object online = self.attr("online_run");
    return online.is_none() ? py::object(self.attr("offline_run")) : online;
}

void start_run(py::object self) {
    if (env().attr("sub_process").cast<long>() > 1) return;
    if (no_service(self)) {
        logger().attr("debug")("No usage-events service configured");
        return;
    }
    logger().attr("debug")("Creating new run");
    py::object record = start_record(self);
    if (tk::truthy(settings().attr("testing").attr("empty_run_start"))) record = py::dict();
    py::object user_db = self.attr("user_db");
    py::object reply = self.attr("events_api").attr("user")(user_db.attr("content").attr("user").attr("uuid"))
                           .attr("start_run")(record);
    py::object online = vexil::run_session::own().attr("OnlineRun")(
        py::arg("events_api") = self.attr("events_api"), py::arg("uuid") = self.attr("run_id"),
        py::arg("message") = printable_message(reply), py::arg("run_session") = self);
    self.attr("offline_run").attr("replay")(online);  // ends by making it the current run
    // A reply's id that is no UUID is not taken: it would go into later requests' URLs.
    py::object given = PyDict_Check(reply.ptr()) ? py::object(py::reinterpret_borrow<py::dict>(reply).attr("get")("user_uuid"))
                                                 : py::object(py::none());
    if (!vexil::telemetry::is_canonical_uuid_object(given)) return;
    self.attr("user_uuid") = given;
    py::object user = user_db.attr("content").attr("user");
    if (py::object(user.attr("uuid")).equal(given)) return;
    logger().attr("warning")("User id changed, using the service's one");
    user.attr("uuid") = given;
    user_db.attr("save")();
}

// Waits (on the session worker) for the Core that built the tracker to be installed, a while
// at most, then registers.
void start_in_background(py::object self) {
    py::object accessor = vexil::core_access::core_accessor();
    for (double waited = 0; waited < kCoreWaitSeconds; waited += 0.02) {
        if (tk::truthy(accessor.attr("is_ready")())) break;
        vexil::misc::sleep_seconds(py::float_(0.02));
    }
    vexil::misc::sleep_seconds(py::float_(kSettleSeconds));
    py::object delay = settings().attr("testing").attr("run_start_delay");
    if (tk::truthy(delay)) vexil::misc::sleep_seconds(delay);
    self.attr("start_run")();
}

void start_session_thread(py::object target, bool in_thread) {
    if (in_thread)
        vexil::run_session::submit(target, py::tuple());
    else
        vexil::run_session::run_guarded(target, py::tuple());
}

py::object current_os_type() {
    return tk::module("tessaly.vexil.telemetry.web_api.events_service.os_detect").attr("current_os_type")();
}

}  // namespace

py::module_ vexil::run_session::own() { return tk::module(kModuleName); }

TESSALY_MODULE(telemetry_run_session) {
    vexil::run_session::define_runs(m);
    py::object e = env();

    tk::RecordBuilder tracker(m, "RunTracker", py::make_tuple(m.attr("ApiHolder")));
    tracker.doc("The run session of this process: the run's id, its registration and its current run.");
    tracker.field(tk::Field::required("user_db"));
    tracker.field(tk::Field::required("core"));
    tracker.field(tk::Field::with_default("run_id", py::str("")).no_init());
    tracker.field(tk::Field::with_default("offline_run", py::none()).no_init());
    tracker.field(tk::Field::with_default("online_run", py::none()).no_init());
    tracker.field(tk::Field::with_default("user_uuid", py::str("")).no_init());
    tracker.attr("name", py::str("trkr"));
    tracker.attr("sub_process", e.attr("sub_process"));
    tracker.attr("parent_run_id", e.attr("parent_run_id"));
    tracker.attr("log_event_class", m.attr("LogTelemetry"));
    tracker.post_init(&tracker_post_init);
    tracker.def("machine_info", &machine_info);
    tracker.def_property("current_run", &current_run);
    tracker.def_property("run", &current_run);
    tracker.def("start_run", &start_run);
    tracker.def("start_in_background", &start_in_background);
    tracker.finish();

    m.def("installed_packages", &installed_packages, "The installed distributions, sanitized name and version.");
    m.def("start_session_thread", &start_session_thread, py::arg("target"), py::arg("in_thread") = true,
          "Runs target on the session worker (or here), dropping its ordinary errors.");
    m.def("current_os_type", &current_os_type);
    m.def("dropped_session_jobs", &vexil::run_session::dropped_jobs, "Jobs dropped because the worker's queue was full.");

    py::list all;
    for (const char* name : {"RunBase", "RunTracker", "OnlineRun", "OfflineRun", "TimedRecord", "LogTelemetry",
                             "PathTelemetry", "ReloadTelemetry", "FileErrorTelemetry", "UserErrorTelemetry",
                             "FrameErrorTelemetry", "ExtensionUseTelemetry"})
        all.append(name);
    m.attr("__all__") = all;
}
