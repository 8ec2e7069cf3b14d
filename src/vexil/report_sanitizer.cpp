// The sanitizer: turns the user's names and paths into pseudonyms before they leave the process
// or reach a report. A pseudonym is a word of the fixed word list, taken in order, with the
// number of the pass through the list appended after the first pass; the same name keeps its
// pseudonym until the map is cleared. Any failure inside an operation is logged and the
// operation returns the failure text instead.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/report_sanitizer.h"
#include "vexil/utils/misc.h"
#include "vexil/pseudonym_words.h"

#include <cctype>
#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.report_sanitizer";
constexpr const char* kFailText = "<sanitize_fail>";

// Set while this thread reports a sanitizer failure: the report itself passes through the
// sanitizer (the traceback text), and a failure there must not report itself again and again.
thread_local int t_reporting = 0;

// The engine's Sanitizer: made by the first run of the body, immortal (a body that runs again
// binds the same one).
py::handle g_sanitizer;

py::object settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }

bool sanitizing() { return py::bool_(settings().attr("sanitize")); }

// Runs `work` inside the sanitizer's guard; the failure text when the guard suppressed an error.
py::object guarded(py::object self, const std::function<py::object()>& work) {
    return tk::within(self.attr("guard")(), work, py::str(kFailText));
}

py::object name_of(py::object self, py::object name) {
    return guarded(self, [&]() -> py::object {
        if (!sanitizing()) return name;
        if (!py::isinstance<py::str>(name)) throw py::type_error("a name to sanitize must be text");
        std::string text = name.cast<std::string>();
        if (text.size() >= 2 && text.compare(0, 2, "__") == 0 && text.compare(text.size() - 2, 2, "__") == 0)
            return name;
        for (py::handle pattern : self.attr("allow_patterns"))
            if (!pattern.attr("fullmatch")(name).is_none()) return name;
        py::dict pseudonyms = self.attr("pseudonyms");
        if (pseudonyms.contains(name)) {
            py::object known = pseudonyms[name];
            if (py::bool_(known)) return known;
        }
        py::object words = vexil::pseudonym_words::words();
        Py_ssize_t count = py::len(pseudonyms);
        Py_ssize_t size = py::len(words);
        std::string pseudonym = py::str(words[py::int_(count % size)]).cast<std::string>();
        if (count / size != 0) pseudonym += std::to_string(count / size);
        py::str result(pseudonym);
        pseudonyms[name] = result;
        return std::move(result);
    });
}

// A folder that is the file system's root would match every path separator of the text.
bool replaceable_folder(py::object pathlib, py::str folder) {
    if (!py::len(folder)) return false;
    py::object path = pathlib.attr("Path")(folder);
    return !path.equal(path.attr("parent"));
}

// A character that goes on a file or folder name: an occurrence of a folder's text next to one
// is part of another name ("/x/proj" in "/x/project2" or "/y/x/proj"), not the folder. Bytes of
// a non-ASCII character count as name characters.
bool continues_name(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '_' || c == '-' || c == '.';
}

// The text with each whole occurrence of the folder's text put as the marker. Both are taken
// as the file system's bytes: a folder whose name is not UTF-8 is held in the texts as
// surrogate escapes (os.getcwd, a traceback's file names), which strict UTF-8 cannot encode.
py::str replace_folder(py::str text, py::str folder, const std::string& marker) {
    std::string text_spare, folder_spare;
    const std::string_view in = tk::fs_view(text, text_spare), what = tk::fs_view(folder, folder_spare);
    std::string out;
    std::size_t from = 0, at;
    bool changed = false;
    while ((at = in.find(what, from)) != std::string_view::npos) {
        std::size_t end = at + what.size();
        bool before_ok = at == 0 || !(continues_name(in[at - 1]) || in[at - 1] == '/');
        bool after_ok = end == in.size() || !continues_name(in[end]);
        out.append(in.substr(from, at - from));
        if (before_ok && after_ok) {
            out += marker;
            changed = true;
        } else {
            out.append(what);
        }
        from = end;
    }
    if (!changed) return text;
    out.append(in.substr(from));
    return tk::fs_text(out);
}

}  // namespace

py::object vexil::report_sanitizer::sanitizer() { return tk::module_state(g_sanitizer, kModuleName); }

py::object vexil::report_sanitizer::sanitize_path(py::handle path) {
    return sanitizer().attr("sanitize_path")(path);
}

py::object vexil::report_sanitizer::sanitize_dotted_name(py::handle name) {
    return sanitizer().attr("sanitize_dotted_name")(name);
}

TESSALY_MODULE(report_sanitizer) {
    py::object re = tk::module("re");

    // The scope that every operation runs its work in.
    tk::ClassBuilder guard(m, "_SanitizeGuard");
    guard.def("__enter__", [](py::object self) {
        self.attr("logger") = tk::logger_named(py::str(kModuleName));
        return self;
    });
    guard.def("__exit__", [](py::object self, py::object type, py::object value, py::object) {
        if (value.is_none() || !py::isinstance(value, py::handle(PyExc_Exception))) return false;
        if (!settings().attr("test_kind").is_none()) return false;
        if (t_reporting) return true;
        ++t_reporting;
        try {
            self.attr("logger").attr("warning")("Could not sanitize", py::arg("exc_info") = true);
        } catch (...) {
            --t_reporting;
            throw;
        }
        --t_reporting;
        return true;
    });
    py::object guard_cls = guard.finish();

    tk::ClassBuilder b(m, "Sanitizer");
    py::list patterns;
    for (const char* p : {"\\*+", "~", "tessaly", "py", ".*pydev.*", "<.*>"}) patterns.append(re.attr("compile")(p));
    b.attr("allow_patterns", patterns);
    b.attr("fail_text", py::str(kFailText));
    b.def("__init__", [](py::object self) { self.attr("pseudonyms") = py::dict(); });
    b.def("guard", [guard_cls](py::object) { return guard_cls(); });
    b.def("sanitize_name", &name_of, py::arg("self"), py::arg("name"));
    b.def(
        "sanitize_dotted_name",
        [](py::object self, py::object name) {
            return guarded(self, [&]() -> py::object {
                if (!sanitizing()) return name;
                py::list parts;
                for (py::handle part : name.attr("split")(".")) {
                    if (!py::len(part)) {  // "a..b" keeps its empty middle part
                        parts.append(part);
                        continue;
                    }
                    parts.append(name_of(self, py::reinterpret_borrow<py::object>(part)));
                }
                return py::str(".").attr("join")(parts);
            });
        },
        py::arg("self"), py::arg("name"));
    b.def(
        "sanitize_path",
        [](py::object self, py::object path) {
            return guarded(self, [&]() -> py::object {
                if (!sanitizing()) return py::str(path);
                py::object pathlib = tk::module("pathlib");
                py::object whole = pathlib.attr("Path")(path);
                py::list parts(whole.attr("parts"));
                bool rooted = py::len(whole.attr("root")) != 0;
                bool windows = vexil::platform_info::is_windows();
                // Only the root itself is left out; a relative path keeps its first folder and
                // stays relative.
                std::size_t first = (!windows && rooted) ? 1 : 0;
                py::list replaced;
                for (std::size_t i = first; i < parts.size(); ++i) {
                    py::object part = pathlib.attr("Path")(parts[i]);
                    py::object stem = name_of(self, part.attr("stem"));
                    replaced.append(py::str(stem) + py::str(part.attr("suffix")));
                }
                py::str joined = py::str("/").attr("join")(replaced);
                if (windows || rooted) return py::str("/") + joined;
                return std::move(joined);
            });
        },
        py::arg("self"), py::arg("path"));
    b.def(
        "sanitize_object",
        [](py::object self, py::object symbol) {
            return guarded(self, [&]() { return symbol.attr("describe")(py::arg("sanitize") = true); });
        },
        py::arg("self"), py::arg("symbol"));
    b.def(
        "sanitize_symbol",
        [](py::object self, py::object action) {
            return guarded(self, [&]() { return action.attr("describe")(py::arg("sanitize") = true); });
        },
        py::arg("self"), py::arg("action"));
    b.def(
        "sanitize_symbols",
        [](py::object self, py::object actions) {
            return guarded(self, [&]() -> py::object {
                py::list out;
                for (py::handle action : actions) out.append(self.attr("sanitize_symbol")(action));
                return std::move(out);
            });
        },
        py::arg("self"), py::arg("actions"));
    b.def(
        "sanitize_path_text",
        [](py::object self, py::object text) {
            return guarded(self, [&]() -> py::object {
                if (!sanitizing()) return text;
                py::object pathlib = tk::module("pathlib");
                py::module_ package = tk::module("tessaly");
                py::str engine = py::str(pathlib.attr("Path")(package.attr("__file__")).attr("parent"));
                py::str cwd = py::str(tk::module("os").attr("getcwd")());
                py::str home = py::str(pathlib.attr("Path").attr("home")());
                py::str result = py::str(text);
                if (replaceable_folder(pathlib, engine))
                    result = replace_folder(result, engine, ".../" + py::str(package.attr("__name__")).cast<std::string>());
                if (replaceable_folder(pathlib, cwd)) result = replace_folder(result, cwd, "<cwd>");
                if (replaceable_folder(pathlib, home)) result = replace_folder(result, home, "<home>");
                return std::move(result);
            });
        },
        py::arg("self"), py::arg("text"));
    b.def("clear", [](py::object self) { self.attr("pseudonyms").attr("clear")(); });
    py::object cls = b.finish();

    if (!g_sanitizer) g_sanitizer = tk::keep(cls());
    m.attr("sanitizer") = g_sanitizer;
    py::list exported;
    exported.append("sanitizer");
    m.attr("__all__") = exported;
}
