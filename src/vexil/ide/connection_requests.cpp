// The fields each IDE command reads from its request, and of what kind each must be. A request
// the plug-in sends with a field missing or of another kind is no command: the connection logs
// it and drops it, as it drops text that is no JSON, instead of letting the command fail midway
// (a list of paths that is a number fails only when the command runs, as if the engine broke).
// Values a field's kind admits but the command cannot use (a frame id that is no number, an
// unknown completion mode) fail the command's own set-up, which the connection treats alike.
#include "vexil/ide/connection_parts.h"

#include "common/py.h"
#include "common/toolkit.h"

#include <initializer_list>
#include <string_view>

namespace py = pybind11;

namespace {

enum class Kind {
    Text,           // a JSON string
    OptionalText,   // a string or null; may be left out
    Integer,        // a JSON integer (not true or false)
    TextList,       // an array of strings
    QuickConfig,    // an object whose known entries are texts, and "always_collect_memory" a boolean
};

struct Field {
    const char* name;
    Kind kind;
};

struct Request {
    const char* id;
    std::initializer_list<Field> fields;
};

// "frame_id" is read by the frame commands' own set-up, whatever the interpreter makes an
// integer of (a number, a text of digits), and is not listed; nor is the debugger's "thread_id"
// of a local completion, compared as it comes. A completion's "mode" is 0 or 1: which of them,
// its set-up tells.
const Request kRequests[] = {
    {"QuickConfig", {{"content", Kind::QuickConfig}}},
    {"ReloadFile", {{"file", Kind::Text}, {"content", Kind::Text}}},
    {"UpdateOpenFiles", {{"files", Kind::TextList}}},
    {"GetGlobalCompletion", {{"file", Kind::Text}, {"mode", Kind::Integer}, {"prompt", Kind::OptionalText},
                             {"parent", Kind::OptionalText}}},
    {"GetLocalCompletion", {{"file", Kind::Text}, {"mode", Kind::Integer}, {"prompt_line", Kind::Integer},
                            {"frame_name", Kind::OptionalText}, {"prompt", Kind::OptionalText},
                            {"parent", Kind::OptionalText}}},
    {"GetFrameCompletion", {{"file", Kind::Text}, {"mode", Kind::Integer}, {"prompt", Kind::OptionalText},
                            {"parent", Kind::OptionalText}}},
    {"GetImportCompletion", {{"prompt", Kind::OptionalText}, {"parent", Kind::OptionalText}}},
    {"GetFromImportCompletion", {{"from_module", Kind::Text}, {"prompt", Kind::OptionalText}}},
};

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_integer(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

bool is_text_list(py::handle v) {
    if (!PyList_Check(v.ptr())) return false;
    for (py::handle item : v)
        if (!is_text(item)) return false;
    return true;
}

// The JSON type of a received value, as the plug-in's side names it.
const char* json_type(py::handle v) {
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return "a boolean";
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return "a number";
    if (is_text(v)) return "a text";
    if (PyList_Check(v.ptr())) return "an array";
    return "an object";
}

std::string should_be(const std::string& field, const char* should, py::handle value) {
    return field + " should be " + should + ", not " + json_type(value);
}

// The quick configuration's entries as its readers take them; entries it does not know pass.
std::optional<std::string> quick_config_problem(const std::string& field, py::handle v) {
    if (!PyDict_Check(v.ptr())) return should_be(field, "an object", v);
    for (const char* key : {"error_handling_mode", "profiler", "frame_scope", "cumulate_type"}) {
        PyObject* entry = PyDict_GetItemString(v.ptr(), key);
        if (entry && !is_text(entry)) return should_be(field + "[\"" + key + "\"]", "a text", entry);
    }
    PyObject* memory = PyDict_GetItemString(v.ptr(), "always_collect_memory");
    if (memory && !PyBool_Check(memory)) return should_be(field + "[\"always_collect_memory\"]", "true or false", memory);
    return std::nullopt;
}

// What is wrong with `value` as the field `field` (its name, quoted) of its kind.
std::optional<std::string> kind_problem(Kind kind, const std::string& field, py::handle value) {
    switch (kind) {
        case Kind::Text:
            if (!is_text(value)) return should_be(field, "a text", value);
            break;
        case Kind::OptionalText:
            if (!value.is_none() && !is_text(value)) return should_be(field, "a text or null", value);
            break;
        case Kind::Integer:
            if (!is_integer(value)) return should_be(field, "an integer", value);
            break;
        case Kind::TextList:
            if (!is_text_list(value)) return should_be(field, "a list of texts", value);
            break;
        case Kind::QuickConfig: return quick_config_problem(field, value);
    }
    return std::nullopt;
}

bool optional(Kind kind) { return kind == Kind::OptionalText; }

}  // namespace

std::optional<std::string> ide::request_problem(py::handle id, py::handle data) {
    std::string_view wanted = tk::text_view(id);
    for (const Request& request : kRequests) {
        if (wanted != request.id) continue;
        for (const Field& field : request.fields) {
            PyObject* value = PyDict_GetItemString(data.ptr(), field.name);
            if (!value) {
                if (optional(field.kind)) continue;
                return std::string("\"") + field.name + "\" is missing";
            }
            std::optional<std::string> problem = kind_problem(field.kind, std::string("\"") + field.name + "\"", value);
            if (problem) return problem;
        }
        return std::nullopt;
    }
    return std::nullopt;
}
