// The engine's own walk of the collector's objects and its reads and writes of instance
// attributes kept inline (misc_heap_walk.cpp, the one file that reads the interpreter's private
// layout). Plain C++ on the C API's types: the file that implements it cannot see pybind11.
// Other modules reach it through misc.h.
#pragma once

#include <Python.h>

#include <utility>
#include <vector>

namespace vexil::misc {

// What one walk found.
struct ValueHolders {
    // Each object that holds one of the sought objects as a value, once, in the order the
    // collector keeps its objects (youngest generation first, the frozen objects last, which is
    // where gc.unfreeze would put them): dictionaries (subclasses included), and instances whose
    // attributes live inline, without a dict object. New references.
    std::vector<PyObject*> holders;
    // Every class the collector tracks, with its own attribute dictionary. Borrowed: valid until
    // the next Python code runs, so the caller reads them before it runs any.
    std::vector<std::pair<PyObject*, PyObject*>> class_dicts;

    ValueHolders() = default;
    ValueHolders(const ValueHolders&) = delete;
    ValueHolders& operator=(const ValueHolders&) = delete;
    ~ValueHolders();
};

// Whether the walk and the inline attribute functions below can be used in this process: the
// running interpreter is the 3.11 that the library was built for, and a probe at first call
// (which runs Python code: a throwaway class and instances) read its structures as expected.
// False also while switched off by use_heap_walk. Never sets a Python error.
bool heap_walk_available();

// Switches the walk off (false) or back on; returns the previous switch. Off, the engine's deep
// updates walk with gc.get_referrers as they would if the probe had failed.
bool use_heap_walk(bool on);

// One walk over every object the collector tracks, the objects frozen in its permanent
// generation included, without calling any Python code: a dictionary is a holder when one of
// its values is one of `sought` (by identity), an instance when one of its inline attribute
// values is; instances of exactly `passed_over` (may be null) are never holders. Keys are not
// looked at. `sought` holds no null pointer. Only when heap_walk_available() is true.
void find_value_holders(const std::vector<PyObject*>& sought, PyTypeObject* passed_over, ValueHolders& found);

// How many walks find_value_holders has made in this process.
long long value_holder_walks();

// The (name, value) pairs of an instance's inline attributes, in slot order, borrowed; false
// (and nothing added) when the instance has no inline attribute values: its class keeps no
// managed dictionary, the instance's dict object has been made, or the walk is not available.
bool inline_attributes(PyObject* instance, std::vector<std::pair<PyObject*, PyObject*>>& items);

// Stores `value` under `name` in the instance's inline attribute values, where `name` has a
// value already; false (nothing changed) when it has none, the attributes are not inline, or
// the walk is not available. The old value is released last: its finalizer may run code.
bool store_inline_attribute(PyObject* instance, PyObject* name, PyObject* value);

}  // namespace vexil::misc
