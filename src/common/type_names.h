// The names that a function's signature text (its __doc__, and the text of an argument error)
// gives to pybind11's own wrapper types: `object`, `handle`, `str`, `dict`, ...
//
// pybind11 names these types at run time, each time a function is made: it demangles the C++
// type name and strips the namespace, about two thousand instructions per parameter, and most of
// the engine's functions and methods take py::object. Here the same names are fixed at compile
// time, so the signature texts stay exactly what they were and no name is demangled.
//
// Must be seen before anything instantiates a caster of these types: the precompiled header of
// both libraries includes it right after pybind11's cast header (a specialization that came after
// the first use would not compile, so a missed include cannot go unnoticed).
#pragma once

#include <pybind11/cast.h>

namespace pybind11 {
class module_;
class cpp_function;

namespace detail {

// The text is the type's name as written in C++ without `pybind11::`, which is what pybind11's
// run-time naming produced.
#define TK_FIXED_TYPE_NAME(type)                                      \
    template <>                                                       \
    struct handle_type_name<type> {                                   \
        static constexpr auto name = const_name(#type);               \
    };

TK_FIXED_TYPE_NAME(handle)
TK_FIXED_TYPE_NAME(object)
TK_FIXED_TYPE_NAME(type)
TK_FIXED_TYPE_NAME(str)
TK_FIXED_TYPE_NAME(bytearray)
TK_FIXED_TYPE_NAME(ellipsis)
TK_FIXED_TYPE_NAME(weakref)
TK_FIXED_TYPE_NAME(slice)
TK_FIXED_TYPE_NAME(capsule)
TK_FIXED_TYPE_NAME(tuple)
TK_FIXED_TYPE_NAME(dict)
TK_FIXED_TYPE_NAME(sequence)
TK_FIXED_TYPE_NAME(list)
TK_FIXED_TYPE_NAME(anyset)
TK_FIXED_TYPE_NAME(set)
TK_FIXED_TYPE_NAME(frozenset)
TK_FIXED_TYPE_NAME(function)
TK_FIXED_TYPE_NAME(staticmethod)
TK_FIXED_TYPE_NAME(buffer)
TK_FIXED_TYPE_NAME(memoryview)
TK_FIXED_TYPE_NAME(module_)
TK_FIXED_TYPE_NAME(cpp_function)

#undef TK_FIXED_TYPE_NAME

}  // namespace detail
}  // namespace pybind11
