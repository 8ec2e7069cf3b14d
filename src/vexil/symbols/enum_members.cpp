// A new member object for an enum member whose value lives in the object itself (see
// enum_members.h). The references are rewritten by the deep update of the symbol base (one walk
// of the heap for dictionaries and attributes, its undo records kept); lists, dictionary keys,
// sets, and the holders that cannot take the new member, are found among the old members'
// referrers.
#include "vexil/symbols/enum_members.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/errors.h"
#include "vexil/symbols/deep_update.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/utils/misc.h"

#include <unordered_map>
#include <unordered_set>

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

bool holds_entry(PyObject* set, PyObject* member) {
    py::object items = py::reinterpret_borrow<py::object>(set);
    for (py::handle item : items)
        if (item.ptr() == member) return true;
    return false;
}

// Old member -> the member that takes its place (or back again, for an undo). Borrowed: the
// caller owns both sides.
using Swap = std::unordered_map<PyObject*, PyObject*>;

// A module's or a class's namespace: its keys are names, and it is never emptied and refilled
// (a class's caches and the program's threads read it).
bool is_namespace(PyObject* dict) {
    for (const char* name : {"__module__", "__builtins__"}) {
        int has = PyDict_Contains(dict, tk::intern(name).ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return true;
    }
    return false;
}

// Gives the dictionary the swapped members as keys in place of the ones they replace, keeping
// the dictionary object and the order of its entries (a key's place follows its hash, so the
// entries are taken out and put back in their order). False, and the dictionary as it was,
// where a new key equals another key it holds: the two entries would become one.
//
// The entries go back through the writes of the dictionary's built-in base: a subclass's own
// `__setitem__` or `clear` may count, wrap or refuse, and the swap only re-files what it held.
// An iterator of the dictionary (a suspended generator's `for`) goes on by the index of an entry
// in the entry table, so the removed entries' holes before it are made again: a placeholder
// fills each while the entries go back (a growing table closes holes), then leaves.
bool swap_keys(py::handle dict, const Swap& swap) {
    PyObject* d = dict.ptr();
    struct Entry {
        py::object key, value;
        Py_ssize_t index;
    };
    std::vector<Entry> items;
    py::dict check;
    bool any = false;
    PyObject *old_key, *old_value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &old_key, &old_value)) {
        auto found = swap.find(old_key);
        any = any || found != swap.end();
        py::object key = py::reinterpret_borrow<py::object>(found == swap.end() ? old_key : found->second);
        items.push_back({key, py::reinterpret_borrow<py::object>(old_value), pos - 1});
        if (PyDict_SetItem(check.ptr(), key.ptr(), Py_None) < 0) throw py::error_already_set();
    }
    if (!any || static_cast<std::size_t>(PyDict_GET_SIZE(check.ptr())) != items.size()) return false;
    if (PyODict_Check(d)) {  // its order lives in its own links, which its own methods keep
        py::handle(reinterpret_cast<PyObject*>(&PyODict_Type)).attr("clear")(dict);
        for (auto& entry : items)
            if (PyODict_SetItem(d, entry.key.ptr(), entry.value.ptr()) < 0) throw py::error_already_set();
        return true;
    }
    PyDict_Clear(d);
    std::vector<py::object> holes;
    Py_ssize_t filled = 0;  // entries put back, placeholders included
    for (auto& entry : items) {
        for (; filled < entry.index; ++filled) {
            holes.push_back(py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
            if (!holes.back() || PyDict_SetItem(d, holes.back().ptr(), Py_None) < 0) throw py::error_already_set();
        }
        if (PyDict_SetItem(d, entry.key.ptr(), entry.value.ptr()) < 0) throw py::error_already_set();
        ++filled;
    }
    for (auto& hole : holes)
        if (PyDict_DelItem(d, hole.ptr()) < 0) throw py::error_already_set();
    return true;
}

// The same for a set: each swapped member leaves, the one that takes its place comes in. False,
// and the set as it was, where a new member equals an entry the set holds already.
bool swap_entries(py::handle set, const Swap& swap) {
    std::vector<std::pair<PyObject*, PyObject*>> held;
    for (py::handle item : py::reinterpret_borrow<py::object>(set)) {
        auto found = swap.find(item.ptr());
        if (found == swap.end()) continue;
        int has = PySet_Contains(set.ptr(), found->second);
        if (has < 0) throw py::error_already_set();
        if (has) return false;
        held.emplace_back(found->first, found->second);
    }
    for (auto& [old_member, fresh] : held)
        if (PySet_Discard(set.ptr(), old_member) < 0 || PySet_Add(set.ptr(), fresh) < 0) throw py::error_already_set();
    return !held.empty();
}

// The old members that a dictionary holds as keys.
std::vector<PyObject*> keys_held(PyObject* dict, const Swap& swap) {
    std::vector<PyObject*> held;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (swap.count(key)) held.push_back(key);
    return held;
}

// The (old member, new member) pairs of the members swapped in one holder, owned, for its undo.
py::tuple pairs_of(const std::vector<PyObject*>& held, const Swap& swap) {
    py::tuple pairs(held.size());
    for (std::size_t i = 0; i < held.size(); ++i)
        pairs[i] = py::make_tuple(py::handle(held[i]), py::handle(swap.at(held[i])));
    return pairs;
}

// The running frames whose locals hold an old member: the frames of every thread, and the
// frames of the suspended generators and coroutines among the old members' referrers. Their
// locals keep the old member, as a frame keeps any object a reload replaces.
void count_frames(const py::list& referrers, const Swap& swap, std::unordered_map<PyObject*, long>& frames) {
    auto look = [&](py::handle frame) {
        if (frame.is_none()) return;
        py::object locals = frame.attr("f_locals");
        if (locals.ptr() == frame.attr("f_globals").ptr() || !PyDict_Check(locals.ptr())) return;  // a module body
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        std::unordered_set<PyObject*> seen;
        while (PyDict_Next(locals.ptr(), &pos, &key, &value))
            if (swap.count(value) && seen.insert(value).second) ++frames[value];
    };
    for (auto item : vexil::threads::all_current_frames())
        for (py::object frame = py::reinterpret_borrow<py::object>(item.second); !frame.is_none();
             frame = frame.attr("f_back"))
            look(frame);
    for (py::handle holder : referrers) {
        PyObject* obj = holder.ptr();
        if (PyGen_Check(obj)) look(holder.attr("gi_frame"));
        else if (PyCoro_CheckExact(obj)) look(holder.attr("cr_frame"));
        else if (PyAsyncGen_CheckExact(obj)) look(holder.attr("ag_frame"));
    }
}

// What keeps an old member: counts of dictionary keys, of sets, of tuples and of frames.
struct Kept {
    long keys = 0, sets = 0, tuples = 0, frames = 0;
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
    if (kept.frames) parts.push_back(count(kept.frames, "running frame's locals", "running frames' locals"));
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return py::str(text);
}

// Weak-key dictionaries and weak sets hold a member by a weak reference to it, their key (its
// hash the member's): a new reference to the fresh member, with the old one's callback, takes its
// place there, as a key or an entry is swapped. Weak proxies and keyed references (the values of
// a weak-value dictionary) are left to the old member.
void swap_weak_holders(const std::vector<std::pair<py::object, py::object>>& renewed, py::list swap_undo,
                       std::unordered_map<PyObject*, Kept>& kept) {
    Swap swap;
    std::unordered_map<PyObject*, PyObject*> member_of;  // old reference -> old member
    std::vector<py::object> refs;                        // both sides, alive while the swap is made
    py::object getweakrefs = tk::module("weakref").attr("getweakrefs");
    for (auto& [live_member, fresh] : renewed) {
        for (py::handle old_ref : getweakrefs(live_member)) {
            if (!PyWeakref_CheckRefExact(old_ref.ptr())) continue;
            py::object callback = old_ref.attr("__callback__");
            py::object new_ref = py::reinterpret_steal<py::object>(
                PyWeakref_NewRef(fresh.ptr(), callback.is_none() ? nullptr : callback.ptr()));
            if (!new_ref) throw py::error_already_set();
            swap[old_ref.ptr()] = new_ref.ptr();
            member_of[old_ref.ptr()] = live_member.ptr();
            refs.push_back(py::reinterpret_borrow<py::object>(old_ref));
            refs.push_back(new_ref);
        }
    }
    if (swap.empty()) return;
    py::tuple olds(swap.size());
    std::size_t i = 0;
    for (auto& [old_ref, new_ref] : swap) olds[i++] = py::handle(old_ref);
    for (py::handle holder : vexil::misc::referrers_of(olds)) {
        std::vector<PyObject*> held;
        if (PyDict_Check(holder.ptr())) held = keys_held(holder.ptr(), swap);
        else if (PySet_Check(holder.ptr()))
            for (py::handle item : holder)
                if (swap.count(item.ptr())) held.push_back(item.ptr());
        if (held.empty()) continue;
        py::tuple pairs = pairs_of(held, swap);
        bool swapped = PyDict_Check(holder.ptr()) ? swap_keys(holder, swap) : swap_entries(holder, swap);
        if (swapped) swap_undo.append(py::make_tuple(holder, pairs));
        else
            for (PyObject* old_ref : held) ++(PyDict_Check(holder.ptr()) ? kept[member_of[old_ref]].keys : kept[member_of[old_ref]].sets);
    }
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
    // The lists first, and the other holders of the old members, from one look at the referrers.
    py::list list_undo;
    undo.append(list_undo);
    std::unordered_map<PyObject*, Kept> kept;
    std::vector<py::object> key_holders, set_holders;
    py::list referrers = vexil::misc::referrers_of(olds);
    for (py::handle holder : referrers) {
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
            if (!keys_held(obj, fresh_of).empty()) key_holders.push_back(py::reinterpret_borrow<py::object>(holder));
        } else if (PySet_Check(obj)) {
            set_holders.push_back(py::reinterpret_borrow<py::object>(holder));
        } else if (PyFrozenSet_Check(obj)) {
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
    // The frames are looked at once the dictionaries are rewritten: reading a frame's locals
    // makes their dictionary, which the rewrite would change apart from the frame's own.
    {
        std::unordered_map<PyObject*, long> frames;
        count_frames(referrers, fresh_of, frames);
        for (auto& [old_member, count] : frames) kept[old_member].frames += count;
    }
    // Dictionary keys and set entries: placed by the hash of the member's value, so they are
    // taken out and put back (the container and its order stay). One undo entry per holder
    // holds the members swapped in it.
    py::list swap_undo;
    undo.append(swap_undo);
    for (auto& dict : key_holders) {
        std::vector<PyObject*> held = keys_held(dict.ptr(), fresh_of);
        if (is_namespace(dict.ptr()) || !swap_keys(dict, fresh_of)) {
            for (PyObject* old_member : held) ++kept[old_member].keys;
            continue;
        }
        swap_undo.append(py::make_tuple(dict, pairs_of(held, fresh_of)));
    }
    for (auto& set : set_holders) {
        std::vector<PyObject*> held;
        for (py::handle item : set)
            if (fresh_of.count(item.ptr())) held.push_back(item.ptr());
        if (held.empty()) continue;
        py::tuple swapped = pairs_of(held, fresh_of);  // owned before the set lets go of them
        if (!swap_entries(set, fresh_of)) {
            for (PyObject* old_member : held) ++kept[old_member].sets;
            continue;
        }
        swap_undo.append(py::make_tuple(set, swapped));
    }
    swap_weak_holders(renewed, swap_undo, kept);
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
            if (entry.size() == 2) {  // a dictionary's keys or a set's entries
                Swap back;
                for (py::handle pair : py::reinterpret_borrow<py::tuple>(entry[1]))
                    back[py::reinterpret_borrow<py::tuple>(pair)[1].ptr()] = py::reinterpret_borrow<py::tuple>(pair)[0].ptr();
                py::object holder = entry[0];
                if (PyDict_Check(holder.ptr())) swap_keys(holder, back);
                else swap_entries(holder, back);
                continue;
            }
            py::list holder = entry[0];
            Py_ssize_t index = entry[1].cast<Py_ssize_t>();
            if (index < static_cast<Py_ssize_t>(py::len(holder)) && holder[index].ptr() == entry[3].ptr())
                holder[index] = entry[2];
        }
    }
    steps.attr("clear")();
}

}  // namespace vexil::symbols
