// The walk of the collector's objects for the holders of given values, and the inline attribute
// values of instances (misc_heap_walk.h).
//
// gc.get_referrers asks every tracked object's tp_traverse for every reference it holds and
// tests each against the tuple of sought objects, then builds a list of all referrers, which
// the caller sifts in Python. Here one pass over the collector's lists looks only at the two
// kinds of holder whose entries the engine rewrites: the values of a dictionary and the inline
// attribute values of an instance (3.11 keeps them in an array beside the object until its
// __dict__ is asked for). Everything else (lists, tuples, cells, frames) is passed over at the
// cost of reading its type. The membership test is a small hash set of addresses.
//
// This reads the interpreter's private structures (the collector's generation lists, the
// dictionary key tables, the inline values array), from the internal headers that CPython
// installs. The engine targets CPython 3.11 only, and those layouts are those of 3.11: the
// version is checked at compile time, and at run time, before the first walk, the running
// interpreter's version and a probe of its structures on a few throwaway objects; should either
// differ, the caller takes gc.get_referrers instead. This file is built without the shared
// precompiled header, so that Py_BUILD_CORE is seen before Python.h, and it includes no pybind11.
#define Py_BUILD_CORE 1
#include <Python.h>
// The internal atomics header includes <stdatomic.h>, which is C only; the compiler builtins it
// falls back on give the same layout (a plain word per atomic value).
#undef HAVE_STD_ATOMIC
#include "internal/pycore_dict.h"
#include "internal/pycore_gc.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_object.h"

#include "vexil/utils/misc_heap_walk.h"

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the heap walk reads CPython 3.11's private object layout");

namespace vexil::misc {

namespace {

long long g_walks = 0;
bool g_switched_on = true;
enum class Layout { unknown, expected, other };
Layout g_layout = Layout::unknown;

// An owned reference for the probe, released when it goes out of scope.
class Ref {
public:
    explicit Ref(PyObject* obj) : obj_(obj) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj_); }
    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    PyObject* obj_;
};

class AddressSet {
public:
    explicit AddressSet(const std::vector<PyObject*>& items) {
        std::size_t size = 8;
        while (size < items.size() * 2) size *= 2;
        slots_.assign(size, nullptr);
        mask_ = size - 1;
        for (PyObject* item : items) {
            std::size_t i = slot_of(item);
            while (slots_[i] && slots_[i] != item) i = (i + 1) & mask_;
            slots_[i] = item;
        }
    }
    bool contains(PyObject* item) const {
        std::size_t i = slot_of(item);
        while (PyObject* there = slots_[i]) {
            if (there == item) return true;
            i = (i + 1) & mask_;
        }
        return false;
    }

private:
    std::size_t slot_of(PyObject* item) const {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(item) >> 4) * 0x9E3779B97F4A7C15ull >> 40) &
               mask_;
    }
    std::vector<PyObject*> slots_;
    std::size_t mask_ = 0;
};

// The inline values of an instance of a class with a managed dictionary, or null once the
// instance's dict object exists (3.11 keeps one or the other, never both).
PyDictValues* inline_values(PyObject* op) { return *_PyObject_ValuesPointer(op); }

// The key table the inline values follow: the class's cached keys, shared by its instances.
PyDictKeysObject* inline_keys(PyTypeObject* type) {
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
}

bool dict_holds(PyDictObject* dict, const AddressSet& sought) {
    PyDictKeysObject* keys = dict->ma_keys;
    Py_ssize_t n = keys->dk_nentries;
    if (dict->ma_values) {
        PyObject** values = dict->ma_values->values;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (values[i] && sought.contains(values[i])) return true;
    } else if (DK_IS_UNICODE(keys)) {
        PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (entries[i].me_value && sought.contains(entries[i].me_value)) return true;
    } else {
        PyDictKeyEntry* entries = DK_ENTRIES(keys);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (entries[i].me_value && sought.contains(entries[i].me_value)) return true;
    }
    return false;
}

bool instance_holds(PyObject* op, const AddressSet& sought) {
    PyDictValues* values = inline_values(op);
    if (!values) return false;
    PyDictKeysObject* keys = inline_keys(Py_TYPE(op));
    if (!keys) return false;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (values->values[i] && sought.contains(values->values[i])) return true;
    return false;
}

// What one walk looks for and where it puts what it finds.
struct Walk {
    const AddressSet& sought;
    PyTypeObject* passed_over;
    ValueHolders& found;
};

// Looks at one tracked object; a holder goes to `holders` (borrowed), a class to the class list.
inline void visit(PyObject* op, const Walk& walk, std::vector<PyObject*>& holders) {
    PyTypeObject* type = Py_TYPE(op);
    unsigned long flags = type->tp_flags;
    if (flags & Py_TPFLAGS_DICT_SUBCLASS) {
        if (dict_holds(reinterpret_cast<PyDictObject*>(op), walk.sought)) holders.push_back(op);
    } else if (flags & Py_TPFLAGS_MANAGED_DICT) {
        if (type != walk.passed_over && instance_holds(op, walk.sought)) holders.push_back(op);
    } else if (flags & Py_TPFLAGS_TYPE_SUBCLASS) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(op)->tp_dict;
        if (dict) walk.found.class_dicts.emplace_back(op, dict);
    }
}

// One generation's list, walked from both ends at once until the two cursors meet. The walk is
// bound by the latency of reading each object's link to the next: two independent chains of
// reads keep two misses in flight where one chain keeps one. The holders still come out in the
// list's order: those met from the tail end are put back in order after those from the head.
void walk_list(PyGC_Head* head, const Walk& walk, std::vector<PyObject*>& from_tail) {
    PyGC_Head* front = _PyGCHead_NEXT(head);
    if (front == head) return;
    PyGC_Head* back = _PyGCHead_PREV(head);
    from_tail.clear();
    while (true) {
        visit(reinterpret_cast<PyObject*>(front + 1), walk, walk.found.holders);
        if (front == back) break;
        visit(reinterpret_cast<PyObject*>(back + 1), walk, from_tail);
        front = _PyGCHead_NEXT(front);
        if (front == back) break;
        back = _PyGCHead_PREV(back);
    }
    walk.found.holders.insert(walk.found.holders.end(), from_tail.rbegin(), from_tail.rend());
}

// The store of store_inline_attribute, once the layout is known to be the expected one.
bool store_in_values(PyObject* instance, PyObject* name, PyObject* value) {
    PyTypeObject* type = Py_TYPE(instance);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !PyUnicode_Check(name)) return false;
    PyDictValues* values = inline_values(instance);
    PyDictKeysObject* keys = inline_keys(type);
    if (!values || !keys) return false;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (!values->values[i] || !key) continue;
        if (key != name && PyUnicode_Compare(key, name) != 0) continue;
        // An entry that has a value already keeps its place in the attributes' order.
        PyObject* old = values->values[i];
        Py_INCREF(value);
        values->values[i] = value;
        Py_DECREF(old);
        return true;
    }
    return false;
}

// The collector's state sits where the headers say: its first generation's pointer names its
// own list head, and each list head is linked both ways. Only addresses inside the
// interpreter's state are read before the first comparison holds.
bool collector_state_expected() {
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) return false;
    _gc_runtime_state& state = PyInterpreterState_Get()->gc;
    if (state.generation0 != &state.generations[0].head) return false;
    auto linked = [](PyGC_Head* head) { return _PyGCHead_PREV(_PyGCHead_NEXT(head)) == head; };
    for (int i = 0; i < NUM_GENERATIONS; ++i)
        if (!linked(&state.generations[i].head)) return false;
    return linked(&state.permanent_generation.head);
}

// Reads the structures the walk relies on from objects whose contents are known: a new list
// is the last object of the youngest generation; dictionaries of each key table kind, and an
// instance's inline values, hold exactly what was stored in them.
bool objects_read_as_expected() {
    Ref sentinel(PyList_New(0));  // tracked at birth, after any collection its allocation ran
    if (!sentinel) return false;
    PyGC_Head* head = PyInterpreterState_Get()->gc.generation0;
    PyGC_Head* newest = reinterpret_cast<PyGC_Head*>(sentinel.get()) - 1;
    if (_PyGCHead_PREV(head) != newest || _PyGCHead_NEXT(newest) != head) return false;
    AddressSet sought({sentinel.get()});

    Ref named(PyDict_New()), numbered(PyDict_New()), number(PyLong_FromLong(7));
    if (!named || !numbered || !number) return false;
    if (dict_holds(reinterpret_cast<PyDictObject*>(named.get()), sought)) return false;
    if (PyDict_SetItemString(named.get(), "key", sentinel.get()) < 0) return false;
    if (PyDict_SetItem(numbered.get(), number.get(), sentinel.get()) < 0) return false;
    if (!dict_holds(reinterpret_cast<PyDictObject*>(named.get()), sought) ||
        !dict_holds(reinterpret_cast<PyDictObject*>(numbered.get()), sought))
        return false;

    Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){}", "heap_walk_probe"));
    if (!cls || !PyType_Check(cls.get()) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls.get()), Py_TPFLAGS_MANAGED_DICT))
        return false;
    Ref inline_held(PyObject_CallNoArgs(cls.get())), dict_held(PyObject_CallNoArgs(cls.get()));
    if (!inline_held || !dict_held) return false;
    if (PyObject_SetAttrString(inline_held.get(), "other", Py_None) < 0 ||
        PyObject_SetAttrString(inline_held.get(), "held", sentinel.get()) < 0 ||
        PyObject_SetAttrString(dict_held.get(), "held", sentinel.get()) < 0)
        return false;
    if (!inline_values(inline_held.get()) || !instance_holds(inline_held.get(), sought)) return false;
    // A dict object made for an instance takes its values over: the instance has none inline.
    Ref dict(PyObject_GenericGetDict(dict_held.get(), nullptr));
    if (!dict || inline_values(dict_held.get()) || instance_holds(dict_held.get(), sought) ||
        !dict_holds(reinterpret_cast<PyDictObject*>(dict.get()), sought))
        return false;
    Ref name(PyUnicode_FromString("held"));
    if (!name) return false;
    PyObject** values = inline_values(inline_held.get())->values;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(inline_keys(Py_TYPE(inline_held.get())));
    bool named_in_place = false;
    for (Py_ssize_t i = 0; i < inline_keys(Py_TYPE(inline_held.get()))->dk_nentries; ++i)
        if (values[i] == sentinel.get()) named_in_place = PyUnicode_Compare(entries[i].me_key, name.get()) == 0;
    if (!named_in_place) return false;
    // What is stored in place is what the interpreter's own attribute read finds.
    bool stored = store_in_values(inline_held.get(), name.get(), Py_None);
    Ref read(PyObject_GetAttr(inline_held.get(), name.get()));
    return stored && read.get() == Py_None && !instance_holds(inline_held.get(), sought);
}

bool layout_expected() {
    if (g_layout == Layout::unknown) {
        bool expected = collector_state_expected() && objects_read_as_expected();
        if (PyErr_Occurred()) PyErr_Clear();
        g_layout = expected ? Layout::expected : Layout::other;
    }
    return g_layout == Layout::expected;
}

}  // namespace

ValueHolders::~ValueHolders() {
    for (PyObject* holder : holders) Py_DECREF(holder);
}

bool heap_walk_available() { return g_switched_on && layout_expected(); }

bool use_heap_walk(bool on) {
    bool was = g_switched_on;
    g_switched_on = on;
    return was;
}

void find_value_holders(const std::vector<PyObject*>& sought, PyTypeObject* passed_over, ValueHolders& found) {
    _gc_runtime_state& state = PyInterpreterState_Get()->gc;
    AddressSet set(sought);
    Walk walk{set, passed_over, found};
    ++g_walks;
    std::size_t first = found.holders.size();
    std::vector<PyObject*> from_tail;
    for (int i = 0; i < NUM_GENERATIONS; ++i) walk_list(&state.generations[i].head, walk, from_tail);
    walk_list(&state.permanent_generation.head, walk, from_tail);
    // Owned only now: nothing above ran Python code or freed an object.
    for (std::size_t i = first; i < found.holders.size(); ++i) Py_INCREF(found.holders[i]);
}

long long value_holder_walks() { return g_walks; }

bool inline_attributes(PyObject* instance, std::vector<std::pair<PyObject*, PyObject*>>& items) {
    PyTypeObject* type = Py_TYPE(instance);
    if (g_layout != Layout::expected || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    PyDictValues* values = inline_values(instance);
    PyDictKeysObject* keys = inline_keys(type);
    if (!values || !keys) return false;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (values->values[i]) items.emplace_back(entries[i].me_key, values->values[i]);
    return true;
}

bool store_inline_attribute(PyObject* instance, PyObject* name, PyObject* value) {
    return g_layout == Layout::expected && store_in_values(instance, name, value);
}

}  // namespace vexil::misc
