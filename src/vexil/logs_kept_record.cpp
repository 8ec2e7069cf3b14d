// The record that a manager whose logger is not made keeps for the run session (a part of
// tessaly.vexil.logs).
//
// Such a manager's records go only to the run session, which reads each one long after it was
// made (on the session worker, or when the offline run's events are replayed), and reads only
// its fields: the logger name, `levelno`, `msg`, `args`, `created`, `pathname`, `lineno`,
// `funcName` and the extras `data`, `tags` and `markdown`. The logging thread stores the raw parts
// of the call (references and numbers); the caller's file, function and line come from its code
// object and instruction offset when they are read, and an empty extra is made on its first
// read. The values it holds are texts, numbers, code objects and the plain JSON data of the
// extras: no cycle passes through a record, so it is no object of the cyclic collector.
#include "vexil/logs_parts.h"

#include <time.h>

#include <cstddef>

namespace vexil::logs_parts {

namespace {

struct KeptRecord {
    PyObject_HEAD
    PyObject* name;      // the logger's name
    PyObject* msg;       // the ASCII message
    PyObject* code;      // the caller's code object; null when no Python frame called
    PyObject* data;      // null until read when the call gave none
    PyObject* tags;      // the same
    PyObject* markdown;  // the same
    double created;      // seconds since the epoch, as time.time() gives them
    long levelno;
    int lasti;           // byte offset of the caller's instruction in its code
};

// State: immortal (made by the first run of the module body).
PyTypeObject* g_type = nullptr;

KeptRecord* as_record(PyObject* self) { return reinterpret_cast<KeptRecord*>(self); }

void kept_dealloc(PyObject* self) {
    KeptRecord* r = as_record(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(r->name);
    Py_XDECREF(r->msg);
    Py_XDECREF(r->code);
    Py_XDECREF(r->data);
    Py_XDECREF(r->tags);
    Py_XDECREF(r->markdown);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* own(PyObject* value) {
    Py_INCREF(value);
    return value;
}

PyObject* get_name(PyObject* self, void*) { return own(as_record(self)->name); }
PyObject* get_msg(PyObject* self, void*) { return own(as_record(self)->msg); }
PyObject* get_levelno(PyObject* self, void*) { return PyLong_FromLong(as_record(self)->levelno); }
PyObject* get_created(PyObject* self, void*) { return PyFloat_FromDouble(as_record(self)->created); }
PyObject* get_args(PyObject*, void*) { return PyTuple_New(0); }

PyCodeObject* code_of(PyObject* self) { return reinterpret_cast<PyCodeObject*>(as_record(self)->code); }

PyObject* get_pathname(PyObject* self, void*) {
    PyCodeObject* code = code_of(self);
    return code ? own(code->co_filename) : PyUnicode_FromString("(unknown file)");
}

PyObject* get_func_name(PyObject* self, void*) {
    PyCodeObject* code = code_of(self);
    return code ? own(code->co_name) : PyUnicode_FromString("(unknown function)");
}

// The line of the caller's instruction, as the frame's f_lineno read then (an offset before the
// first instruction gives the code's first line).
PyObject* get_lineno(PyObject* self, void*) {
    PyCodeObject* code = code_of(self);
    return PyLong_FromLong(code ? PyCode_Addr2Line(code, as_record(self)->lasti) : 0);
}

// An extra: what the call gave, or a new empty one kept from its first read on.
PyObject* extra(PyObject*& slot, PyObject* (*make_empty)()) {
    if (!slot) slot = make_empty();
    return slot ? own(slot) : nullptr;
}

PyObject* new_list() { return PyList_New(0); }

PyObject* get_data(PyObject* self, void*) { return extra(as_record(self)->data, &PyDict_New); }
PyObject* get_tags(PyObject* self, void*) { return extra(as_record(self)->tags, &new_list); }
PyObject* get_markdown(PyObject* self, void*) { return extra(as_record(self)->markdown, &new_list); }

PyGetSetDef g_getset[] = {
    {"name", &get_name, nullptr, nullptr, nullptr},
    {"levelno", &get_levelno, nullptr, nullptr, nullptr},
    {"msg", &get_msg, nullptr, nullptr, nullptr},
    {"args", &get_args, nullptr, nullptr, nullptr},
    {"created", &get_created, nullptr, nullptr, nullptr},
    {"pathname", &get_pathname, nullptr, nullptr, nullptr},
    {"lineno", &get_lineno, nullptr, nullptr, nullptr},
    {"funcName", &get_func_name, nullptr, nullptr, nullptr},
    {"data", &get_data, nullptr, nullptr, nullptr},
    {"tags", &get_tags, nullptr, nullptr, nullptr},
    {"markdown", &get_markdown, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&kept_dealloc)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("A record of the engine kept for the run session.")},
    {0, nullptr},
};
PyType_Spec g_spec = {"tessaly.vexil.logs.KeptRecord", sizeof(KeptRecord), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

// time.time(): the system clock in nanoseconds, then seconds as the interpreter converts them.
double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return ns % 1000000000LL == 0 ? static_cast<double>(ns / 1000000000LL) : static_cast<double>(ns) / 1e9;
}

PyObject* held(PyObject* value) {
    Py_XINCREF(value);
    return value;
}

}  // namespace

PyTypeObject* kept_record_type() {
    if (!g_type) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    return g_type;
}

PyObject* make_kept_record(PyObject* name, long level, PyObject* msg, PyObject* data, PyObject* tags,
                           PyObject* markdown) {
    PyTypeObject* type = kept_record_type();
    if (!type) return nullptr;
    KeptRecord* r = PyObject_New(KeptRecord, type);
    if (!r) return nullptr;
    r->name = held(name);
    r->msg = held(msg);
    r->data = held(data);
    r->tags = held(tags);
    r->markdown = held(markdown);
    r->created = now_seconds();
    r->levelno = level;
    r->code = nullptr;
    r->lasti = -1;
    if (PyFrameObject* frame = PyEval_GetFrame()) {  // borrowed
        r->code = reinterpret_cast<PyObject*>(PyFrame_GetCode(frame));  // new reference
        r->lasti = PyFrame_GetLasti(frame);
    }
    return reinterpret_cast<PyObject*>(r);
}

}  // namespace vexil::logs_parts
