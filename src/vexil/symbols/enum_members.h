// The members of an enum with a data type mixed in (int, str, float, a class of the program's
// own) carry their value in the member object itself: an int member is an int, and no
// assignment changes what an int holds. A new value for such a member means a new member
// object, put in the old one's place wherever the program holds it.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace vexil::symbols {
namespace py = pybind11;

// Whether the members of the enum class `cls` hold their value as their data.
bool members_hold_payload(py::handle cls);

// The member of the live enum for a member of a fresh enum made from the new statement: the
// fresh member re-classed, or, where the interpreter refuses that, made anew by the live enum.
py::object member_for_live(py::handle live_enum, py::handle fresh);

// Puts each fresh member (made by a fresh enum from the new statement) in the place of its live
// one, pairs of (live member, fresh member): the fresh member becomes an instance of the live
// enum, takes the attributes the program set on the live one, and is bound wherever the program
// holds the live one: dictionary values (the enum's class dictionary and member tables among
// them), attributes, lists, dictionary keys and set entries (the dictionary or set object and
// the order of its entries stay). The value table finds it by its new value. What each step
// changed is appended to `undo` as it goes (undo_member_replacements puts it back, after a
// partial run too). Tuples and frozen sets never change, a key or entry whose new value equals
// another one of the same dictionary or set would merge the two, and the locals of running
// frames keep what they hold as they do for every object a reload replaces: those keep the old
// member, and one line per member is appended to `told` for the user.
void replace_members(py::handle live_enum, py::handle symbol,
                     const std::vector<std::pair<py::object, py::object>>& pairs, py::list undo, py::list told);
void undo_member_replacements(py::handle undo);

}  // namespace vexil::symbols
