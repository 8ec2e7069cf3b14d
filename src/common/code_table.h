// The interpreter's location table of a code object (co_linetable, CPython 3.11): one entry per
// run of code units, each giving the run's line, end line and columns, the line as a delta from
// the entry before. Read and written here, for the code the loader compiles from a rewritten
// text or tree and then gives other line numbers.
#pragma once

#include <cstddef>

namespace tk::code_table {

// One decoded entry. `none` is an entry without a location (its code units emit no line event,
// and the running line is left as it was); columns are -1 where the entry has none.
struct Entry {
    int length = 1;  // code units
    bool none = false;
    int line = 0, end_line = 0, column = -1, end_column = -1;
};

// Reads a table from its first entry; `line` starts as the code's first line.
struct Reader {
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
    bool done() const { return p >= end; }
    Entry next() {
        Entry e;
        unsigned first = byte();
        int kind = (first >> 3) & 15;
        e.length = static_cast<int>(first & 7) + 1;
        if (kind == 15) {
            e.none = true;
            return e;
        }
        if (kind == 14) {
            line += svarint();
            e.line = line;
            e.end_line = line + static_cast<int>(varint());
            e.column = static_cast<int>(varint()) - 1;
            e.end_column = static_cast<int>(varint()) - 1;
        } else if (kind == 13) {
            line += svarint();
            e.line = e.end_line = line;
        } else if (kind >= 10) {
            line += kind - 10;
            e.line = e.end_line = line;
            e.column = static_cast<int>(byte());
            e.end_column = static_cast<int>(byte());
        } else {
            unsigned second = byte();
            e.line = e.end_line = line;
            e.column = kind << 3 | static_cast<int>(second >> 4);
            e.end_column = e.column + static_cast<int>(second & 15);
        }
        return e;
    }
};

// Writes a table into a buffer sized beforehand for the longest table it can be.
struct Writer {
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
    void svarint(int value) {
        varint(value < 0 ? ((static_cast<unsigned>(-value)) << 1) | 1 : static_cast<unsigned>(value) << 1);
    }
    void none(int length) { byte(0x80 | (15 << 3) | (length - 1)); }
    // One entry in the form the compiler itself picks for it (short, one-line, no-column or
    // long), `line_delta` from the line of the entry before.
    void entry(int length, int line_delta, int end_delta, int column, int end_column) {
        auto head = [&](int kind) { byte(0x80 | (kind << 3) | (length - 1)); };
        if (column < 0 || end_column < 0) {
            if (end_delta == 0) {
                head(13);
                svarint(line_delta);
                return;
            }
        } else if (end_delta == 0) {
            if (line_delta == 0 && column < 80 && end_column - column < 16 && end_column >= column) {
                head(column >> 3);
                byte(((column & 7) << 4) | (end_column - column));
                return;
            }
            if (line_delta >= 0 && line_delta < 3 && column < 128 && end_column < 128) {
                head(10 + line_delta);
                byte(column);
                byte(end_column);
                return;
            }
        }
        head(14);
        svarint(line_delta);
        varint(static_cast<unsigned>(end_delta));
        varint(static_cast<unsigned>(column + 1));
        varint(static_cast<unsigned>(end_column + 1));
    }
};

}  // namespace tk::code_table
