/*
 * Walks a code object and the code objects nested in its constants, and rewrites the location
 * table of each function that has entries at kUnlocatedLine. Each table is decoded and encoded
 * again in one pass, since dropping an entry's line changes the delta of the entry after it.
 */
#include "common/injected_code.h"

#include "common/code_table.h"

#include <memory>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tk::injected_code {

namespace {

// Rewrites the function's location table with no location for the entries at kUnlocatedLine.
void unlocate(PyCodeObject* code) {
    // Module and class bodies lack this flag and keep their tables; functions nested in them are
    // still reached through settle.
    if (!(code->co_flags & CO_OPTIMIZED)) return;
    const auto* start = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(code->co_linetable));
    Py_ssize_t size = PyBytes_GET_SIZE(code->co_linetable);
    code_table::Reader scan{start, start + size, code->co_firstlineno};
    bool found = false;
    while (!scan.done() && !found) {
        code_table::Entry e = scan.next();
        found = !e.none && e.line == kUnlocatedLine;
    }
    if (!found) return;
    // An entry takes at least one byte, so size bounds their number: a 100-byte table gets 2501
    // bytes.
    auto buffer = std::make_unique<unsigned char[]>(static_cast<std::size_t>(size) * code_table::Writer::kLongestEntry + 1);
    code_table::Writer out{buffer.get()};
    code_table::Reader read{start, start + size, code->co_firstlineno};
    int previous = code->co_firstlineno;
    while (!read.done()) {
        code_table::Entry e = read.next();
        if (e.none || e.line == kUnlocatedLine) {
            out.none(e.length);
            continue;
        }
        out.entry(e.length, e.line - previous, e.end_line - e.line, e.column, e.end_column);
        previous = e.line;
    }
    PyObject* table = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.get()), out.p - buffer.get());
    if (!table) throw py::error_already_set();
    // May free the bytes start points into, so both readers must be finished.
    Py_SETREF(code->co_linetable, table);
    // The line array is made from the table when tracing first needs it.
    if (code->_co_linearray) {
        PyMem_Free(code->_co_linearray);
        code->_co_linearray = nullptr;
    }
}

}  // namespace

void settle(PyObject* code_object, unsigned what) {
    if (!PyCode_Check(code_object)) return;
    auto* code = reinterpret_cast<PyCodeObject*>(code_object);
    if (what & kUnlocate) unlocate(code);
    PyObject* consts = code->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* constant = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(constant)) settle(constant, what);
    }
}

}  // namespace tk::injected_code
