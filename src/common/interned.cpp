// The table of interned names of calls.h (tk::interned_text).
#include "common/calls.h"

namespace tk {

InternSlot intern_slots[1 << kInternSlotBits];

PyObject* interned_text_slow(const char* text, InternSlot& slot) {
    std::size_t size = std::strlen(text);
    bool fits = size > 0 && size < sizeof slot.copy;
    if (!fits && slot.key == text && slot.text && std::strcmp(PyUnicode_AsUTF8(slot.text), text) == 0) {
        Py_INCREF(slot.text);
        return slot.text;
    }
    PyObject* made = PyUnicode_InternFromString(text);
    if (!made) throw py::error_already_set();
    Py_INCREF(made);
    Py_XSETREF(slot.text, made);
    slot.key = text;
    if (fits)
        std::memcpy(slot.copy, text, size + 1);
    else
        slot.copy[0] = '\0';
    return made;
}

}  // namespace tk
