// The text form of the class transformers (part of transformers). A module whose model the
// import road leaves for later need not be parsed into a syntax tree only to be compiled: its
// text is scanned for its class statements and their methods, the block the tree transformer
// adds is written into the text as lines of their own (the tracking block of __init__ and
// __post_init__, after the method's docstring and leading global and nonlocal statements, each
// of its headers joined to its one-line body), the text is compiled, and every code object is
// given back the line numbers and columns of the original text, the written lines' code units as
// Origin says: the code emits the line events of the original text and no other. The code is the
// tree road's.
//
// The scan follows the tokenizer where it matters here (strings of every form, comments,
// brackets, line joins, indentation); anything it does not follow exactly makes it give up, and
// the caller takes the tree road: tabs or form feeds, any byte outside ASCII, a class or method
// whose body shares its header's line, a docstring followed by more statements on its line, and
// any text that does not compile once written.
#include "fast/transformers_text.h"

#include "common/code_table.h"
#include "common/py.h"
#include "common/toolkit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace fast::transformers {

namespace {

// One logical line: its physical lines (0-based), indentation, first two words, and what its
// tokens are.
struct Logical {
    int first = 0, last = 0;
    int indent = 0;
    std::string_view head, second;  // within the scanned text
    bool ends_with_colon = false;  // a compound statement's header whose body follows
    bool starts_with_string = false;
    bool only_strings = true;  // strings (no bytes, no f-strings) and nothing else
    bool semicolon = false;
    bool opens_with_bracket = false;  // "(" first: maybe a docstring in brackets
    int end_line = 0, end_column = 0;  // where its last token ends (0-based line, byte column)
    std::size_t start = 0, end = 0;  // byte range of the logical line in the text (end: its '\n' or the text's end)
};

// The bytes a name is made of, as a table: the scan asks for every byte of the text.
struct IdentTable {
    bool of[256] = {};
    constexpr IdentTable() {
        for (int c = 0; c < 256; ++c)
            of[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
};
constexpr IdentTable kIdent{};

bool ident_char(char c) { return kIdent.of[static_cast<unsigned char>(c)]; }

// Whether the text holds nothing but newlines and printable ASCII (no tabs, form feeds,
// returns, NULs, nothing beyond ASCII); `newlines` is their count. One pass without branches.
bool plain_ascii(std::string_view text, std::size_t& newlines) {
    unsigned bad = 0;
    std::size_t count = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        bad |= static_cast<unsigned>(static_cast<unsigned char>(c - 0x20) >= 0x60) & static_cast<unsigned>(c != '\n');
        count += c == '\n';
    }
    newlines = count;
    return bad == 0;
}

// Splits the text (plain ASCII: see plain_ascii) into logical lines; false where it cannot
// follow the text.
bool scan(std::string_view text, std::vector<Logical>& out) {
    const char* s = text.data();
    std::size_t i = 0, n = text.size();
    int line = 0;
    std::size_t line_start = 0;  // where the physical line `line` starts: the columns count from it
    auto skip_comment = [&] {
        const void* newline = std::memchr(s + i, '\n', n - i);
        i = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - s) : n;
    };
    while (i < n) {
        // The start of a physical line outside any logical line (or of the newline that ends
        // a comment line).
        line_start = i;
        int indent = 0;
        while (i < n && s[i] == ' ') ++i, ++indent;
        if (i >= n) break;
        if (s[i] == '\n') {
            ++i, ++line;
            continue;
        }
        if (s[i] == '#') {
            skip_comment();
            continue;
        }
        if (s[i] == '\\') return false;  // a joined line at the start of a statement
        Logical logical;
        logical.first = line;
        logical.indent = indent;
        logical.start = line_start;
        int depth = 0;
        int word = 0;  // words seen at the start (head, second)
        bool at_start = true;
        char last_significant = 0;
        auto token_end = [&] {
            logical.end_line = line;
            logical.end_column = static_cast<int>(i - line_start);
        };
        for (;;) {
            if (i >= n) break;
            char c = s[i];
            if (c == '\n') {
                if (depth > 0) {
                    ++i, ++line;
                    line_start = i;
                    continue;
                }
                break;
            }
            if (c == ' ') {
                ++i;
                continue;
            }
            if (c == '#') {
                skip_comment();
                continue;
            }
            if (c == '\\') {
                if (i + 1 < n && s[i + 1] == '\n') {
                    i += 2, ++line;
                    line_start = i;
                    continue;
                }
                return false;
            }
            // A string, with its prefix letters.
            std::size_t j = i;
            if (ident_char(c))
                while (j < n && ident_char(s[j])) ++j;
            bool quoted = j < n && (s[j] == '"' || s[j] == '\'');
            std::string_view word_text(s + i, j - i);
            bool prefix = quoted && word_text.size() <= 2;
            if (prefix)
                for (char p : word_text)
                    if (std::string_view("rRbBuUfF").find(p) == std::string_view::npos) prefix = false;
            if (c == '"' || c == '\'' || prefix) {
                bool plain_text = true;  // a str constant: no bytes, no f-string
                for (char p : word_text)
                    if (std::string_view("bBfF").find(p) != std::string_view::npos) plain_text = false;
                if (at_start) logical.starts_with_string = true;
                if (!plain_text) logical.only_strings = false;
                at_start = false;
                i = prefix ? j : i;
                char quote = s[i];
                bool triple = i + 2 < n && s[i + 1] == quote && s[i + 2] == quote;
                i += triple ? 3 : 1;
                for (;;) {
                    if (i >= n) return false;
                    char q = s[i];
                    if (q == '\\') {
                        if (i + 1 < n && s[i + 1] == '\n') ++line, line_start = i + 2;
                        i += 2;
                        continue;
                    }
                    if (q == '\n') {
                        if (!triple) return false;
                        ++i, ++line;
                        line_start = i;
                        continue;
                    }
                    if (q == quote) {
                        if (!triple) {
                            ++i;
                            break;
                        }
                        if (i + 2 < n && s[i + 1] == quote && s[i + 2] == quote) {
                            i += 3;
                            break;
                        }
                    }
                    ++i;
                }
                last_significant = quote;
                token_end();
                continue;
            }
            if (ident_char(c)) {
                if (word < 2 && (at_start || word == 1)) {
                    (word == 0 ? logical.head : logical.second) = word_text;
                    ++word;
                }
                at_start = false;
                logical.only_strings = false;
                i = j;
                last_significant = 'a';
                token_end();
                continue;
            }
            if (at_start && c == '(') logical.opens_with_bracket = true;
            if (at_start) word = 2;  // a statement that does not begin with a word
            at_start = false;
            logical.only_strings = false;
            if (c == '(' || c == '[' || c == '{') ++depth;
            if (c == ')' || c == ']' || c == '}') {
                if (--depth < 0) return false;
            }
            if (c == ';' && depth == 0) logical.semicolon = true;
            last_significant = c;
            ++i;
            token_end();
        }
        if (depth != 0) return false;
        logical.last = line;
        logical.end = i;
        logical.ends_with_colon = last_significant == ':';
        out.push_back(logical);
    }
    return true;
}

// The tracking block with each header joined to its one-line body (two lines instead of four:
// fewer tokens to parse); empty where the block is not made of such pairs.
std::string joined_block(const std::string& raw) {
    std::vector<std::string_view> lines;
    for (std::size_t p = 0; p < raw.size();) {
        std::size_t q = raw.find('\n', p);
        if (q == std::string::npos) return {};
        lines.emplace_back(raw.data() + p, q - p);
        p = q + 1;
    }
    auto indent_of = [](std::string_view line) { return line.find_first_not_of(' '); };
    std::string out;
    for (std::size_t k = 0; k < lines.size(); k += 2) {
        if (k + 1 >= lines.size()) return {};
        std::string_view header = lines[k], body = lines[k + 1];
        std::size_t indent = indent_of(header);
        if (header.empty() || header.back() != ':' || indent_of(body) != indent + 4 || body.back() == ':') return {};
        if (k + 2 < lines.size() && indent_of(lines[k + 2]) > indent) return {};  // a body of more lines
        out.append(header);
        out.append(body.substr(indent + 4));
        out.push_back('\n');
    }
    return out;
}

// The tracking block of one first parameter as it is written (joined where it can be).
struct TrackingLines {
    std::string param;
    std::string text;  // whole lines, without the method's indentation
};

// The block for `param`. The last one made is kept for the process, as nearly every method
// calls its first parameter the same; the reference holds until the next call.
const TrackingLines& tracking_lines(std::string_view param) {
    static TrackingLines* last = new TrackingLines;  // for the process
    if (last->text.empty() || last->param != param) {
        // Made whole before it is kept: tracking_text may run Python on its first call.
        std::string raw = tracking_text(std::string(param));
        std::string text = joined_block(raw);
        if (text.empty()) text = std::move(raw);
        last->param = std::string(param);
        last->text = std::move(text);
    }
    return *last;
}

// What a written line stands for in the code's location table:
//   - Text: a line of the original text;
//   - Unlocated: a tracking line with statements after it: its code units get no location;
//   - FirstLine: a tracking line with nothing after it: the code's first line, as the implicit
//     return that follows it.
enum class Origin : unsigned char { Text, Unlocated, FirstLine };

// Lines written after one physical line of the text, and what they stand for.
struct Written {
    int after;               // the physical line (0-based) they follow
    std::size_t after_end;   // where that line ends in the text: its '\n', or the text's end
    int indent;              // of the written lines (deeper blocks go first at one place)
    Origin kind;             // Unlocated or FirstLine
    std::string_view param;  // the tracking block's first parameter (within the text)
    int after_line, after_column;  // where the statement they follow ends (1-based line)
};

// The name of a def header's first parameter, or "" when it has none; false where the header
// is beyond this form. Both views are within the header.
bool first_parameter(std::string_view header, std::string_view& name, std::string_view& param) {
    std::size_t i = header.find("def");
    if (i == std::string_view::npos) return false;
    i += 3;
    auto skip = [&] {
        for (;;) {
            while (i < header.size() && (header[i] == ' ' || header[i] == '\n')) ++i;
            if (i < header.size() && header[i] == '\\') {
                i += 2;
                continue;
            }
            if (i < header.size() && header[i] == '#') {
                while (i < header.size() && header[i] != '\n') ++i;
                continue;
            }
            break;
        }
    };
    skip();
    std::size_t start = i;
    while (i < header.size() && ident_char(header[i])) ++i;
    name = header.substr(start, i - start);
    skip();
    if (i >= header.size() || header[i] != '(') return false;
    ++i;
    skip();
    start = i;
    while (i < header.size() && ident_char(header[i])) ++i;
    param = header.substr(start, i - start);
    return true;
}

// The written lines, in the order they go into the text (by the line they follow; at one line
// the deeper blocks first, as they close before the shallower ones open; else as planned);
// false where the text is beyond this form.
bool plan(std::string_view text, const std::vector<Logical>& lines, std::vector<Written>& out) {
    auto body_end = [&](std::size_t k) {
        std::size_t e = k + 1;
        while (e < lines.size() && lines[e].indent > lines[k].indent) ++e;
        return e;  // one past the body
    };
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].head != "class") continue;
        if (!lines[k].ends_with_colon) return false;
        std::size_t end = body_end(k);
        if (end == k + 1) return false;
        int body_indent = lines[k + 1].indent;
        for (std::size_t j = k + 1; j < end; ++j) {
            const Logical& def = lines[j];
            if (def.indent != body_indent) continue;
            if (!(def.head == "def" || (def.head == "async" && def.second == "def"))) continue;
            if (!def.ends_with_colon) return false;
            std::size_t def_end = body_end(j);
            if (def_end == j + 1) return false;
            const Logical& first = lines[j + 1];
            int indent = first.indent;
            if (first.opens_with_bracket) return false;
            if (first.starts_with_string && first.semicolon) return false;
            // The blocks go after the docstring and the leading global and nonlocal statements.
            std::size_t at = j + 1;
            if (first.starts_with_string && first.only_strings) ++at;
            while (at < def_end && lines[at].indent == indent && (lines[at].head == "global" || lines[at].head == "nonlocal"))
                ++at;
            const Logical& before = lines[at - 1];
            bool follows = at < def_end;
            std::string_view name, param;
            if (!first_parameter(text.substr(def.start, def.end - def.start), name, param)) return false;
            bool tracked = (name == "__init__" || name == "__post_init__") && !param.empty();
            if (tracked)
                out.push_back(Written{before.last, before.end, indent, follows ? Origin::Unlocated : Origin::FirstLine, param,
                                      before.end_line + 1, before.end_column});
        }
    }
    // Stable, and with no buffer: the lines come nearly in order (a nested class's blocks
    // alone come late).
    auto goes_before = [](const Written& a, const Written& b) {
        return a.after < b.after || (a.after == b.after && a.indent > b.indent);
    };
    for (std::size_t k = 1; k < out.size(); ++k) {
        Written moved = out[k];
        std::size_t at = k;
        for (; at > 0 && goes_before(moved, out[at - 1]); --at) out[at] = out[at - 1];
        out[at] = moved;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Line numbers

// What one line of the written text stands for.
struct LineOrigin {
    int line;  // the original line (1-based), for Text
    Origin kind = Origin::Text;
    // A statement of the original text that ends in written lines (a method whose last
    // statements were written) ends where its own last statement ends (1-based line).
    int after_line = 0, after_column = 0;
};

int origin_of(const std::vector<LineOrigin>& origins, int line) {
    if (line <= 0 || line >= static_cast<int>(origins.size())) return line;
    return origins[static_cast<std::size_t>(line)].line;
}

const LineOrigin* origin_at(const std::vector<LineOrigin>& origins, int line) {
    return line > 0 && line < static_cast<int>(origins.size()) ? &origins[static_cast<std::size_t>(line)] : nullptr;
}

bool is_text(const LineOrigin* origin) { return !origin || origin->kind == Origin::Text; }

// The buffers the tables are read into and written into, reused from one code object to the
// next; only what was written is read, so they are never cleared.
struct Scratch {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    std::vector<tk::code_table::Entry> entries;
    unsigned char* at_least(std::size_t wanted) {
        if (wanted > size) {
            bytes = std::make_unique_for_overwrite<unsigned char[]>(wanted);
            size = wanted;
        }
        return bytes.get();
    }
};

tk::code_table::Reader reader_of(std::string_view data, int first_line) {
    return tk::code_table::Reader{reinterpret_cast<const unsigned char*>(data.data()),
                                  reinterpret_cast<const unsigned char*>(data.data() + data.size()), first_line};
}

// Whether every entry of the table moves by `shift` and none touches a written line: read only,
// stopping at the first entry that does not. Most code objects outside the rewritten classes
// are such, and then keep their table untouched.
bool moves_uniformly(std::string_view data, int written_first, const std::vector<LineOrigin>& origins, int shift) {
    tk::code_table::Reader r = reader_of(data, written_first);
    auto moves = [&](int line) {
        const LineOrigin* origin = origin_at(origins, line);
        return origin ? origin->kind == Origin::Text && origin->line - line == shift : shift == 0;
    };
    while (!r.done()) {
        tk::code_table::Entry e = r.next();
        if (e.none) continue;
        if (!moves(e.line) || (e.end_line != e.line && !moves(e.end_line))) return false;
    }
    return true;
}

// Gives the code object the original text's line numbers, its nested code objects too. A code
// object none of whose entries touches a written line, and whose lines all move by the same
// count (all that follow the written lines, or none), keeps its table: its lines are deltas from
// its first line, which alone is moved. Any other has its table written anew (in `scratch`,
// reused from one code object to the next), the written lines' entries as Origin says. The code
// objects are the ones the compiler has just made for this call and nobody else has seen yet,
// so their table and first line are set in place rather than copied into new objects (a code
// object's hash leaves both out); `done` keeps a code object from being renumbered twice (a
// module holds a few dozen: a list is searched faster than a hash set is filled).
void renumber(PyCodeObject* code, const std::vector<LineOrigin>& origins, std::vector<PyCodeObject*>& done,
              Scratch& scratch) {
    if (std::find(done.begin(), done.end(), code) != done.end()) return;
    done.push_back(code);
    std::string_view data(PyBytes_AS_STRING(code->co_linetable), static_cast<std::size_t>(PyBytes_GET_SIZE(code->co_linetable)));
    int written_first = code->co_firstlineno;
    int first_line = origin_of(origins, written_first);
    int shift = first_line - written_first;
    if (!moves_uniformly(data, written_first, origins, shift)) {
        std::vector<tk::code_table::Entry>& entries = scratch.entries;
        entries.clear();
        for (tk::code_table::Reader r = reader_of(data, written_first); !r.done();) entries.push_back(r.next());
        unsigned char* table_start = scratch.at_least(data.size() * tk::code_table::Writer::kLongestEntry);
        tk::code_table::Writer table{table_start};
        int previous = first_line;
        auto put = [&](const tk::code_table::Entry& e, int line, int end_line, int column, int end_column) {
            if (end_line < line) end_line = line;
            table.entry(e.length, line - previous, end_line - line, column, end_column);
            previous = line;
        };
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const tk::code_table::Entry& e = entries[i];
            const LineOrigin* origin = e.none ? nullptr : origin_at(origins, e.line);
            if (e.none || (origin && origin->kind == Origin::Unlocated)) {
                table.none(e.length);
                continue;
            }
            if (is_text(origin)) {
                const LineOrigin* end = origin_at(origins, e.end_line);
                if (is_text(end))
                    put(e, origin ? origin->line : e.line, end ? end->line : e.end_line, e.column, e.end_column);
                else
                    put(e, origin ? origin->line : e.line, end->after_line, e.column, e.end_column < 0 ? -1 : end->after_column);
                continue;
            }
            // The code's first line with the columns the interpreter gives its first unit there.
            put(e, first_line, first_line, 0, 0);
        }
        PyObject* new_table = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table_start),
                                                        static_cast<Py_ssize_t>(table.p - table_start));
        if (!new_table) throw py::error_already_set();
        Py_SETREF(code->co_linetable, new_table);
    }
    code->co_firstlineno = first_line;
    // The line array is made from the table when tracing first needs it; none is made before.
    if (code->_co_linearray) {
        PyMem_Free(code->_co_linearray);
        code->_co_linearray = nullptr;
    }
    PyObject* consts = code->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* constant = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(constant)) renumber(reinterpret_cast<PyCodeObject*>(constant), origins, done, scratch);
    }
}

// The interpreter's compile of a text known to be plain ASCII, as builtins.compile(text,
// filename, "exec", 0, True) compiles it: called directly while builtins.compile is the
// interpreter's own function (the builtins module's "compile"), else through whatever stands
// there now, as the interpreter's own loader calls it.
py::object compile_ascii(std::string_view text, py::handle text_obj, py::handle filename) {
    py::object current = tk::builtin("compile");
    PyObject* fn = current.ptr();
    PyObject* builtins = tk::made_once([] { return py::object(tk::module("builtins")); }).ptr();
    bool own = PyCFunction_Check(fn) && PyCFunction_GET_SELF(fn) == builtins &&
               std::strcmp(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name, "compile") == 0;
    if (!own) {
        py::object source = text_obj ? py::reinterpret_borrow<py::object>(text_obj)
                                     : py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!source) throw py::error_already_set();
        return current(source, filename, "exec", 0, true);
    }
    // What builtins.compile does with these arguments: the file name through the file-system
    // decoder, the source as UTF-8 (no merged future flags, the running optimization level).
    PyObject* name = nullptr;
    if (!PyUnicode_FSDecoder(filename.ptr(), &name)) throw py::error_already_set();
    py::object owned_name = py::reinterpret_steal<py::object>(name);
    PyCompilerFlags flags;
    flags.cf_flags = PyCF_SOURCE_IS_UTF8;
    flags.cf_feature_version = PY_MINOR_VERSION;
    // A text that holds no NUL (plain ASCII) ends at its terminating NUL, as the str's UTF-8
    // form does; a std::string's data is NUL-terminated.
    PyObject* code = Py_CompileStringObject(text.data(), name, Py_file_input, &flags, -1);
    if (!code) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(code);
}

}  // namespace

py::object compile_transformed_text(py::object text_obj, py::object filename) {
    py::str text_str(text_obj);
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(text_str.ptr(), &size);
    if (!chars) throw py::error_already_set();
    // The text's own bytes, alive with text_str.
    std::string_view text(chars, static_cast<std::size_t>(size));
    std::size_t newlines = 0;
    if (!plain_ascii(text, newlines)) return py::none();
    std::vector<Logical> lines;
    lines.reserve(newlines + 1);
    if (!scan(text, lines)) return py::none();
    std::vector<Written> written;
    if (!plan(text, lines, written)) return py::none();
    if (written.empty()) {
        // Nothing for the transformers to change: the text compiles as it is.
        try {
            return compile_ascii(text, text_obj, filename);
        } catch (py::error_already_set&) {
            return py::none();  // the tree road reports the text's error
        }
    }
    // The written text, and the origin of each of its lines: the text's own lines are copied
    // a run at a time, up to each line that written lines follow.
    std::size_t physical_lines = newlines + (!text.empty() && text.back() != '\n');
    std::vector<LineOrigin> origins;
    origins.reserve(physical_lines + 1 + written.size() * 2);
    origins.push_back(LineOrigin{0});
    std::string out;
    out.reserve(text.size() + written.size() * 64);
    std::size_t copied = 0;  // bytes of the text copied
    int next_line = 0;       // the first physical line (0-based) not copied
    for (std::size_t w = 0; w < written.size();) {
        int after = written[w].after;
        std::size_t stop = std::min(written[w].after_end + 1, text.size());
        out.append(text.data() + copied, stop - copied);
        copied = stop;
        for (; next_line <= after; ++next_line) origins.push_back(LineOrigin{next_line + 1});
        if (out.back() != '\n') out.push_back('\n');
        for (; w < written.size() && written[w].after == after; ++w) {
            const Written& block = written[w];
            std::size_t pad = static_cast<std::size_t>(block.indent);
            const TrackingLines& tracking = tracking_lines(block.param);
            for (std::size_t p = 0; p < tracking.text.size();) {
                std::size_t q = tracking.text.find('\n', p);
                out.append(pad, ' ');
                out.append(tracking.text, p, q - p + 1);
                p = q + 1;
                origins.push_back(LineOrigin{0, block.kind, block.after_line, block.after_column});
            }
        }
    }
    out.append(text.data() + copied, text.size() - copied);
    for (; static_cast<std::size_t>(next_line) < physical_lines; ++next_line) origins.push_back(LineOrigin{next_line + 1});
    py::object code;
    try {
        code = compile_ascii(out, py::handle(), filename);
    } catch (py::error_already_set&) {
        return py::none();  // the tree road reports the original text's error
    }
    if (!PyCode_Check(code.ptr())) tk::raise_py(PyExc_TypeError, "compile gave no code object");
    std::vector<PyCodeObject*> done;
    done.reserve(32);
    Scratch scratch;
    renumber(reinterpret_cast<PyCodeObject*>(code.ptr()), origins, done, scratch);
    return code;
}

}  // namespace fast::transformers
