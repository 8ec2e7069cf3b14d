// ObjectSymbol.DeepUpdate: once a kind has made the new object that replaces a live one, every
// dictionary of the process that holds the old object as a value is made to hold the new one,
// and each rewrite is recorded so that a rollback puts the old object back.
//
// Cost: one walk of the collector's objects per call of replace_references, or one per batch of
// deep updates that a reload run applies in a row (gc.get_referrers takes all replaced objects
// at once). What the walk finds is decided by identity, never by equality.
//
// Holders that the walk finds besides dictionaries:
//   - instances whose attributes live inline (3.11 keeps them in the object, without a dict
//     object): the instance itself is the referrer; its attribute dict is made and rewritten;
//   - a class's own dictionary: the class's attribute cache and the interpreter's specialised
//     instructions remember what they read from it, so after a rewrite the class is marked
//     modified (PyType_Modified), as type.__setattr__ does.
// Frames, lists, tuples, sets, cells and every other holder keep the old object.
#include "vexil/symbols/deep_update.h"

#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/utils/misc.h"

#include <frameobject.h>

#include <string>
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

// Classes by the address of their own dictionary, built on first need for one walk.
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

// The namespaces that are never rewritten: the engine's own modules and the mappings that
// carry a module symbol under "mod".
bool protected_mapping(py::handle mapping, py::handle module_symbol_cls) {
    py::object file = entry_of(mapping, "__file__");
    if (file && vexil::misc::is_engine_file(vexil::misc::path_text(file))) return true;
    if (module_symbol_cls.is_none()) return false;
    py::object entry = entry_of(mapping, "mod");
    return entry && tk::is_instance(entry, module_symbol_cls);
}

bool is_debugger_temp(py::handle key) {
    py::str text(key);
    return std::string(text).find(kDebugTempVar) != std::string::npos;
}

// Rewrites every reference to the old objects of `items` held by a dictionary (or an inline
// attribute table) with the matching new object, recording each rewrite on its action.
void rewrite(const std::vector<Replacement>& items) {
    if (items.empty()) return;
    // The first replacement of an object wins should two ask for the same one.
    std::unordered_map<PyObject*, const Replacement*> by_old;
    py::list olds;
    for (const Replacement& r : items)
        if (by_old.emplace(r.old_obj.ptr(), &r).second) olds.append(r.old_obj);
    py::object referrers = vexil::misc::referrers_of(py::tuple(olds));
    py::object module_symbol_cls = module_symbol_class();
    py::object rewrite_cls = py::reinterpret_borrow<py::object>(S.rewrite_cls);
    ClassDicts classes;
    for (py::handle referrer : referrers) {
        if (PyFrame_Check(referrer.ptr())) continue;
        py::object mapping, owner = py::reinterpret_borrow<py::object>(referrer);
        PyObject* owner_class = nullptr;
        if (PyDict_Check(referrer.ptr())) {
            mapping = py::reinterpret_borrow<py::object>(referrer);
            if (may_be_class_dict(referrer.ptr())) owner_class = classes.owner_of(referrer.ptr());
            if (owner_class) owner = py::reinterpret_borrow<py::object>(owner_class);
        } else if (PyType_HasFeature(Py_TYPE(referrer.ptr()), Py_TPFLAGS_MANAGED_DICT)) {
            // The undo records of deep updates hold replaced objects by design: rewriting them
            // would make their rollback put back the wrong object.
            if (Py_TYPE(referrer.ptr()) == reinterpret_cast<PyTypeObject*>(rewrite_cls.ptr())) continue;
            // Inline attribute values: the instance gets its dict object, which is then the
            // instance's own attribute table.
            PyObject* dict = PyObject_GenericGetDict(referrer.ptr(), nullptr);
            if (!dict) throw py::error_already_set();
            mapping = py::reinterpret_steal<py::object>(dict);
        } else {
            continue;
        }
        if (protected_mapping(mapping, module_symbol_cls)) continue;
        // The keys are collected first: a dict subclass's own item assignment may do anything.
        std::vector<std::pair<py::object, const Replacement*>> hits;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            auto found = by_old.find(value);
            if (found == by_old.end()) continue;
            hits.emplace_back(py::reinterpret_borrow<py::object>(key), found->second);
        }
        for (auto& [k, r] : hits) {
            if (is_debugger_temp(k)) continue;
            if (PyObject_SetItem(mapping.ptr(), k.ptr(), r->new_obj.ptr()) < 0) throw py::error_already_set();
            if (owner_class) PyType_Modified(reinterpret_cast<PyTypeObject*>(owner_class));
            r->action.attr("rewrites").attr("append")(rewrite_cls(owner, mapping, k, r->old_obj, r->action));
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
    record.doc("The undo record of one rewritten entry: the old value goes back under its key.");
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
