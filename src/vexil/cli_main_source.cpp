// The main program's source file as the interpreter reads it, checked before the program runs,
// so that a bad file ends as it ends under the interpreter: as the user's error, with the
// interpreter's message and status, never as a failure of the engine.
//
// A script (`python file.py`) is read by the interpreter's file tokenizer, which reads the file
// line by line as C strings: what follows a NUL byte on a line is lost together with the line's
// end, so the line runs on into the next one (a line that starts with a NUL byte is lost whole,
// and the file goes on after it: a binary file is read on to its first error). Its
// decoding errors have messages of their own ("Non-UTF-8 code starting with ...", "encoding
// problem: ..."). A module run with -m is compiled from its bytes, as an import compiles it:
// a NUL byte or a decoding error is the compiler's error for those bytes.
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"

namespace py = pybind11;

namespace cli {

namespace {

// The whole file, read and closed.
py::bytes read_bytes(py::handle path) {
    py::object file = tk::builtin("open")(path, "rb");
    py::object data = tk::within(file, [&] { return file.attr("read")(); });
    return data;
}

// The bytes of a script as the file tokenizer keeps them (see above).
std::string script_bytes_as_read(const std::string& data) {
    std::string kept;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        size_t next = end == std::string::npos ? data.size() : end + 1;
        std::string line = data.substr(pos, next - pos);
        size_t nul = line.find('\0');
        if (nul != std::string::npos) line.resize(nul);
        kept += line;
        pos = next;
    }
    return kept;
}

// The encoding name as the tokenizer normalises it ("latin-1" -> "iso-8859-1").
std::string normal_encoding_name(const std::string& raw) {
    std::string name;
    for (size_t i = 0; i < raw.size() && i < 12; ++i) {
        char c = raw[i];
        name += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto is = [&](const char* prefix) {
        std::string p(prefix);
        return name == p || name.rfind(p + "-", 0) == 0;
    };
    if (is("utf-8")) return "utf-8";
    if (is("latin-1") || is("iso-8859-1") || is("iso-latin-1")) return "iso-8859-1";
    return raw;
}

// The standard tokenize module's two patterns for the coding declaration, matched here by hand
// (loading that module would cost every start more than the whole check):
//   cookie_re  ^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)   (ASCII \w), on the line read as latin-1;
//   blank_re   ^[ \t\f]*(?:[#\r\n]|$)                   on the line's bytes.
// A line of bytes.splitlines() holds no line end, so "." takes any of its characters.
bool is_space_or_form_feed(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_name_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 128 && std::isalnum(u)) || c == '_' || c == '-' || c == '.';
}

size_t after_indent(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && is_space_or_form_feed(line[at])) ++at;
    return at;
}

// cookie_re's group 1, or nothing when the line does not match.
std::optional<std::string> cookie_of_line(const std::string& line) {
    size_t hash = after_indent(line);
    if (hash >= line.size() || line[hash] != '#') return std::nullopt;
    static const std::string word = "coding";
    // The lazy ".*?": the first place after the "#" where the rest matches.
    for (size_t at = line.find(word, hash + 1); at != std::string::npos; at = line.find(word, at + 1)) {
        size_t pos = at + word.size();
        if (pos >= line.size() || (line[pos] != ':' && line[pos] != '=')) continue;
        ++pos;
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        size_t name_end = pos;
        while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
        if (name_end > pos) return line.substr(pos, name_end - pos);
    }
    return std::nullopt;
}

bool is_blank_line(const std::string& line) {
    size_t at = after_indent(line);
    return at == line.size() || line[at] == '#' || line[at] == '\r' || line[at] == '\n';
}

// The coding declaration of the first two lines, as the tokenizer finds it, or "".
std::string coding_cookie(py::bytes data) {
    py::list lines = data.attr("splitlines")();
    for (size_t i = 0; i < 2 && i < lines.size(); ++i) {
        std::string line = py::bytes(lines[i]);
        if (auto found = cookie_of_line(line)) return *found;
        if (!is_blank_line(line)) break;
    }
    return "";
}

[[noreturn]] void raise_syntax_error(const std::string& message) {
    PyErr_SetString(PyExc_SyntaxError, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_syntax_error(py::handle message) {
    PyErr_SetObject(PyExc_SyntaxError, message.ptr());
    throw py::error_already_set();
}

// The file tokenizer checks each line's UTF-8 as it reads the line (a line ends at "\n", "\r\n"
// or "\r"), and rejects a character it cannot take (a control character) as it reaches it: the
// lines before the one holding the first undecodable byte are tokenized first. Raises the
// compiler's error for a bad character there, which is the error the interpreter reports.
void raise_earlier_character_error(const std::string& body, size_t undecodable, py::handle path) {
    size_t line_start = body.find_last_of("\r\n", undecodable == 0 ? 0 : undecodable - 1);
    if (undecodable == 0 || line_start == std::string::npos) return;
    py::bytes before(body.substr(0, line_start + 1));
    try {
        tk::builtin("compile")(before, py::str(path), "exec", 0, true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        std::string message = py::str(e.value().attr("msg"));
        if (message.rfind("invalid non-printable character", 0) == 0 || message.rfind("invalid character", 0) == 0) throw;
    }
}

// Checks that a script's kept bytes decode as the file tokenizer decodes them: by the coding
// declaration of the first two lines, else as UTF-8 (a byte-order mark only says UTF-8). A
// failure raises the tokenizer's SyntaxError.
void check_script_decodes(const std::string& bytes, py::handle path) {
    bool bom = bytes.rfind("\xef\xbb\xbf", 0) == 0;
    std::string body = bom ? bytes.substr(3) : bytes;
    std::string cookie = coding_cookie(py::bytes(body));
    std::string encoding = cookie.empty() ? "utf-8" : normal_encoding_name(cookie);
    if (!cookie.empty()) {
        try {
            tk::module("codecs").attr("lookup")(py::str(encoding));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_LookupError)) throw;
            raise_syntax_error("encoding problem: " + encoding);
        }
        if (bom && encoding != "utf-8") raise_syntax_error("encoding problem: " + encoding + " with BOM");
    }
    try {
        py::bytes(body).attr("decode")(py::str(encoding));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        if (!cookie.empty()) raise_syntax_error("encoding problem: " + encoding);
        size_t at = e.value().attr("start").cast<size_t>();
        raise_earlier_character_error(body, at, path);
        size_t line = 1;
        for (size_t i = 0; i < at && i < body.size(); ++i) line += body[i] == '\n';
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(body[at]));
        // Formatted as a text: the file's name may not be UTF-8.
        raise_syntax_error(py::str("Non-UTF-8 code starting with '{}' in file {} on line {}, but no encoding declared; "
                                   "see https://peps.python.org/pep-0263/ for details")
                               .format(py::str(hex), py::str(path), line));
    }
}

// Whether an import's decoding of the file's bytes succeeds (the fast loader reads them so).
bool import_decodes(const std::string& bytes) {
    try {
        tk::module("importlib._bootstrap_external").attr("decode_source")(py::bytes(bytes));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_SyntaxError)) throw;
        return false;
    }
}

// The interpreter's words for a script it cannot open; it then ends with status 2.
[[noreturn]] void cannot_open(py::handle path, py::error_already_set& e) {
    py::object error = e.value();
    // Formatted as a text: the file's name may not be UTF-8.
    print_error(py::str("can't open file '{}': [Errno {}] {}").format(py::str(path), error.attr("errno"), error.attr("strerror")));
    tk::exit_with_code(2);
}

}  // namespace

py::object script_source(py::handle path) {
    std::string data;
    try {
        data = std::string(read_bytes(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        cannot_open(path, e);
    }
    if (data.find('\0') == std::string::npos) {
        check_script_decodes(data, path);
        return py::none();
    }
    std::string kept = script_bytes_as_read(data);
    check_script_decodes(kept, path);
    py::object text = tk::module("importlib._bootstrap_external").attr("decode_source")(py::bytes(kept));
    // The interpreter compiles what it kept; its errors are the program's.
    py::object code = tk::builtin("compile")(text, py::str(path), "exec", 0, true);
    return import_decodes(data) ? text : code;
}

void check_module_source(py::handle path) {
    py::bytes data = read_bytes(path);
    std::string bytes = data;
    bool readable = bytes.find('\0') == std::string::npos;
    if (readable) {
        try {
            tk::module("importlib._bootstrap_external").attr("decode_source")(data);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_SyntaxError)) throw;
            readable = false;
        }
    }
    // The compiler's own error for these bytes, as an import of the module gives it.
    if (!readable) tk::builtin("compile")(data, py::str(path), "exec", 0, true);
}

}  // namespace cli
