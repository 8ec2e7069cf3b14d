// Terminal output outside the logging facility: 24-bit colour escapes, the logo, the cursor,
// a spinner for slow work, and the three print functions (errors in red on the process's real
// error stream, user messages and warnings in the accent colour).
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/__version__.h"
#include "vexil/utils/misc.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The spinner's frames, two Braille patterns each.
constexpr std::array<std::array<std::uint16_t, 2>, 56> kFrames = {{
    {0x2880, 0x2800}, {0x2840, 0x2800}, {0x2804, 0x2800}, {0x2882, 0x2800}, {0x2842, 0x2800},
    {0x2805, 0x2800}, {0x2883, 0x2800}, {0x2843, 0x2800}, {0x280D, 0x2800}, {0x288B, 0x2800},
    {0x284B, 0x2800}, {0x280D, 0x2801}, {0x288B, 0x2801}, {0x284B, 0x2801}, {0x280D, 0x2809},
    {0x280B, 0x2809}, {0x280B, 0x2809}, {0x2809, 0x2819}, {0x2809, 0x2819}, {0x2809, 0x2829},
    {0x2808, 0x2899}, {0x2808, 0x2859}, {0x2888, 0x2829}, {0x2840, 0x2899}, {0x2804, 0x2859},
    {0x2882, 0x2829}, {0x2842, 0x2898}, {0x2805, 0x2858}, {0x2883, 0x2828}, {0x2843, 0x2890},
    {0x280D, 0x2850}, {0x288B, 0x2820}, {0x284B, 0x2880}, {0x280D, 0x2841}, {0x288B, 0x2801},
    {0x284B, 0x2801}, {0x280D, 0x2809}, {0x280B, 0x2809}, {0x280B, 0x2809}, {0x2809, 0x2819},
    {0x2809, 0x2819}, {0x2809, 0x2829}, {0x2808, 0x2899}, {0x2808, 0x2859}, {0x2808, 0x2829},
    {0x2800, 0x2899}, {0x2800, 0x2859}, {0x2800, 0x2829}, {0x2800, 0x2898}, {0x2800, 0x2858},
    {0x2800, 0x2828}, {0x2800, 0x2890}, {0x2800, 0x2850}, {0x2800, 0x2820}, {0x2800, 0x2880},
    {0x2800, 0x2840},
}};

// UTF-8 of a code point of the Basic Multilingual Plane.
void append_utf8(std::string& out, std::uint16_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const std::vector<std::string>& frame_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const auto& frame : kFrames) {
            std::string text;
            for (std::uint16_t cp : frame) append_utf8(text, cp);
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

// Colour only where a terminal reads the text, as command-line tools have it: a NO_COLOR
// variable that is set and not empty turns it off, else a FORCE_COLOR one turns it on, else the
// stream must be a terminal. Read at each call, so a program or test that changes the
// environment or its streams is followed.
bool set_and_not_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool colour_for(py::handle stream) {
    if (set_and_not_empty("NO_COLOR")) return false;
    if (set_and_not_empty("FORCE_COLOR")) return true;
    if (stream.is_none()) return false;
    try {
        return tk::truthy(stream.attr("isatty")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // a closed stream, or one without isatty
    }
}

py::str paint(py::object text, py::object color, bool on) {
    if (!on) return py::str(text);
    return py::str("\x1b[38;2;{};{};{}m{}\x1b[0m").format(color[py::int_(0)], color[py::int_(1)],
                                                           color[py::int_(2)], text);
}

// Text coloured for the standard output, where the engine's own lines go.
py::str colored(py::object text, py::object color) {
    return paint(text, color, colour_for(tk::module("sys").attr("stdout")));
}

py::object stdout_stream() { return tk::module("sys").attr("stdout"); }

void write_stdout(const char* text) {
    py::object out = stdout_stream();
    out.attr("write")(py::str(text));
    out.attr("flush")();
}

void hide_cursor() { write_stdout("\x1b[?25l"); }
void show_cursor() { write_stdout("\x1b[?25h"); }

// The stream for the engine's prints: the standard stream the process started with, except in
// unit tests, where the current one lets the test capture the text. A stream the program put in
// sys.stdout or sys.stderr since is its own: a capture of its output (redirect_stdout, doctest's
// examples, a test runner's buffer) must not receive the engine's lines.
py::object process_stream(py::module_ terminal, const char* name) {
    py::module_ sys = tk::module("sys");
    py::object test_kind = terminal.attr("get_settings")().attr("test_kind");
    // The test kinds are text (an enum of str): the unit kind is the text "unit".
    if (!test_kind.is_none() && test_kind.equal(py::str("unit"))) return sys.attr(name);
    return sys.attr((std::string("__") + name + "__").c_str());
}

py::object error_stream(py::module_ terminal) { return process_stream(terminal, "stderr"); }

// The spinner thread's loop. Its calls go through call_parking: the thread is a daemon and may
// be sleeping or writing when the interpreter shuts down.
bool stopped(py::handle stop) { return py::bool_(tk::call_parking(py::object(stop.attr("is_set")))); }

void write_frame(py::handle text) {
    py::object out = stdout_stream();
    tk::call_parking(py::object(out.attr("write")), text);
    tk::call_parking(py::object(out.attr("flush")));
}

void spin(py::object stop, py::object color) {
    const std::vector<std::string> frames = frame_texts();
    py::object sleep = tk::module("time").attr("sleep");
    py::float_ pause(0.1);
    hide_cursor();
    while (!stopped(stop)) {
        for (const std::string& frame : frames) {
            write_frame(colored(py::str("\r" + frame), color));
            if (stopped(stop)) break;
            tk::call_parking(sleep, pause);
            // A block that ended while this frame was shown leaves it as the last one.
            if (stopped(stop)) break;
        }
    }
    tk::call_parking(py::object(stdout_stream().attr("write")), py::str("\r"));
    show_cursor();
}

constexpr const char* kModuleName = "tessaly.vexil.utils.terminal";

py::object accent_color() { return py::make_tuple(255, 114, 0); }

void print_error_to(py::module_ terminal, py::object text) {
    // While a reload holds the program's threads, the message waits for the end of the hold: a
    // write lets the interpreter lock go.
    if (vexil::misc::hold_is_open()) {
        py::object later = py::cpp_function([terminal, text] { print_error_to(terminal, text); });
        if (vexil::misc::hold_defer(later.ptr())) return;
    }
    py::object stream = error_stream(terminal);
    if (stream.is_none()) return;  // no error stream at all (a windowless process)
    stream.attr("write")(paint(text, py::make_tuple(255, 0, 0), colour_for(stream)) + py::str("\n"));
    stream.attr("flush")();
}



// A warning: an error print of the text in the accent colour (coloured for the error stream).
void print_warning_to(py::module_ terminal, py::object text) {
    print_error_to(terminal, paint(text, accent_color(), colour_for(error_stream(terminal))));
}

// One write with its line end: the program's own threads print to the same stream, and a
// message written in pieces could be cut by their lines.
void print_user_text(py::object text) {
    py::object out = process_stream(tk::module(kModuleName), "stdout");
    if (out.is_none()) return;
    out.attr("write")(paint(text, accent_color(), colour_for(out)) + py::str("\n"));
    out.attr("flush")();
}

}  // namespace

py::object vexil::terminal::error_stream() { return ::error_stream(tk::module(kModuleName)); }

void vexil::terminal::print_error(py::handle text) {
    print_error_to(tk::module(kModuleName), py::reinterpret_borrow<py::object>(text));
}

py::str vexil::terminal::colored(py::object text, py::object color) { return ::colored(text, color); }
py::object vexil::terminal::accent_color() { return ::accent_color(); }

void vexil::terminal::print_warning(py::handle text) {
    print_warning_to(tk::module(kModuleName), py::reinterpret_borrow<py::object>(text));
}

void vexil::terminal::print_user(py::handle text) { print_user_text(py::reinterpret_borrow<py::object>(text)); }

TESSALY_MODULE(utils_terminal) {
    py::module_ terminal = m;
    m.attr("TYPE_CHECKING") = false;
    py::object accent = accent_color();
    m.attr("ACCENT_COLOR") = accent;
    m.attr("version") = py::str(vexil::kVersion);
    m.attr("get_settings") = tk::module("tessaly.vexil.settings").attr("get_settings");
    m.attr("ManagedThread") = vexil::threads::managed_thread();

    m.def("colored", &colored, py::arg("text"), py::arg("color"));

    m.def(
        "logo",
        [terminal, accent](py::str suffix, bool plain, bool color) -> py::object {
            const char* block = plain ? "=" : "\u25a0";
            py::str tail = py::len(suffix) ? py::str(" {}").format(suffix) : py::str("");
            py::str title = py::str("Tessaly{} {}").format(tail, terminal.attr("version"));
            py::object bar = py::str(block).attr("__mul__")(py::len(title));
            py::str text = py::str("{}\n{}\n{}").format(bar, title, bar);
            if (color) return colored(text, accent);
            return std::move(text);
        },
        py::arg("suffix"), py::arg("plain") = false, py::arg("color") = true);

    m.def("hide_cursor", &hide_cursor);
    m.def("show_cursor", &show_cursor);

    // The scope object of `spinner`: starts the spinner thread on entry, stops and joins it on
    // the way out, whatever way the block ends.
    tk::ClassBuilder scope(m, "_SpinnerScope");
    scope.def("__init__", [](py::object self, py::object color) { self.attr("color") = color; });
    scope.def("__enter__", [terminal](py::object self) {
        py::object stop = tk::module("threading").attr("Event")();
        py::object color = self.attr("color");
        py::cpp_function loop([stop, color]() { spin(stop, color); });
        py::object thread = terminal.attr("ManagedThread")(py::arg("target") = loop, py::arg("name") = "spinner");
        self.attr("stop") = stop;
        self.attr("thread") = thread;
        thread.attr("start")();
        return py::none();
    });
    scope.def("__exit__", [](py::object self, py::object, py::object, py::object) {
        self.attr("stop").attr("set")();
        // The block may run on a daemon thread, which the interpreter may end while it waits.
        tk::call_parking(py::object(self.attr("thread").attr("join")));
        return false;
    });
    py::object scope_cls = scope.finish();
    m.def("spinner", [scope_cls](py::object color) { return scope_cls(color); },
          py::arg("color") = accent);

    m.def(
        "print_error",
        [terminal](py::object text) { print_error_to(terminal, text); },
        py::arg("text"));
    m.def(
        "print_user",
        &print_user_text,
        py::arg("text"));
    m.def(
        "print_warning",
        [terminal](py::object text) { print_warning_to(terminal, text); },
        py::arg("text"));

    py::list exported;
    for (const char* name : {"spinner", "ACCENT_COLOR", "colored", "logo"}) exported.append(name);
    m.attr("__all__") = exported;
}
