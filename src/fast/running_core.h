// The running Core as the fast library reads it: from the injected-names holder (one per
// process), by the name the injected-names table gives it, as the core accessor reads it. The
// import road asks for it several times for every module it takes, so the holder and the name
// are looked up once and kept for the process.
#pragma once

#include "common/py.h"

#include <pybind11/pybind11.h>

#include <string>

namespace fast {

// A new reference to the running Core; null with RuntimeError("Core not ready") set when there
// is none, or with the lookup's own error.
inline PyObject* running_core_or_null() noexcept {
    static PyObject* holder = nullptr;  // kept for the process
    static PyObject* key = nullptr;     // interned, kept for the process
    if (!holder) {
        try {
            pybind11::module_ names = tk::module("tessaly.vexil.injected_names");
            std::string name = pybind11::str(names.attr(tk::name("InjectedNames")).attr(tk::name("core")));
            key = tk::intern(name.c_str()).ptr();
            holder = tk::keep(names.attr(tk::name("injected_holder"))).ptr();
        } catch (pybind11::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(holder, key, &found) < 0) return nullptr;
    if (!found || found == Py_None) {
        Py_XDECREF(found);
        PyErr_SetString(PyExc_RuntimeError, "Core not ready");
        return nullptr;
    }
    return found;
}

// The same, raising.
inline pybind11::object running_core() {
    PyObject* found = running_core_or_null();
    if (!found) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(found);
}

}  // namespace fast
