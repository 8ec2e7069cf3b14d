// The text form of the class transformers (part of transformers). A module whose model the
// import road leaves for later need not be parsed into a syntax tree only to be compiled: its
// text is scanned for its class statements and their methods, the two blocks the tree
// transformers add are written into the text as lines of their own (the never-run super() block
// first in every method, after its docstring; the tracking block last in every __init__ and
// __post_init__, each of its headers joined to its one-line body), the text is compiled, and
// every code object is given back the line numbers and columns of the original text (a written
// line takes the line the tree transformer gives its block: the method's first line, or its
// last; its columns are those of the block's own text). The code does what the tree road's code
// does; it may hold a NOP more where a written line had a line of its own when it was compiled.
//
// The scan follows the tokenizer where it matters here (strings of every form, comments,
// brackets, line joins, indentation); anything it does not follow exactly makes it give up, and
// the caller takes the tree road: tabs or form feeds, any byte outside ASCII, a class or method
// whose body shares its header's line, a docstring followed by more statements on its line, a
// base that could name NamedTuple, and any text that does not compile once written.
#include "fast/transformers_text.h"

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

// Where a written line holds a compound statement's header with its one-line body joined to it:
// the body's columns from `column` on (past the written indentation) stand `shift` columns
// further left, where the body sat on a line of its own.
struct JoinedBody {
    int column = 0, shift = 0;
};

// The tracking block with each header joined to its one-line body (two lines instead of four:
// fewer tokens to parse), and where each written line's body was; empty where the block is not
// made of such pairs. A header as long as the body's indentation ("try:") leaves the body's
// columns as they were.
std::string joined_block(const std::string& raw, std::vector<JoinedBody>& joins) {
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
        if (header.size() < indent + 4) return {};
        out.append(header);
        out.append(body.substr(indent + 4));
        out.push_back('\n');
        joins.push_back(JoinedBody{static_cast<int>(header.size()), static_cast<int>(header.size() - indent - 4)});
    }
    return out;
}

// The tracking block of one first parameter as it is written (joined where it can be: see
// joined_block), with where each of its lines' bodies was (none where it is not joined).
struct TrackingLines {
    std::string param;
    std::string text;  // whole lines, without the method's indentation
    std::vector<JoinedBody> joins;
};

// The block for `param`. The last one made is kept for the process, as nearly every method
// calls its first parameter the same; the reference holds until the next call.
const TrackingLines& tracking_lines(std::string_view param) {
    static TrackingLines* last = new TrackingLines;  // for the process
    if (last->text.empty() || last->param != param) {
        // Made whole before it is kept: tracking_text may run Python on its first call.
        std::string raw = tracking_text(std::string(param));
        std::vector<JoinedBody> joins;
        std::string text = joined_block(raw, joins);
        if (text.empty()) text = std::move(raw), joins.clear();
        last->param = std::string(param);
        last->text = std::move(text);
        last->joins = std::move(joins);
    }
    return *last;
}

// Lines written after one physical line of the text, and what they stand for.
struct Written {
    int after;               // the physical line (0-based) they follow
    std::size_t after_end;   // where that line ends in the text: its '\n', or the text's end
    int indent;              // of the written lines (deeper blocks go first at one place)
    bool super_block;        // the never-run super() line, else the tracking block
    std::string_view param;  // the tracking block's first parameter (within the text)
    int target;              // the original line (1-based) the written lines take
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
            // The docstring stays first.
            const Logical& before = first.starts_with_string && first.only_strings ? first : def;
            // The tree road's `if False: super()` without the call: its body is dead code that
            // the compiler drops all the same, after it has given the method the same `super`
            // name, `False` constant and `__class__` cell; two tokens fewer to parse.
            out.push_back(Written{before.last, before.end, indent, true, {}, def.first + 1, before.end_line + 1,
                                  before.end_column});
            std::string_view name, param;
            if (!first_parameter(text.substr(def.start, def.end - def.start), name, param)) return false;
            if ((name == "__init__" || name == "__post_init__") && !param.empty()) {
                const Logical& closing = lines[def_end - 1];
                out.push_back(Written{closing.last, closing.end, indent, false, param, closing.last + 1,
                                      closing.end_line + 1, closing.end_column});
            }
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
    int line;        // the original line (1-based)
    int columns = 0;  // the written indentation to take off its columns
    bool super_block = false;
    bool written = false;
    // A statement of the original text that ends in written lines (a method or class whose last
    // statement was written) ends where its own last statement ends.
    int after_line = 0, after_column = 0;
    JoinedBody join{};
};

// Writes a location table into a buffer sized beforehand for the longest table it can be.
struct TableWriter {
    // An entry read from one byte of a table is written in at most this many.
    static constexpr std::size_t kLongestEntry = 1 + 4 * 6;
    unsigned char* p;
    void byte(unsigned value) { *p++ = static_cast<unsigned char>(value); }
    void varint(unsigned value) {
        while (value >= 64) {
            byte(64 | (value & 63));
            value >>= 6;
        }
        byte(value);
    }
    void svarint(int value) { varint(value < 0 ? ((static_cast<unsigned>(-value)) << 1) | 1 : static_cast<unsigned>(value) << 1); }
};

// A column of a written line (none stays none) as the tree road has it: without the written
// indentation, and where a body was joined to its header, where the body sat on its own line.
int unwritten_column(int column, const LineOrigin& origin) {
    if (column < 0) return column;
    column = std::max(0, column - origin.columns);
    if (origin.join.shift && column >= origin.join.column) column -= origin.join.shift;
    return column;
}

int origin_of(const std::vector<LineOrigin>& origins, int line) {
    if (line <= 0 || line >= static_cast<int>(origins.size())) return line;
    return origins[static_cast<std::size_t>(line)].line;
}

const LineOrigin* origin_at(const std::vector<LineOrigin>& origins, int line) {
    return line > 0 && line < static_cast<int>(origins.size()) ? &origins[static_cast<std::size_t>(line)] : nullptr;
}

// Reads the interpreter's location table (one entry per run of code units): the line of an
// entry is a delta from the one before, columns are absent as -1.
struct TableReader {
    const unsigned char* p;
    const unsigned char* end;
    int line;
    unsigned byte() { return p < end ? *p++ : 0; }
    unsigned varint() {
        unsigned read = byte(), value = read & 63, shift = 0;
        while (read & 64) {
            read = byte();
            shift += 6;
            value |= (read & 63) << shift;
        }
        return value;
    }
    int svarint() {
        unsigned u = varint();
        return (u & 1) ? -static_cast<int>(u >> 1) : static_cast<int>(u >> 1);
    }
};

// Writes one entry of a location table in the form the compiler itself picks for it (short,
// one-line, no-column or long), `line_delta` from the line of the entry before.
void write_entry(TableWriter& table, int length, int line_delta, int end_delta, int column, int end_column) {
    auto head = [&](int kind) { table.byte(0x80 | (kind << 3) | (length - 1)); };
    if (column < 0 || end_column < 0) {
        if (end_delta == 0) {
            head(13);
            table.svarint(line_delta);
            return;
        }
    } else if (end_delta == 0) {
        if (line_delta == 0 && column < 80 && end_column - column < 16 && end_column >= column) {
            head(column >> 3);
            table.byte(((column & 7) << 4) | (end_column - column));
            return;
        }
        if (line_delta >= 0 && line_delta < 3 && column < 128 && end_column < 128) {
            head(10 + line_delta);
            table.byte(column);
            table.byte(end_column);
            return;
        }
    }
    head(14);
    table.svarint(line_delta);
    table.varint(static_cast<unsigned>(end_delta));
    table.varint(static_cast<unsigned>(column + 1));
    table.varint(static_cast<unsigned>(end_column + 1));
}

// The buffer the tables are written into, reused from one code object to the next; only the
// bytes written are read, so it is never cleared.
struct Scratch {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    unsigned char* at_least(std::size_t wanted) {
        if (wanted > size) {
            bytes = std::make_unique_for_overwrite<unsigned char[]>(wanted);
            size = wanted;
        }
        return bytes.get();
    }
};

// Whether every entry of the table moves by `shift` and none touches a written line: read only,
// stopping at the first entry that does not. Most code objects outside the rewritten classes
// are such, and then keep their table untouched.
bool moves_uniformly(std::string_view data, int written_first, const std::vector<LineOrigin>& origins, int shift) {
    TableReader r{reinterpret_cast<const unsigned char*>(data.data()),
                  reinterpret_cast<const unsigned char*>(data.data() + data.size()), written_first};
    auto moves = [&](int line) {
        const LineOrigin* origin = origin_at(origins, line);
        return origin ? !origin->written && origin->line - line == shift : shift == 0;
    };
    while (r.p < r.end) {
        unsigned first = r.byte();
        int kind = (first >> 3) & 15;
        if (kind == 15) continue;
        int line, end_line;
        if (kind == 14) {
            r.line += r.svarint();
            line = r.line;
            end_line = line + static_cast<int>(r.varint());
            r.varint();
            r.varint();
        } else if (kind == 13) {
            r.line += r.svarint();
            line = end_line = r.line;
        } else if (kind >= 10) {
            r.line += kind - 10;
            line = end_line = r.line;
            r.p += 2;
        } else {
            r.p += 1;
            line = end_line = r.line;
        }
        if (!moves(line) || (end_line != line && !moves(end_line))) return false;
    }
    return true;
}

// Gives the code object the original text's line numbers, its nested code objects too. A code
// object none of whose entries touches a written line, and whose lines all move by the same
// count (all that follow the written lines, or none), keeps its table: its lines are deltas from
// its first line, which alone is moved. Any other has its table written anew (in `scratch`,
// reused from one code object to the next). The code objects are the ones the compiler has just
// made for this call and nobody else has seen yet, so their table and first line are set in
// place rather than copied into new objects (a code object's hash leaves both out); `done`
// keeps a code object from being renumbered twice (a module holds a few dozen: a list is
// searched faster than a hash set is filled).
void renumber(PyCodeObject* code, const std::vector<LineOrigin>& origins, std::vector<PyCodeObject*>& done,
              Scratch& scratch) {
    if (std::find(done.begin(), done.end(), code) != done.end()) return;
    done.push_back(code);
    std::string_view data(PyBytes_AS_STRING(code->co_linetable), static_cast<std::size_t>(PyBytes_GET_SIZE(code->co_linetable)));
    int written_first = code->co_firstlineno;
    int first_line = origin_of(origins, written_first);
    int shift = first_line - written_first;
    bool uniform = moves_uniformly(data, written_first, origins, shift);
    TableReader r{reinterpret_cast<const unsigned char*>(data.data()),
                  reinterpret_cast<const unsigned char*>(data.data() + data.size()), written_first};
    unsigned char* table_start = scratch.at_least(data.size() * TableWriter::kLongestEntry);
    TableWriter table{table_start};
    int previous = first_line;
    while (!uniform && r.p < r.end) {
        unsigned first = r.byte();
        int kind = (first >> 3) & 15;
        int length = static_cast<int>(first & 7) + 1;
        if (kind == 15) {
            table.byte(0x80 | (15 << 3) | (length - 1));
            continue;
        }
        int line, end_line, column, end_column;
        if (kind == 14) {
            r.line += r.svarint();
            line = r.line;
            end_line = line + static_cast<int>(r.varint());
            column = static_cast<int>(r.varint()) - 1;
            end_column = static_cast<int>(r.varint()) - 1;
        } else if (kind == 13) {
            r.line += r.svarint();
            line = end_line = r.line;
            column = end_column = -1;
        } else if (kind >= 10) {
            r.line += kind - 10;
            line = end_line = r.line;
            column = static_cast<int>(r.byte());
            end_column = static_cast<int>(r.byte());
        } else {
            unsigned second = r.byte();
            line = end_line = r.line;
            column = kind << 3 | static_cast<int>(second >> 4);
            end_column = column + static_cast<int>(second & 15);
        }
        const LineOrigin* start_origin = origin_at(origins, line);
        const LineOrigin* end_origin = end_line == line ? start_origin : origin_at(origins, end_line);
        int new_line = start_origin ? start_origin->line : line;
        int new_end = end_origin ? end_origin->line : end_line;
        bool spans_into_written = (!start_origin || !start_origin->written) && end_origin && end_origin->written;
        if (spans_into_written) {
            new_end = end_origin->after_line;
            if (end_column >= 0) end_column = end_origin->after_column;
        } else if (start_origin && start_origin->super_block) {
            if (column >= 0) column = end_column = 0;
        } else if (start_origin && start_origin->columns) {
            // An entry that starts on a written line ends on one of the same block.
            column = unwritten_column(column, *start_origin);
            end_column = unwritten_column(end_column, end_origin && end_origin->written ? *end_origin : *start_origin);
        }
        if (new_end < new_line) new_end = new_line;
        write_entry(table, length, new_line - previous, new_end - new_line, column, end_column);
        previous = new_line;
    }
    if (!uniform) {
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
    static PyObject* builtins = tk::module("builtins").release().ptr();  // for the process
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
    // A base written NamedTuple (or an alias of it) keeps its class unchanged: the tree road
    // decides that.
    if (text.find("NamedTuple") != std::string::npos) return py::none();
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
            if (block.super_block) {
                out.append(pad, ' ');
                out.append("if False:super\n");
                origins.push_back(LineOrigin{block.target, 0, true, true, block.after_line, block.after_column});
                continue;
            }
            const TrackingLines& tracking = tracking_lines(block.param);
            std::size_t written_line = 0;
            for (std::size_t p = 0; p < tracking.text.size(); ++written_line) {
                std::size_t q = tracking.text.find('\n', p);
                out.append(pad, ' ');
                out.append(tracking.text, p, q - p + 1);
                p = q + 1;
                JoinedBody join = written_line < tracking.joins.size() ? tracking.joins[written_line] : JoinedBody{};
                origins.push_back(LineOrigin{block.target, block.indent, false, true, block.after_line, block.after_column, join});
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
