// The engine's one link to the IDE plug-in: a TCP client inside the user's process. The "ide"
// thread checks the plug-in's version, connects, sends the handshake and receives commands,
// one JSON object per line; each complete line is parsed, run and answered on a "cmd-ingester"
// thread of its own, so a slow command never holds up receiving or the other commands (those
// that set the engine's state take effect in the order they arrived: command_order.cpp). Any
// thread sends events through `send_event`; writes to the socket are serialised by `lock`.
//
// Lifecycle: created by the Core (the active files from the environment), started once; with
// no port it never connects. The link is up while `socket` is set. It ends when the IDE
// closes it, when receiving fails, or when a send finds the peer gone: the socket is then
// closed and emptied, so later events are dropped at once instead of failing one by one, and
// the engine never reconnects.
#include "common/py.h"
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "vexil/ide/connection_parts.h"
#include "vexil/ide/neighbours.h"
#include "vexil/ide/semver.h"
#include "vexil/__version__.h"
#include "vexil/utils/misc.h"

#include <chrono>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

constexpr int kConnectAttempts = 5;
constexpr double kAttemptPause = 1.0;
constexpr long kReceiveSize = 4096;
constexpr double kWaitStep = 0.1;
// A line that the peer does not take whole within this time fails (the link is then ended)
// instead of holding the sending thread, which may be a user thread, for good.
constexpr long kSendTimeoutSeconds = 5;
// A line longer than this is dropped whole (with the rest of it as it arrives): nothing the
// plug-in sends comes near it, and the buffer must not grow without bound.
constexpr std::size_t kMaxLine = 64u << 20;
constexpr std::size_t kLoggedIdLength = 100;
constexpr const char* kLinuxDockerHost = "172.17.0.1";
constexpr const char* kLocalHost = "127.0.0.1";

// The module's state: handles kept for the life of the process (a body that runs again
// replaces them).
struct State {
    py::handle module;  // this module
    py::handle logger;  // this module's logger, taken once when the module loads
};
State g_state;

py::object logger() { return py::reinterpret_borrow<py::object>(g_state.logger); }

py::object socket_module() { return tk::module("socket"); }


py::str quoted(py::handle value) {
    std::string text = py::str(value);
    if (text.size() > kLoggedIdLength) text = text.substr(0, kLoggedIdLength) + "...";
    return py::str("\"" + text + "\"");
}

// A received ID that names no command is the sender's text: it is shortened, then sanitized
// like the other names the log shows. It is cut by characters, not bytes, and never taken to
// UTF-8 here: it may hold any character, a lone surrogate among them.
py::str quoted_received_id(py::handle value) {
    py::str text(value);
    bool cut = py::len(text) > kLoggedIdLength;
    if (cut) text = text[py::slice(0, static_cast<py::ssize_t>(kLoggedIdLength), 1)];
    py::str shown(ide::sanitize_name(text));
    return py::str("\"") + shown + py::str(cut ? "...\"" : "\"");
}

// One record at INFO when the message logs in full, else at DEBUG.
void log_message_line(py::handle message, py::str text, py::object data) {
    const char* level = tk::truthy(message.attr("log_full")) ? "info" : "debug";
    logger().attr(level)(text, data);
}

// Logs at ERROR with the traceback of `error`, as inside its `except` block.
void log_error_with_traceback(const char* text, py::error_already_set& error, py::object data = py::none()) {
    tk::attach_traceback(error);
    tk::HandledError handled(error.value());
    logger().attr("error")(text, data, py::arg("exc_info") = true);
}

// ---------------------------------------------------------------------------------------------
// Set-up, state and small operations

void post_init(py::object self) {
    self.attr("_link_ended") = false;
    // Owned by the connection; every line's thread holds the connection, so the order outlives them.
    self.attr("_command_order") =
        py::capsule(new ide::CommandOrder(), [](void* order) { delete static_cast<ide::CommandOrder*>(order); });
    logger().attr("info")("Creating Ide object");
    py::list files = ide::env().attr("active_files").attr("split")(":");
    if (files.contains(py::str(""))) files.attr("remove")(py::str(""));
    self.attr("set_active_files")(tk::builtin("set")(files));
}

void start(py::object self) {
    py::object thread = vexil::threads::managed_thread()(py::arg("target") = self.attr("run"), py::arg("name") = "ide");
    self.attr("thread") = thread;
    thread.attr("start")();
}

bool is_connected(py::object self) { return !self.attr("socket").is_none(); }

py::int_ connection_hash(py::object self) {
    return py::int_(py::hash(py::type::handle_of(self).attr("__name__")));
}

// Shutting the socket down first wakes the "ide" thread if it waits in a receive.
void close_link(py::object self) {
    py::object sock = self.attr("socket");
    if (sock.is_none()) return;
    self.attr("socket") = py::none();
    try {
        sock.attr("shutdown")(socket_module().attr("SHUT_RDWR"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    sock.attr("close")();
}

// The link is over for good: later sends are dropped and waiting for a link returns.
void end_link(py::object self) {
    self.attr("_link_ended") = true;
    close_link(self);
}

void wait_until_connected(py::object self) {
    while (!is_connected(self) && !tk::truthy(self.attr("_link_ended"))) vexil::misc::sleep_seconds(py::float_(kWaitStep));
}

bool is_file_active(py::object self, py::object path) { return self.attr("active_files").contains(path); }

// The breakpoint record type of the debugger bridge, from the bridge's own module.
py::object breakpoint_record_type(py::handle debugger) {
    py::object module = tk::module("sys").attr("modules")[py::type::handle_of(debugger).attr("__module__")];
    return module.attr("BreakpointRecord");
}

void set_active_files(py::object self, py::object files, bool add_breakpoints) {
    py::object path_cls = tk::module("pathlib").attr("Path");
    if (vexil::platform_info::is_windows()) {
        py::list normalised;
        for (auto file : files) normalised.append(py::str(path_cls(file)));
        files = normalised;
    }
    py::object fresh = tk::builtin("set")(files);
    py::object old = self.attr("active_files");
    py::object removed = old.attr("__sub__")(fresh);
    py::object added = fresh.attr("__sub__")(old);
    if (!tk::truthy(removed) && !tk::truthy(added)) return;
    self.attr("active_files") = fresh.attr("copy")();

    py::list shown;
    for (auto file : self.attr("active_files")) shown.append(ide::sanitize_path(file));
    logger().attr("info")(py::str("Active files: ") + py::str(shown));

    py::object debugger = self.attr("core").attr("debugger");
    if (debugger.is_none() || !tk::truthy(debugger.attr("enabled")) || !add_breakpoints) return;
    py::object record = breakpoint_record_type(debugger);
    for (auto file : self.attr("active_files"))
        if (tk::truthy(path_cls(file).attr("exists")())) debugger.attr("add_breakpoints")(record(file, -1));
    for (auto file : removed)
        if (tk::truthy(path_cls(file).attr("exists")())) debugger.attr("remove_breakpoint")(record(file, -1));
}

// ---------------------------------------------------------------------------------------------
// Sending

// The socket's send time-out (SO_SNDTIMEO), to the microsecond.
void set_send_timeout(py::handle sock, std::chrono::microseconds span) {
    long seconds = static_cast<long>(span.count() / 1000000), micros = static_cast<long>(span.count() % 1000000);
    py::object socket = socket_module();
    py::bytes packed = tk::module("struct").attr("pack")("ll", seconds, micros);
    sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_SNDTIMEO"), packed);
}

// Writes the whole line within kSendTimeoutSeconds in all, or raises TimeoutError. The socket's
// time-out bounds one send() call only: a peer that takes a little of a long line in every such
// span would hold the sender for as long as the line lasts, so each call gets what is left of
// the line's own time.
void send_within_time(py::handle sock, py::bytes line) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(kSendTimeoutSeconds);
    py::object send = sock.attr("send");
    py::object rest = py::memoryview(line);
    Py_ssize_t left = py::len(line);
    bool shortened = false;  // the socket's time-out is less than the full span
    while (left > 0) {
        Py_ssize_t sent = tk::call_parking(send, rest).cast<Py_ssize_t>();
        left -= sent;
        if (left == 0) break;
        rest = rest[py::slice(py::int_(sent), py::none(), py::none())];
        auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        if (remaining.count() <= 0) tk::raise_py(PyExc_TimeoutError, "the IDE took no whole line in time");
        set_send_timeout(sock, remaining);
        shortened = true;
    }
    if (shortened) set_send_timeout(sock, std::chrono::seconds(kSendTimeoutSeconds));
}

// Writes one line. A link that was up and has ended drops the line; sending on a link that
// never came up is a broken precondition. An operating-system error (the peer gone, the send
// timed out) loses the line and ends the link.
void send_payload(py::object self, py::object message, py::object payload) {
    if (self.attr("socket").is_none() && !tk::truthy(self.attr("_link_ended"))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::str text = message.attr("to_json")(payload);
    py::bytes line = text.attr("encode")("utf-8") + py::bytes("\n");
    py::object lock = self.attr("lock");
    std::optional<py::error_already_set> failure;
    tk::call_parking(lock.attr("acquire"));
    py::object sock = self.attr("socket");
    if (!sock.is_none()) {
        try {
            send_within_time(sock, line);
        } catch (py::error_already_set& e) {
            failure.emplace(std::move(e));
        }
    }
    lock.attr("release")();
    if (sock.is_none()) {
        logger().attr("debug")(py::str("Ide not connected, dropping ") + py::str(message.attr("ID")));
        return;
    }
    if (!failure) return;
    if (!failure->matches(PyExc_OSError)) throw std::move(*failure);
    std::string what = "Error when sending event " + py::str(message.attr("ID")).cast<std::string>();
    log_error_with_traceback(what.c_str(), *failure);
    end_link(self);
}

// Whether an event sent now would go anywhere: over the link, into the test harness's record of
// the IDE messages, or into the debug log as dropped. A sender may skip making an event that
// would not (the IDE's event classes load with the first event made).
bool takes_events(py::object self) {
    if (is_connected(self)) return true;
    py::object probe = ide::test_probe();
    if (py::hasattr(probe, "record_ide_message")) {
        // A probe that cannot say keeps everything.
        if (!py::hasattr(probe, "records_ide_messages") || tk::truthy(probe.attr("records_ide_messages")())) return true;
    }
    py::object manager = py::getattr(logger(), "manager", py::none());
    if (manager.is_none()) return true;
    return py::int_(manager.attr("level")).cast<long>() <= 10;
}

void send_event(py::object self, py::object event) {
    py::object wire = event.attr("to_dict")();
    py::object id = event.attr("ID");
    if (wire.is_none()) {
        logger().attr("info")(py::str("Got None payload for ") + quoted(id) + py::str(", not sending"));
        return;
    }
    py::object probe = ide::test_probe();
    if (py::hasattr(probe, "record_ide_message")) probe.attr("record_ide_message")(wire);
    if (!is_connected(self)) {
        logger().attr("debug")(py::str("Ide not connected, dropping ") + py::str(id));
        return;
    }
    log_message_line(event, py::str("Sending event ") + py::str(id), event.attr("log_payload")());
    send_payload(self, event, wire);
}

// ---------------------------------------------------------------------------------------------
// Receiving and answering commands

// A request that is no command: logged with why and its size (its text may hold a file's
// content, and never reaches the log), and answered with nothing, as a failed command is.
py::object malformed(py::handle text, const std::string& reason) {
    py::dict shown;
    shown["reason"] = py::str(reason);
    shown["payload_size"] = py::len(text);
    logger().attr("error")("Malformed cmd", shown);
    return py::none();
}

// The command's set-up reads and converts its fields: a value of the right kind that it cannot
// use (a frame id that is no number, a completion mode it does not know) fails there, with one
// of these. Any other failure is the engine's own, and reaches the thread's guard.
bool request_value_error(py::error_already_set& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_KeyError) ||
           e.matches(PyExc_OverflowError);
}

py::object parse_command(py::object self, py::object text) {
    py::object data;
    try {
        data = tk::module("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        // Nesting deeper than the decoder's recursion limit is the request's fault too.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        // The text may be a file's content: the log shows its size only.
        py::dict shown;
        shown["payload_size"] = py::len(text);
        log_error_with_traceback("Malformed cmd", e, shown);
        return py::none();
    }
    if (!PyDict_Check(data.ptr())) return malformed(text, "the request is no JSON object");
    PyObject* found = PyDict_GetItemString(data.ptr(), "ID");
    if (!found) return malformed(text, "the request has no \"ID\"");
    py::object id = py::reinterpret_borrow<py::object>(found);
    if (!PyUnicode_Check(id.ptr())) return malformed(text, "the request's \"ID\" is no text");
    py::object commands = g_state.module.attr("IdeConnection").attr("commands");
    if (!commands.contains(id)) {
        logger().attr("error")(py::str("Unknown IDE command ") + quoted_received_id(id));
        return py::none();
    }
    if (std::optional<std::string> problem = ide::request_problem(id, data))
        return malformed(text, py::str(id).cast<std::string>() + ": " + *problem);
    py::object command;
    try {
        command = commands[id](py::arg("data") = data, py::arg("ide") = self, py::arg("core") = self.attr("core"));
    } catch (py::error_already_set& e) {
        if (!request_value_error(e)) throw;
        py::dict shown;
        shown["reason"] = py::str(id) + py::str(": a field's value does not fit the command");
        shown["payload_size"] = py::len(text);
        log_error_with_traceback("Malformed cmd", e, shown);
        return py::none();
    }
    py::dict shown;
    shown["payload"] = command.attr("log_payload")();
    log_message_line(command, py::str("Received cmd ") + quoted(id), shown);
    return command;
}

ide::CommandOrder& command_order(py::handle self) {
    return *static_cast<ide::CommandOrder*>(self.attr("_command_order").cast<py::capsule>());
}

// A command that refuses its request answers none and sends nothing, like a failed one. A line
// with its arrival number (the "ide" thread's hand-over) keeps its place in the order of the
// commands that apply in arrival order; one without runs at once.
void handle_command_text(py::object self, py::object text, py::object arrival) {
    std::optional<ide::CommandTurn> turn;
    if (!arrival.is_none()) turn.emplace(command_order(self), arrival.cast<std::uint64_t>());
    py::object command = self.attr("parse_command")(text);
    if (command.is_none()) return;
    if (turn) {
        std::string kind;
        bool ordered = tk::truthy(py::getattr(command, "in_arrival_order", py::bool_(false)));
        if (ordered) kind = py::str(command.attr("ID"));
        turn->take(ordered ? &kind : nullptr);
    }
    py::object answer = command.attr("execute")();
    if (answer.is_none()) return;
    py::object wire = answer.attr("to_dict")();
    if (wire.is_none() || !tk::truthy(wire)) return;
    wire["ID"] = command.attr("data").attr("pop")("ID");
    py::dict shown;
    shown["payload"] = answer.attr("log_payload")();
    log_message_line(answer, py::str("Sending return"), shown);
    self.attr("send_payload")(answer, wire);
}

void hand_over(py::object self, const std::string& line) {
    bool blank = line.find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank) return;
    PyObject* decoded = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "strict");
    if (!decoded) {
        py::error_already_set e;
        py::dict shown;
        shown["payload_size"] = line.size();
        log_error_with_traceback("Malformed cmd", e, shown);
        return;
    }
    py::object text = py::reinterpret_steal<py::object>(decoded);
    ide::CommandOrder& order = command_order(self);
    std::uint64_t number = order.arrive();
    try {
        py::object thread = vexil::threads::managed_thread()(py::arg("target") = self.attr("handle_command_text"),
                                                                 py::arg("name") = "cmd-ingester",
                                                                 py::arg("args") = py::make_tuple(text, py::int_(number)));
        thread.attr("start")();
    } catch (...) {
        order.parsed(number, nullptr);  // a line that never runs holds up no later one
        throw;
    }
}

// Hands over every complete line as soon as its newline arrives; what follows the last newline
// waits for the rest of its line. Lines are decoded whole, so a character split between two
// pieces arrives intact. Returns when the IDE closes the connection.
void receive_lines(py::object self, py::object sock) {
    std::string pending;
    bool dropping = false;  // inside a line that went over the limit
    py::object recv = sock.attr("recv");
    while (true) {
        py::bytes piece = tk::call_parking(recv, kReceiveSize);
        std::string bytes = piece;
        if (bytes.empty()) return;
        std::size_t start = 0;
        for (std::size_t nl = bytes.find('\n'); nl != std::string::npos; nl = bytes.find('\n', start)) {
            if (!dropping) {
                pending.append(bytes, start, nl - start + 1);
                hand_over(self, pending);
            }
            pending.clear();
            dropping = false;
            start = nl + 1;
        }
        if (!dropping) pending.append(bytes, start, std::string::npos);
        if (pending.size() > kMaxLine) {
            py::dict shown;
            shown["limit"] = kMaxLine;
            logger().attr("error")("Dropping an overlong line from the IDE", shown);
            pending.clear();
            dropping = true;
        }
    }
}

py::str choose_host() {
    py::object env = ide::env();
    if (!tk::truthy(env.attr("docker"))) return py::str(kLocalHost);
    if (tk::truthy(vexil::platform_info::fact("is_linux")())) return py::str(kLinuxDockerHost);
    return py::str(env.attr("docker_host"));
}

// Up to five attempts with a pause after each failure; the connected socket, or none.
py::object connect_with_attempts(py::object address) {
    py::object socket = socket_module();
    std::optional<py::error_already_set> last;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        try {
            tk::call_parking(sock.attr("connect"), address);
            return sock;
        } catch (py::error_already_set& e) {
            sock.attr("close")();
            last.emplace(std::move(e));
        }
        vexil::misc::sleep_seconds(py::float_(kAttemptPause));
    }
    vexil::terminal::print_error(py::str("Could not connect to IDE after 5 tries."));
    log_error_with_traceback("Could not connect to IDE. Giving up", *last);
    return py::none();
}

void connect_and_listen(py::object self) {
    py::object port = self.attr("port");
    py::str host = choose_host();
    py::dict shown;
    shown["host"] = host;
    shown["port"] = port;
    logger().attr("info")("Connecting to IDE", shown);
    py::object sock = connect_with_attempts(py::make_tuple(host, port));
    if (sock.is_none()) {
        self.attr("_link_ended") = true;
        return;
    }
    set_send_timeout(sock, std::chrono::seconds(kSendTimeoutSeconds));
    self.attr("socket") = sock;
    try {
        py::object version = py::str(vexil::kVersion);
        self.attr("send_event")(tk::module("tessaly.vexil.ide.events").attr("HandshakeEvent")(version));
        receive_lines(self, sock);
    } catch (py::error_already_set& e) {
        // A send that found the peer gone has ended the link and closed the socket under the
        // receive: that is the end of the link, not an error of its own.
        bool ended = tk::truthy(self.attr("_link_ended"));
        end_link(self);
        if (ended && e.matches(PyExc_OSError)) return;
        throw;
    }
    end_link(self);
}

// ---------------------------------------------------------------------------------------------
// The plug-in version

// The required version is the engine's own constant: a text there that is no version is a fault.
ide::semver::Version required_version(py::handle text) {
    std::string value = py::str(text);
    std::optional<ide::semver::Version> v = ide::semver::parse(value);
    if (!v) tk::raise_py(PyExc_ValueError, value + " is not valid SemVer string");
    return *v;
}

// Equality is the only test: a plug-in whose version text is no version at all is as
// incompatible as an older or newer one. An IDE type with no required version gets no link.
bool check_plugin_version(py::object self) {
    py::object env = ide::env();
    py::object ide_type = env.attr("ide").attr("type");
    if (!tk::truthy(ide_type)) ide_type = ide::constant("IdeType").attr("PyCharm");
    py::object versions = self.attr("required_plugin_versions");
    if (!versions.contains(ide_type)) {
        logger().attr("message")(ide::messages().attr("ide_type_unsupported")(py::str(ide_type)),
                                 py::arg("error") = true);
        return false;
    }
    py::object required_text = versions[ide_type];
    ide::semver::Version required = required_version(required_text);
    std::string given_text = py::str(env.attr("ide").attr("plugin_version"));
    std::optional<ide::semver::Version> given = ide::semver::parse(given_text);
    if (given && required == *given) return true;
    py::object text = ide::messages().attr("plugin_incompatible")(py::str(required_text));
    logger().attr("message")(text, py::arg("error") = true);
    vexil::misc::exit_with_code(py::int_(1));
    return false;
}

void run(py::object self) {
    py::object port = self.attr("port");
    if (port.is_none() || !tk::truthy(port)) {
        self.attr("_link_ended") = true;
        return;
    }
    if (!tk::truthy(self.attr("check_plugin_version")())) {
        self.attr("_link_ended") = true;
        return;
    }
    self.attr("connect_and_listen")();
}

// The registered commands: every public class of the commands package that derives from
// IdeCommand, leaves no operation abstract and does not name the abstract-base marker among
// its direct bases, by its ID.
py::dict command_table() {
    py::module_ package = tk::module("tessaly.vexil.ide.commands");
    py::object base = package.attr("IdeCommand");
    py::object abc = tk::module("abc").attr("ABC");
    py::object isabstract = tk::module("inspect").attr("isabstract");
    py::dict table;
    for (auto name : package.attr("__all__")) {
        py::object cls = package.attr(name);
        if (!PyType_Check(cls.ptr()) || !PyObject_IsSubclass(cls.ptr(), base.ptr())) continue;
        if (tk::truthy(isabstract(cls)) || cls.attr("__bases__").contains(abc)) continue;
        table[cls.attr("ID")] = cls;
    }
    return table;
}

}  // namespace

TESSALY_MODULE(ide_connection) {
    g_state.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    g_state.logger = tk::keep(m.attr("logger"));
    py::object builtins = tk::module("builtins");

    tk::RecordBuilder conn(m, "IdeConnection");
    conn.doc("The engine's link to the IDE plug-in.");
    conn.field(tk::Field::required("core", py::str("Core")));
    conn.field(tk::Field::required("port"));
    conn.field(tk::Field::with_default("socket", py::none()).no_init());
    conn.field(tk::Field::with_factory("lock", tk::module("threading").attr("Lock")).no_init());
    conn.field(tk::Field::with_default("thread", py::none()).no_init());
    conn.field(tk::Field::with_factory("active_files", builtins.attr("set")).no_init());
    conn.post_init(&post_init);
    conn.def("start", &start);
    conn.def("reinstall_hooks", [](py::object) {});
    conn.def_property("is_connected", &is_connected);
    conn.def("send_payload", &send_payload, py::arg("message"), py::arg("payload"));
    conn.def("send_event", &send_event, py::arg("event"));
    conn.def("takes_events", &takes_events);
    conn.def("check_plugin_version", &check_plugin_version);
    conn.def("connect_and_listen", &connect_and_listen);
    conn.def("run", &run);
    conn.def("handle_command_text", &handle_command_text, py::arg("text"), py::arg("arrival") = py::none());
    conn.def("parse_command", &parse_command, py::arg("text"));
    conn.def("close", &close_link);
    conn.def("__hash__", &connection_hash);
    conn.def("wait_until_connected", &wait_until_connected);
    conn.def("is_file_active", &is_file_active, py::arg("path"));
    conn.def("set_active_files", &set_active_files, py::arg("files"), py::arg("add_breakpoints") = true);
    py::dict required;
    required[ide::constant("IdeType").attr("PyCharm")] = ide::constant("RequiredPluginVersion").attr("PyCharm");
    conn.attr("required_plugin_versions", required);
    // The commands (and the events they answer with) load when the first command comes: a run
    // without the IDE never needs them.
    conn.lazy_attr("commands", py::cpp_function(&command_table, py::name("command_table")));
    conn.finish();

    m.attr("__all__") = py::list(py::make_tuple("IdeConnection"));
}
