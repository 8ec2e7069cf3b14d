// ObjectSymbol.DeepUpdate: once a kind has made the new object that replaces a live one, every
// dictionary of the process that holds the old object as a value is made to hold the new one,
// and each rewrite is recorded so that a rollback puts the old object back.
//
// Cost: one walk of the collector's objects per call of replace_references, or one per batch of
// deep updates that a reload run applies in a row (the walk looks for all replaced objects at
// once). The walk (find_value_holders, utils) runs in C++ without calling Python and yields only
// the holders that can be rewritten; where it cannot read the running interpreter's structures,
// gc.get_referrers is asked instead and its referrers sifted to the same kinds. Either way the
// start-up objects are thawed first. What the walk finds is decided by identity, never by
// equality. Nothing is rewritten while it walks: the holders are collected first and owned, then
// rewritten one by one.
//
// Holders that the walk finds besides dictionaries:
//   - instances whose attributes live inline (3.11 keeps them in the object, without a dict
//     object): the instance itself is the holder, and its attribute is rewritten in place, so
//     that it gets no dict object; its undo record names the instance as the mapping;
//   - a class's own dictionary: the class's attribute cache and the interpreter's specialised
//     instructions remember what they read from it, so after a rewrite the class is marked
//     modified (PyType_Modified), as type.__setattr__ does.
// Frames, lists, tuples, sets, cells and every other holder keep the old object.
#include "vexil/symbols/deep_update.h"

#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/utils/misc.h"

#include <frameobject.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using tk::Field;

namespace vexil::symbols {

namespace {

constexpr const char* kDebugTempVar = "__py_debug_temp_var";

struct Replacement {
    py::object old_obj, new_obj, action;
};

// Module state. `batch` is set while a reload run holds a ReferenceBatch open; only the thread
// that performs the reload touches it, under the GIL.
struct State {
    py::handle logger;
    py::handle rewrite_cls;  // ObjectSymbol.DeepUpdate.ReferenceRewrite
    std::vector<Replacement>* batch = nullptr;
};
State S;



// The module symbol class when its module has been loaded (no module symbol exists before).
py::object module_symbol_class() {
    PyObject* loaded = PyImport_GetModule(py::str("tessaly.vexil.symbols.module_symbol").ptr());
    if (!loaded) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object module = py::reinterpret_steal<py::object>(loaded);
    return py::getattr(module, "ModuleSymbol", py::none());
}

// An entry of a mapping, or null when it has none (no exception made for a missing key: most
// mappings the walk meets lack the keys asked for).
py::object entry_of(py::handle mapping, const char* key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), tk::intern(key).ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return value ? py::reinterpret_borrow<py::object>(value) : py::object();
    }
    PyObject* value = PyObject_GetItem(mapping.ptr(), tk::intern(key).ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

using Attributes = std::vector<std::pair<PyObject*, PyObject*>>;

// An inline attribute by name, or null.
py::object attribute_of(const Attributes& attributes, const char* name) {
    PyObject* key = tk::intern(name).ptr();
    for (auto& [k, v] : attributes)
        if (k == key || PyUnicode_Compare(k, key) == 0) return py::reinterpret_borrow<py::object>(v);
    return py::object();
}

// The namespaces that are never rewritten: the engine's own modules and the mappings that
// carry a module symbol under "mod". Given their "__file__" and "mod" entries (null: none).
bool protected_entries(const py::object& file, const py::object& mod, py::handle module_symbol_cls) {
    if (file && vexil::misc::is_engine_file(vexil::misc::path_text(file))) return true;
    if (module_symbol_cls.is_none()) return false;
    return mod && tk::is_instance(mod, module_symbol_cls);
}

bool is_debugger_temp(py::handle key) {
    // A plain str is its own text; any other key is asked for its str().
    if (PyUnicode_CheckExact(key.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text) return std::string_view(text, size).find(kDebugTempVar) != std::string_view::npos;
        PyErr_Clear();  // not encodable (a lone surrogate): the conversion below raises as ever
    }
    py::str text(key);
    return std::string(text).find(kDebugTempVar) != std::string::npos;
}

// Stores a value under a name in an instance's own attributes: in place when they are inline
// (no dict object is made for it), else in its dict object.
void store_attribute(py::handle instance, py::handle name, py::handle value) {
    if (vexil::misc::store_inline_attribute(instance.ptr(), name.ptr(), value.ptr())) return;
    PyObject* dict = PyObject_GenericGetDict(instance.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(dict);
    if (PyObject_SetItem(dict, name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Classes by the address of their own dictionary, built on first need for one walk from
// type.__subclasses__: it knows the classes that the collector does not track (static types)
// as well as the others.
class ClassDicts {
public:
    PyObject* owner_of(PyObject* dict) {
        if (!built_) build();
        auto found = owners_.find(dict);
        return found == owners_.end() ? nullptr : found->second;
    }

private:
    void build() {
        built_ = true;
        py::object subclasses = py::handle(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__subclasses__");
        std::vector<py::object> stack{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))};
        std::unordered_set<PyObject*> seen;
        while (!stack.empty()) {
            py::object cls = std::move(stack.back());
            stack.pop_back();
            if (!seen.insert(cls.ptr()).second) continue;
            PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
            if (dict) owners_[dict] = cls.ptr();
            keep_.push_back(cls);
            for (py::handle sub : subclasses(cls)) stack.push_back(py::reinterpret_borrow<py::object>(sub));
        }
    }
    bool built_ = false;
    std::unordered_map<PyObject*, PyObject*> owners_;
    std::vector<py::object> keep_;  // the classes stay alive while the map is used
};

// A class dictionary can be recognised cheaply: a class body always leaves "__module__" in it,
// a module namespace never (it has "__name__" instead).
bool may_be_class_dict(PyObject* dict) {
    static PyObject* key = tk::keep(py::str("__module__")).ptr();
    int has = PyDict_Contains(dict, key);
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

// One holder of old objects, owned: a dictionary (with the class whose own dictionary it is,
// if any), or an instance whose attributes are inline or in its dict object.
struct Holder {
    py::object obj;
    py::object owner_class;
};

// The holders by the engine's own walk. The classes it lists are borrowed: they are matched
// with the dictionaries before any Python code runs.
std::vector<Holder> holders_walked(const std::vector<PyObject*>& sought, PyTypeObject* records) {
    vexil::misc::ValueHolders found;
    vexil::misc::find_value_holders(sought, records, found);
    std::unordered_map<PyObject*, PyObject*> class_of_dict;
    std::vector<Holder> holders;
    holders.reserve(found.holders.size());
    for (PyObject* obj : found.holders) {
        Holder holder{py::reinterpret_borrow<py::object>(obj), py::object()};
        if (PyDict_Check(obj)) {
            if (class_of_dict.empty())
                for (auto& [cls, dict] : found.class_dicts) class_of_dict.emplace(dict, cls);
            auto owner = class_of_dict.find(obj);
            if (owner != class_of_dict.end()) holder.owner_class = py::reinterpret_borrow<py::object>(owner->second);
        }
        holders.push_back(std::move(holder));
    }
    return holders;
}

// The holders by gc.get_referrers, where the engine's walk cannot be used: the dictionaries
// and the instances with a managed dictionary among the referrers.
std::vector<Holder> holders_referred(const std::vector<PyObject*>& sought, PyTypeObject* records) {
    py::tuple olds(sought.size());
    for (std::size_t i = 0; i < sought.size(); ++i) olds[i] = py::reinterpret_borrow<py::object>(sought[i]);
    std::vector<Holder> holders;
    for (py::handle referrer : vexil::misc::referrers_of(olds)) {
        PyTypeObject* type = Py_TYPE(referrer.ptr());
        bool held = PyDict_Check(referrer.ptr()) ||
                    (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && type != records);
        if (held) holders.push_back(Holder{py::reinterpret_borrow<py::object>(referrer), py::object()});
    }
    return holders;
}

// The holders of one walk of the heap, with the classes whose own dictionaries they are. A
// dictionary that the walk did not name a class for but that looks like a class's is looked up
// among all classes (those the collector does not track included). The undo records of deep
// updates hold replaced objects by design and are never holders: rewriting them would make
// their rollback put back the wrong object.
std::vector<Holder> holders_of(const std::vector<PyObject*>& sought, PyTypeObject* records) {
    vexil::misc::thaw_heap();  // the start-up objects go back to the collector, as for gc.get_referrers
    std::vector<Holder> holders = vexil::misc::heap_walk_available() ? holders_walked(sought, records)
                                                                     : holders_referred(sought, records);
    ClassDicts classes;
    for (Holder& holder : holders) {
        PyObject* obj = holder.obj.ptr();
        if (holder.owner_class || !PyDict_Check(obj) || !may_be_class_dict(obj)) continue;
        if (PyObject* owner = classes.owner_of(obj)) holder.owner_class = py::reinterpret_borrow<py::object>(owner);
    }
    return holders;
}

// What replaces one old object, and the undo list of the action that asked.
struct Target {
    const Replacement* replacement;
    py::object rewrites;
};
using Targets = std::unordered_map<PyObject*, Target>;

// A holder's entries that hold old objects, owned, and where they are written: a dictionary,
// an instance's inline attribute values (in place), or an instance's dict object. They are all
// collected before anything is written: a dict subclass's own item assignment, or what a write
// frees, may run any code.
struct Entries {
    py::object mapping;  // what the undo record names as the mapping
    bool in_place = false;
    std::vector<std::pair<py::object, const Target*>> hits;
};

void collect_dict_hits(py::handle dict, const Targets& targets, Entries& out) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        auto found = targets.find(value);
        if (found != targets.end()) out.hits.emplace_back(py::reinterpret_borrow<py::object>(key), &found->second);
    }
}

// Fills `out` for one holder; false when the holder is a protected namespace.
bool collect_entries(const Holder& holder, const Targets& targets, py::handle module_symbol_cls, Entries& out) {
    out.hits.clear();
    out.in_place = false;
    out.mapping = holder.obj;
    PyObject* obj = holder.obj.ptr();
    if (!PyDict_Check(obj)) {
        Attributes attributes;
        if (vexil::misc::inline_attributes(obj, attributes)) {
            // Everything is owned before the protection test, which may run code.
            out.in_place = true;
            py::object file = attribute_of(attributes, "__file__"), mod = attribute_of(attributes, "mod");
            for (auto& [key, value] : attributes) {
                auto found = targets.find(value);
                if (found != targets.end()) out.hits.emplace_back(py::reinterpret_borrow<py::object>(key), &found->second);
            }
            return !protected_entries(file, mod, module_symbol_cls);
        }
        // The instance's attributes are in its dict object (made since the walk, or the
        // collector's own walk was taken): the dict object is made if need be and rewritten.
        PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
        if (!dict) throw py::error_already_set();
        out.mapping = py::reinterpret_steal<py::object>(dict);
    }
    if (protected_entries(entry_of(out.mapping, "__file__"), entry_of(out.mapping, "mod"), module_symbol_cls))
        return false;
    collect_dict_hits(out.mapping, targets, out);
    return true;
}

// Rewrites every reference to the old objects of `items` held by a dictionary (or an inline
// attribute table) with the matching new object, recording each rewrite on its action.
void rewrite(const std::vector<Replacement>& items) {
    if (items.empty()) return;
    // The first replacement of an object wins should two ask for the same one.
    Targets targets;
    std::vector<PyObject*> sought;
    for (const Replacement& r : items) {
        if (targets.count(r.old_obj.ptr())) continue;
        targets.emplace(r.old_obj.ptr(), Target{&r, r.action.attr("rewrites")});
        sought.push_back(r.old_obj.ptr());
    }
    py::object rewrite_cls = py::reinterpret_borrow<py::object>(S.rewrite_cls);
    std::vector<Holder> holders = holders_of(sought, reinterpret_cast<PyTypeObject*>(rewrite_cls.ptr()));
    py::object module_symbol_cls = module_symbol_class();
    Entries entries;
    for (const Holder& holder : holders) {
        if (!collect_entries(holder, targets, module_symbol_cls, entries)) continue;
        py::object owner = holder.owner_class ? holder.owner_class : holder.obj;
        for (auto& [key, target] : entries.hits) {
            if (is_debugger_temp(key)) continue;
            const Replacement& r = *target->replacement;
            if (entries.in_place) {
                store_attribute(holder.obj, key, r.new_obj);
            } else if (PyObject_SetItem(entries.mapping.ptr(), key.ptr(), r.new_obj.ptr()) < 0) {
                throw py::error_already_set();
            }
            if (holder.owner_class) PyType_Modified(reinterpret_cast<PyTypeObject*>(holder.owner_class.ptr()));
            py::object record = rewrite_cls(owner, entries.mapping, key, r.old_obj, r.action);
            if (PyList_CheckExact(target->rewrites.ptr())) {
                if (PyList_Append(target->rewrites.ptr(), record.ptr()) < 0) throw py::error_already_set();
            } else {
                target->rewrites.attr("append")(record);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// DeepUpdate and ReferenceRewrite

void deep_post_init(py::object self) {
    base_types().ReloadAction.attr("__post_init__")(self);
    self.attr("parent") = self.attr("symbol").attr("parent");
}

py::list find_referrers(py::object self, py::object obj) {
    py::module_ pathlib = tk::module("pathlib");
    py::object engine_folder = pathlib.attr("Path")(tk::module("tessaly.vexil.symbols.symbol_base").attr("__file__")).attr("parent");
    py::list kept;
    for (py::handle referrer : vexil::misc::referrers_of(py::make_tuple(obj))) {
        if (PyFrame_Check(referrer.ptr())) {
            py::object file = referrer.attr("f_code").attr("co_filename");
            py::object parents = pathlib.attr("Path")(file).attr("parents");
            if (parents.contains(engine_folder)) continue;
        }
        kept.append(referrer);
    }
    return kept;
}

void replace_references(py::object self, py::object old_obj, py::object new_obj) {
    Replacement item{old_obj, new_obj, self};
    if (S.batch) {
        S.batch->push_back(std::move(item));
        return;
    }
    rewrite({item});
}

void deep_apply(py::object) { tk::raise_py(PyExc_NotImplementedError, ""); }

void deep_rollback(py::object self) {
    base_types().ReloadAction.attr("rollback")(self);
    for (py::handle record : py::list(self.attr("rewrites"))) record.attr("execute")();
}

py::object deep_to_public(py::object self) { return self.attr("build_public")(public_class("DeepUpdate")); }

void rewrite_execute(py::object self) {
    py::object mapping = self.attr("mapping");
    if (!PyDict_Check(mapping.ptr()) && PyType_HasFeature(Py_TYPE(mapping.ptr()), Py_TPFLAGS_MANAGED_DICT)) {
        store_attribute(mapping, self.attr("key"), self.attr("old_value"));
        return;
    }
    if (PyObject_SetItem(mapping.ptr(), self.attr("key").ptr(), self.attr("old_value").ptr()) < 0)
        throw py::error_already_set();
    py::object holder = self.attr("py_obj");
    if (PyType_Check(holder.ptr())) PyType_Modified(reinterpret_cast<PyTypeObject*>(holder.ptr()));
}

}  // namespace

ReferenceBatch::ReferenceBatch() {
    if (S.batch) tk::raise_py(PyExc_RuntimeError, "a reference batch is open already");
    S.batch = new std::vector<Replacement>();
}

ReferenceBatch::~ReferenceBatch() {
    delete S.batch;
    S.batch = nullptr;
}

void ReferenceBatch::flush() {
    if (!S.batch) return;
    std::vector<Replacement> items;
    items.swap(*S.batch);
    rewrite(items);
}

py::object make_deep_update(py::module_& m, py::object reload_action, py::handle logger) {
    S.logger = logger;

    tk::RecordBuilder record(m, "ReferenceRewrite");
    record.qualname("ObjectSymbol.DeepUpdate.ReferenceRewrite");
    record.doc("The undo record of one rewritten entry (of a dictionary, or of an instance's own attributes): "
               "the old value goes back under its key.");
    // Its fields hold whole namespaces: no generated text form that would print them.
    tk::RecordOptions record_options;
    record_options.repr = false;
    record.options(record_options);
    for (const char* name : {"py_obj", "mapping", "key", "old_value", "action"}) record.field(Field::required(name));
    record.def("execute", &rewrite_execute);
    py::object rewrite_cls = record.finish(false);
    S.rewrite_cls = tk::keep(rewrite_cls);

    tk::RecordBuilder b(m, "DeepUpdate", py::make_tuple(reload_action));
    b.qualname("ObjectSymbol.DeepUpdate");
    tk::RecordOptions options;
    options.repr = false;
    b.options(options);
    b.doc("Replaces a live object by a new one in every dictionary that holds it; a kind supplies apply.");
    b.field(Field::required("new_symbol"));
    b.field(Field::required("parent").no_init());
    b.field(Field::with_factory("rewrites", tk::module("builtins").attr("list")).no_init());
    b.attr("name", py::str("DeepUpdate"));
    b.attr("ReferenceRewrite", rewrite_cls);
    b.post_init(&deep_post_init);
    b.def("find_referrers", &find_referrers, py::arg("obj"));
    b.def("replace_references", &replace_references, py::arg("old_obj"), py::arg("new_obj"));
    b.def("apply", &deep_apply);
    b.def("rollback", &deep_rollback);
    b.def("to_public", &deep_to_public);
    return b.finish(false);
}

}  // namespace vexil::symbols
