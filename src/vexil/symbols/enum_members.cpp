// A new member object for an enum member whose value lives in the object itself (see
// enum_members.h). The references are rewritten by the deep update of the symbol base (one walk
// of the heap for dictionaries and attributes, its undo records kept); lists, and the holders
// that cannot take the new member, are found among the old members' referrers.
#include "vexil/symbols/enum_members.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/errors.h"
#include "vexil/symbols/deep_update.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/utils/misc.h"

#include <unordered_map>

namespace vexil::symbols {

namespace {

// The attributes the program set on the live member that the fresh one lacks (the enum type
// and the enum's own constructor gave the fresh one its own).
void carry_attributes(py::handle live_member, py::handle fresh) {
    py::object old_dict = py::getattr(live_member, "__dict__", py::none());
    py::object new_dict = py::getattr(fresh, "__dict__", py::none());
    if (!PyDict_Check(old_dict.ptr()) || !PyDict_Check(new_dict.ptr())) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(old_dict.ptr(), &pos, &key, &value)) {
        int has = PyDict_Contains(new_dict.ptr(), key);
        if (has < 0) throw py::error_already_set();
        if (!has && PyDict_SetItem(new_dict.ptr(), key, value) < 0) throw py::error_already_set();
    }
}

bool holds_key(PyObject* dict, PyObject* member) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (key == member) return true;
    return false;
}

bool holds_entry(PyObject* set, PyObject* member) {
    py::object items = py::reinterpret_borrow<py::object>(set);
    for (py::handle item : items)
        if (item.ptr() == member) return true;
    return false;
}

// What keeps an old member: counts of dictionary keys, of sets and of tuples.
struct Kept {
    long keys = 0, sets = 0, tuples = 0;
};

// "Enum.MEMBER", as the user wrote it.
py::str member_name(py::handle live_enum, py::handle member) {
    return py::str(".").attr("join")(py::make_tuple(live_enum.attr("__name__"), member.attr("_name_")));
}

py::str places_text(const Kept& kept) {
    auto count = [](long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::vector<std::string> parts;
    if (kept.keys) parts.push_back(count(kept.keys, "dictionary key", "dictionary keys"));
    if (kept.sets) parts.push_back(count(kept.sets, "set", "sets"));
    if (kept.tuples) parts.push_back(count(kept.tuples, "tuple", "tuples"));
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return py::str(text);
}

}  // namespace

// The member of the live enum for a fresh member. Re-classing the fresh one keeps everything
// its enum's constructor made; the interpreter allows it where the two enums add nothing to
// the layout of a common base (IntEnum, StrEnum, IntFlag). An enum that mixes its data type in
// itself (`class E(int, Enum)`) adds its instance dictionary to that type, and the fresh enum's
// layout counts as another: the member is made anew by the live enum's own member constructor
// from the fresh value, as the enum type makes one, and takes the fresh member's attributes.
py::object member_for_live(py::handle live_enum, py::handle fresh) {
    if (PyObject_SetAttrString(fresh.ptr(), "__class__", live_enum.ptr()) == 0) {
        if (py::hasattr(fresh, "__objclass__")) fresh.attr("__objclass__") = live_enum;
        return py::reinterpret_borrow<py::object>(fresh);
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object value = fresh.attr("_value_");
    py::object data_type = live_enum.attr("_member_type_");
    py::tuple args = PyTuple_Check(value.ptr()) && data_type.ptr() != reinterpret_cast<PyObject*>(&PyTuple_Type)
                         ? py::reinterpret_borrow<py::tuple>(value)
                         : py::make_tuple(value);
    py::object made;
    try {
        made = live_enum.attr("_new_member_")(live_enum, *args);
    } catch (py::error_already_set& e) {
        made = py::object();
    }
    py::object made_dict = made ? py::getattr(made, "__dict__", py::none()) : py::object(py::none());
    py::object fresh_dict = py::getattr(fresh, "__dict__", py::none());
    if (!made || !PyDict_Check(made_dict.ptr()) || !PyDict_Check(fresh_dict.ptr()) ||
        !tk::truthy(py::reinterpret_borrow<py::object>(data_type).attr("__eq__")(made, fresh))) {
        tk::raise_instance(vexil::errors::cannot_reload_error()(
            vexil::constants::messages().attr("changes").attr("enum_member_not_remade")(member_name(live_enum, fresh))));
    }
    if (PyDict_Update(made_dict.ptr(), fresh_dict.ptr()) < 0) throw py::error_already_set();
    made.attr("__objclass__") = live_enum;
    return made;
}

bool members_hold_payload(py::handle cls) {
    py::object type = py::getattr(cls, "_member_type_", py::none());
    return !type.is_none() && type.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

void replace_members(py::handle live_enum, py::handle symbol,
                     const std::vector<std::pair<py::object, py::object>>& pairs, py::list undo, py::list told) {
    if (pairs.empty()) return;
    std::vector<std::pair<py::object, py::object>> renewed;
    std::unordered_map<PyObject*, PyObject*> fresh_of;
    py::tuple olds(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        py::object live_member = pairs[i].first, fresh = member_for_live(live_enum, pairs[i].second);
        carry_attributes(live_member, fresh);
        fresh_of[live_member.ptr()] = fresh.ptr();
        olds[i] = live_member;
        renewed.emplace_back(live_member, fresh);
    }
    // The lists first, and what cannot take the new members, from one look at the referrers.
    py::list list_undo;
    undo.append(list_undo);
    std::unordered_map<PyObject*, Kept> kept;
    for (py::handle holder : vexil::misc::referrers_of(olds)) {
        PyObject* obj = holder.ptr();
        if (PyList_Check(obj)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
                auto found = fresh_of.find(PyList_GET_ITEM(obj, i));
                if (found == fresh_of.end()) continue;
                py::object old_member = py::reinterpret_borrow<py::object>(found->first);
                py::object fresh = py::reinterpret_borrow<py::object>(found->second);
                list_undo.append(py::make_tuple(holder, i, old_member, fresh));
                if (PyList_SetItem(obj, i, fresh.release().ptr()) < 0) throw py::error_already_set();
            }
        } else if (PyDict_Check(obj)) {
            for (auto& [old_member, fresh] : fresh_of)
                if (holds_key(obj, old_member)) ++kept[old_member].keys;
        } else if (PyAnySet_Check(obj)) {
            for (auto& [old_member, fresh] : fresh_of)
                if (holds_entry(obj, old_member)) ++kept[old_member].sets;
        } else if (PyTuple_Check(obj) && obj != olds.ptr()) {
            for (auto& [old_member, fresh] : fresh_of)
                if (holds_entry(obj, old_member)) ++kept[old_member].tuples;
        }
    }
    // Dictionary values and attributes: the enum's class dictionary, its member map (aliases
    // too), the program's namespaces and instances.
    py::object rewriter = py::reinterpret_borrow<py::object>(base_types().DeepUpdate)(
        py::arg("symbol") = symbol, py::arg("new_symbol") = py::none());
    undo.append(rewriter);
    {
        ReferenceBatch batch;
        for (auto& [live_member, fresh] : renewed) rewriter.attr("replace_references")(live_member, fresh);
        batch.flush();
    }
    // The value table: its entry under the old value (rewritten to the fresh member) goes, the
    // new value finds the fresh member unless an earlier member holds that value.
    py::dict v2m = live_enum.attr("_value2member_map_");
    for (auto& [live_member, fresh] : renewed) {
        py::object old_value = live_member.attr("_value_"), value = fresh.attr("_value_");
        try {
            PyObject* entry = PyDict_GetItemWithError(v2m.ptr(), old_value.ptr());
            if (entry == fresh.ptr() && PyDict_DelItem(v2m.ptr(), old_value.ptr()) < 0) throw py::error_already_set();
            if (!entry && PyErr_Occurred()) throw py::error_already_set();
            if (!v2m.contains(value)) v2m[value] = fresh;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;  // an unhashable value has no entry
        }
    }
    for (auto& [live_member, fresh] : renewed) {
        auto found = kept.find(live_member.ptr());
        if (found == kept.end()) continue;
        told.append(vexil::constants::messages().attr("changes").attr("enum_member_replaced")(
            member_name(live_enum, live_member), py::repr(live_member.attr("_value_")), py::repr(fresh.attr("_value_")), places_text(found->second)));
    }
}

void undo_member_replacements(py::handle undo) {
    py::list steps = py::reinterpret_borrow<py::list>(undo);
    for (Py_ssize_t i = py::len(steps) - 1; i >= 0; --i) {
        py::object step = steps[i];
        if (!PyList_Check(step.ptr())) {
            step.attr("rollback")();
            continue;
        }
        py::list lists = py::reinterpret_borrow<py::list>(step);
        for (Py_ssize_t j = py::len(lists) - 1; j >= 0; --j) {
            py::tuple entry = lists[j];
            py::list holder = entry[0];
            Py_ssize_t index = entry[1].cast<Py_ssize_t>();
            if (index < static_cast<Py_ssize_t>(py::len(holder)) && holder[index].ptr() == entry[3].ptr())
                holder[index] = entry[2];
        }
    }
    steps.attr("clear")();
}

}  // namespace vexil::symbols
