#include "common/record_methods.h"

#include <pythread.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tk {

namespace {

// One field of a record class, inherited or its own, in the class's field order.
struct PlanField {
    py::object name;             // str
    py::object type;             // the annotation ("typing.Any" when none was given)
    py::object default_value;    // null when the field has none
    py::object default_factory;  // null when the field has none
    bool init = true;
    bool kw_only = false;
    bool initvar = false;  // an init-only pseudo-field: a parameter, never an attribute
    bool repr = true;
    bool compare = true;

    bool has_default() const { return default_value || default_factory; }
};

// The plan of one record class, shared by its generated methods and its field table. Made
// before the class exists (the methods go into its body) and completed once it does (the
// inherited fields come from its bases in method resolution order); never changed after.
struct Plan {
    std::vector<PlanField> fields;        // real fields and init-only pseudo-fields, in order
    std::vector<std::size_t> positional;  // init parameters that may be given by position
    std::vector<std::size_t> keyword_only;
    bool post_init = false;
    RecordOptions options;
};

// What a record class holds under __dataclass_fields__ and __dataclass_params__ until something
// reads one of them: reading either builds both from the plan, as the data-class machinery
// stores them, and puts them on the class in place of these.
struct FieldTable {
    std::shared_ptr<Plan> plan;
    bool params = false;  // stands for __dataclass_params__ (else __dataclass_fields__)
};

PyObject* g_field_table_type = nullptr;  // the FieldTable class of this library, immortal

py::handle fields_name() {
    static py::handle name = intern("__dataclass_fields__");
    return name;
}

py::handle params_name() {
    static py::handle name = intern("__dataclass_params__");
    return name;
}

py::handle post_init_name() {
    static py::handle name = intern("__post_init__");
    return name;
}

// hasattr(cls, name) for a class whose metaclass reads attributes as `type` does: found in the
// class's resolution order or in its metaclass's, without making the AttributeError of a miss.
bool class_has(py::handle cls, py::handle name) {
    PyTypeObject* meta = Py_TYPE(cls.ptr());
    if (meta->tp_getattro != PyType_Type.tp_getattro) return py::hasattr(cls, name);
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr()) || _PyType_Lookup(meta, name.ptr());
}

FieldTable* as_field_table(PyObject* value) {
    if (!g_field_table_type || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(g_field_table_type)) return nullptr;
    return &py::cast<FieldTable&>(py::handle(value));
}

// Field names are interned texts (own fields are interned here, and the names of a class body
// are interned by the compiler), and two interned texts are equal only when they are one object;
// a name that is not interned (a data class made with make_dataclass) is compared by value.
bool same_name(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()) && PyUnicode_CHECK_INTERNED(a.ptr()) &&
        PyUnicode_CHECK_INTERNED(b.ptr()))
        return false;
    return a.equal(b);
}

// A field declared again by a class keeps the place of the inherited one.
void add_field(Plan& plan, PlanField field) {
    for (PlanField& existing : plan.fields)
        if (same_name(existing.name, field.name)) {
            existing = std::move(field);
            return;
        }
    plan.fields.push_back(std::move(field));
}

// The fields of a data class made by the data-class machinery (a base of a record).
void add_data_class_fields(Plan& plan, py::handle table) {
    py::module_ dataclasses = module("dataclasses");
    py::object missing = dataclasses.attr(tk::name("MISSING"));
    py::object initvar_kind = dataclasses.attr(tk::name("_FIELD_INITVAR"));
    py::object field_kind = dataclasses.attr(tk::name("_FIELD"));
    for (auto item : py::reinterpret_borrow<py::dict>(table)) {
        py::handle f = item.second;
        py::object kind = f.attr(tk::name("_field_type"));
        bool is_initvar = kind.is(initvar_kind);
        if (!is_initvar && !kind.is(field_kind)) continue;  // class variables
        PlanField p;
        p.name = f.attr(tk::name("name"));
        p.type = f.attr(tk::name("type"));
        py::object d = f.attr(tk::name("default")), factory = f.attr(tk::name("default_factory"));
        if (!d.is(missing)) p.default_value = d;
        if (!factory.is(missing)) p.default_factory = factory;
        p.init = truthy(f.attr(tk::name("init")));
        py::object kw = f.attr(tk::name("kw_only"));
        p.kw_only = !kw.is(missing) && truthy(kw);
        p.initvar = is_initvar;
        p.repr = !is_initvar && truthy(f.attr(tk::name("repr")));
        p.compare = !is_initvar && truthy(f.attr(tk::name("compare")));
        add_field(plan, std::move(p));
    }
}

// The fields of the bases, from the farthest in method resolution order, as the data-class
// machinery collects them: a class counts with the fields table in its own namespace.
void add_inherited_fields(Plan& plan, py::handle cls) {
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro;
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro) - 1; i >= 1; --i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* entry = PyDict_GetItemWithError(base->tp_dict, fields_name().ptr());
        if (!entry) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (FieldTable* table = as_field_table(entry)) {
            for (const PlanField& f : table->plan->fields) add_field(plan, f);
        } else if (PyDict_Check(entry)) {
            add_data_class_fields(plan, entry);
        }
    }
}

bool is_init_var(py::handle type) {
    static py::handle dataclasses_name = intern("dataclasses");
    PyObject* dataclasses = PyImport_GetModule(dataclasses_name.ptr());
    if (!dataclasses) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;  // without the module loaded, no annotation can be one of its InitVars
    }
    py::object owned = py::reinterpret_steal<py::object>(dataclasses);
    return is_instance(type, owned.attr(tk::name("InitVar")));
}

PlanField own_field(const Field& f, const RecordOptions& options) {
    PlanField p;
    p.name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(f.name.c_str()));
    if (!p.name) throw py::error_already_set();
    bool typed = f.type && !f.type.is_none();
    static py::handle any_type = intern("typing.Any");
    p.type = typed ? f.type : py::reinterpret_borrow<py::object>(any_type);
    if (f.has_default) p.default_value = f.default_value;
    if (f.default_factory) p.default_factory = f.default_factory;
    p.init = f.init;
    p.kw_only = f.kw_only || options.kw_only;
    p.initvar = f.initvar || (typed && is_init_var(f.type));
    p.repr = f.repr && !p.initvar;
    p.compare = f.compare && !p.initvar;
    return p;
}

// The constructor's parameters, checked as the generated constructor's are when the class is made.
void order_parameters(Plan& plan) {
    bool seen_default = false;
    for (std::size_t index = 0; index < plan.fields.size(); ++index) {
        const PlanField& p = plan.fields[index];
        if (!p.init) continue;
        if (p.kw_only) {
            plan.keyword_only.push_back(index);
            continue;
        }
        if (plan.options.init && !p.has_default() && seen_default)
            raise_py(PyExc_TypeError, "non-default argument '" + py::str(p.name).cast<std::string>() +
                                          "' follows default argument");
        seen_default = seen_default || p.has_default();
        plan.positional.push_back(index);
    }
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// The generated methods

// Binds the arguments of one call as the interpreter binds a function's: keywords first (an
// unknown name, a second value), then the count of positional arguments, then what is missing,
// with the interpreter's messages.
void init_instance(const Plan& plan, py::handle self, py::args args, py::kwargs kwargs) {
    std::size_t given = py::len(args);
    std::vector<py::object> values(plan.fields.size());
    const std::size_t none = plan.fields.size();
    for (auto item : kwargs) {
        std::size_t index = none, position = 0;
        // Keyword names are interned as the parameter names are: identity finds them at once.
        for (int pass = 0; pass < 2 && index == none; ++pass) {
            for (std::size_t i = 0; i < plan.positional.size(); ++i) {
                py::handle name = plan.fields[plan.positional[i]].name;
                if (pass == 0 ? name.ptr() == item.first.ptr() : name.equal(item.first)) {
                    index = plan.positional[i], position = i;
                    break;
                }
            }
            if (index != none) break;
            for (std::size_t i : plan.keyword_only) {
                py::handle name = plan.fields[i].name;
                if (pass == 0 ? name.ptr() == item.first.ptr() : name.equal(item.first)) {
                    index = i, position = none;
                    break;
                }
            }
        }
        if (index == none)
            raise_py(PyExc_TypeError,
                     "__init__() got an unexpected keyword argument '" + py::str(item.first).cast<std::string>() + "'");
        if (position != none && position < given)
            raise_py(PyExc_TypeError,
                     "__init__() got multiple values for argument '" + py::str(item.first).cast<std::string>() + "'");
        values[index] = py::reinterpret_borrow<py::object>(item.second);
    }
    if (given > plan.positional.size()) {
        std::size_t count = plan.positional.size() + 1, defaults = 0;
        for (std::size_t i : plan.positional)
            if (plan.fields[i].has_default()) ++defaults;
        std::string takes = defaults ? "from " + std::to_string(count - defaults) + " to " + std::to_string(count)
                                     : std::to_string(count);
        bool plural = defaults || count != 1;
        raise_py(PyExc_TypeError, "__init__() takes " + takes + " positional argument" + (plural ? "s" : "") +
                                      " but " + std::to_string(given + 1) + (given + 1 == 1 ? " was" : " were") +
                                      " given");
    }
    for (std::size_t i = 0; i < given; ++i) values[plan.positional[i]] = args[i];
    std::vector<std::string> missing_positional, missing_keyword;
    auto complete = [&](std::size_t index, bool positional) {
        const PlanField& f = plan.fields[index];
        if (values[index]) return;
        if (f.default_factory)
            values[index] = f.default_factory();
        else if (f.default_value)
            values[index] = f.default_value;
        else
            (positional ? missing_positional : missing_keyword).push_back(py::str(f.name).cast<std::string>());
    };
    for (std::size_t index : plan.positional) complete(index, true);
    if (!missing_positional.empty()) {
        std::size_t n = missing_positional.size();
        raise_py(PyExc_TypeError, "__init__() missing " + std::to_string(n) + " required positional argument" +
                                      (n == 1 ? "" : "s") + ": " + quoted_list(missing_positional));
    }
    for (std::size_t index : plan.keyword_only) complete(index, false);
    if (!missing_keyword.empty()) {
        std::size_t n = missing_keyword.size();
        raise_py(PyExc_TypeError, "__init__() missing " + std::to_string(n) + " required keyword-only argument" +
                                      (n == 1 ? "" : "s") + ": " + quoted_list(missing_keyword));
    }
    py::list initvars;
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        const PlanField& f = plan.fields[i];
        if (f.initvar) {
            initvars.append(values[i] ? values[i] : py::object(py::none()));
            continue;
        }
        py::object value = values[i];
        if (!f.init) {
            if (f.default_factory)
                value = f.default_factory();
            else if (f.default_value)
                value = f.default_value;
            else
                continue;
        }
        if (PyObject_SetAttr(self.ptr(), f.name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    if (plan.post_init) {
        py::object bound = get_attr(self, post_init_name());
        PyObject* r = PyObject_Call(bound.ptr(), py::tuple(initvars).ptr(), nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
}

// The instances whose text form is being made, per thread: a record that holds itself shows
// "..." there, as the generated text form does.
std::set<std::pair<PyObject*, unsigned long>>& repr_running() {
    static auto* running = new std::set<std::pair<PyObject*, unsigned long>>();
    return *running;
}

py::str repr_instance(const Plan& plan, py::handle self) {
    auto key = std::make_pair(self.ptr(), PyThread_get_thread_ident());
    auto& running = repr_running();
    if (running.count(key)) return py::str("...");
    running.insert(key);
    try {
        std::string text = py::str(py::type::handle_of(self).attr(tk::name("__qualname__"))).cast<std::string>() + "(";
        bool first = true;
        for (const PlanField& f : plan.fields) {
            if (!f.repr) continue;
            if (!first) text += ", ";
            first = false;
            text += py::str(f.name).cast<std::string>() + "=" + py::repr(self.attr(f.name)).cast<std::string>();
        }
        running.erase(key);
        return py::str(text + ")");
    } catch (...) {
        running.erase(key);
        throw;
    }
}

py::tuple compared_values(const Plan& plan, py::handle obj) {
    std::size_t count = 0;
    for (const PlanField& f : plan.fields) count += f.compare;
    py::tuple values(count);
    std::size_t i = 0;
    for (const PlanField& f : plan.fields)
        if (f.compare) PyTuple_SET_ITEM(values.ptr(), i++, get_attr(obj, f.name).release().ptr());
    return values;
}

py::object eq_instances(const Plan& plan, py::handle self, py::handle other) {
    if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(compared_values(plan, self).equal(compared_values(plan, other)));
}

py::int_ hash_instance(const Plan& plan, py::handle self) {
    Py_hash_t h = PyObject_Hash(compared_values(plan, self).ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(h);
}

// ---------------------------------------------------------------------------------------------
// The field table

// __dataclass_fields__ and __dataclass_params__ of `cls` as the data-class machinery makes them.
// dataclasses.field(...) for one field, and its annotation as the data-class machinery reads it.
py::object data_class_field(const py::module_& dataclasses, const PlanField& f) {
    py::dict kw;
    if (f.default_value) kw["default"] = f.default_value;
    if (f.default_factory) kw["default_factory"] = f.default_factory;
    kw["init"] = f.init;
    kw["repr"] = f.repr;
    kw["compare"] = f.compare;
    kw["kw_only"] = f.kw_only;
    return dataclasses.attr(tk::name("field"))(**kw);
}

py::object data_class_type(const py::module_& dataclasses, const PlanField& f) {
    py::object init_var = dataclasses.attr(tk::name("InitVar"));
    return f.initvar && !is_instance(f.type, init_var) ? init_var(f.type) : f.type;
}

void build_field_table(const Plan& plan, py::handle cls) {
    py::module_ dataclasses = module("dataclasses");
    py::dict table;
    for (const PlanField& f : plan.fields) {
        py::object made = data_class_field(dataclasses, f);
        made.attr(tk::name("name")) = f.name;
        made.attr(tk::name("type")) = data_class_type(dataclasses, f);
        made.attr(tk::name("_field_type")) = dataclasses.attr(f.initvar ? "_FIELD_INITVAR" : "_FIELD");
        table[f.name] = made;
    }
    const RecordOptions& o = plan.options;
    py::object params = dataclasses.attr(tk::name("_DataclassParams"))(o.init, o.repr, o.eq, o.order, o.unsafe_hash, o.frozen);
    set_attr(cls, fields_name(), table);
    set_attr(cls, params_name(), params);
}

// Reading either attribute through the class that holds `table` (or a class below it) builds
// both on the holder.
py::object field_table_get(py::object self, py::object obj, py::object owner) {
    FieldTable& table = py::cast<FieldTable&>(self);
    if (owner.is_none()) owner = py::type::of(obj);
    PyObject* mro = reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_mro;
    py::handle name = table.params ? params_name() : fields_name();
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* holder = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (PyDict_GetItemWithError(holder->tp_dict, name.ptr()) != self.ptr()) continue;
        py::handle cls(reinterpret_cast<PyObject*>(holder));
        std::shared_ptr<Plan> plan = table.plan;  // the table leaves the class below
        build_field_table(*plan, cls);
        return get_attr(cls, name);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_py(PyExc_AttributeError, "record field table read outside its class");
}

// ---------------------------------------------------------------------------------------------
// Making the class

// What the body says about the hash rule: a __hash__ of its own, not the None that a class
// statement puts beside an __eq__ of the body.
bool explicit_hash(const py::dict& ns) {
    if (!ns.contains("__hash__")) return false;
    return !(ns["__hash__"].is_none() && ns.contains("__eq__"));
}

// The generated methods are built-in functions over one capsule per class that holds the
// class's plan: the same name, text and signature text as pybind11 gives a C++ method of that
// shape, and its message for a call that does not fit (plain_method.h), without making a
// pybind11 function for each (its function record, signature text and
// overload machinery cost more than the rest of a small record). The capsule owns a reference to
// the plan; the functions own the capsule.
const char kPlanCapsule[] = "tessaly.record_plan";

const Plan& plan_of(PyObject* capsule) {
    return **static_cast<std::shared_ptr<Plan>*>(PyCapsule_GetPointer(capsule, kPlanCapsule));
}

// Runs body() and hands its result to the interpreter; a C++ exception becomes the Python error
// pybind11 would make of it.
template <class Body>
PyObject* to_python(Body&& body) {
    try {
        return body().release().ptr();
    } catch (...) {
        plain::set_python_error();
        return nullptr;
    }
}

bool fits(Py_ssize_t nargs, Py_ssize_t wanted, PyObject* kwnames) {
    return nargs == wanted && !(kwnames && PyTuple_GET_SIZE(kwnames));
}

PyObject* generated_init(PyObject* capsule, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) return plain::incompatible_call("_init_", "(self: object, *args, **kwargs) -> None", args, nargs, kwnames);
    return to_python([&]() -> py::object {
        py::tuple rest(nargs - 1);
        for (Py_ssize_t i = 1; i < nargs; ++i) PyTuple_SET_ITEM(rest.ptr(), i - 1, Py_NewRef(args[i]));
        py::kwargs named;
        for (Py_ssize_t i = 0; kwnames && i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(named.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0)
                throw py::error_already_set();
        init_instance(plan_of(capsule), args[0], py::reinterpret_steal<py::args>(rest.release()), named);
        return py::none();
    });
}

PyObject* generated_repr(PyObject* capsule, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!fits(nargs, 1, kwnames)) return plain::incompatible_call("__repr__", "(self: object) -> str", args, nargs, kwnames);
    return to_python([&]() -> py::object { return repr_instance(plan_of(capsule), args[0]); });
}

PyObject* generated_eq(PyObject* capsule, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!fits(nargs, 2, kwnames))
        return plain::incompatible_call("__eq__", "(self: object, arg0: object) -> object", args, nargs, kwnames);
    return to_python([&]() -> py::object { return eq_instances(plan_of(capsule), args[0], args[1]); });
}

PyObject* generated_hash(PyObject* capsule, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!fits(nargs, 1, kwnames)) return plain::incompatible_call("__hash__", "(self: object) -> int", args, nargs, kwnames);
    return to_python([&]() -> py::object { return hash_instance(plan_of(capsule), args[0]); });
}

// Read by the functions for their whole life: immortal. The texts are pybind11's for a C++
// method of the same parameters (pybind11 names __init__ "_init_", toolkit.h).
PyMethodDef g_init_def = {"_init_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&generated_init)),
                          METH_FASTCALL | METH_KEYWORDS, "_init_(self: object, *args, **kwargs) -> None\n"};
PyMethodDef g_repr_def = {"__repr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&generated_repr)),
                          METH_FASTCALL | METH_KEYWORDS, "__repr__(self: object) -> str\n"};
PyMethodDef g_eq_def = {"__eq__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&generated_eq)),
                        METH_FASTCALL | METH_KEYWORDS, "__eq__(self: object, arg0: object) -> object\n"};
PyMethodDef g_hash_def = {"__hash__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&generated_hash)),
                          METH_FASTCALL | METH_KEYWORDS, "__hash__(self: object) -> int\n"};

// An instance method (binds self when stored on a class) over `def` and the plan's capsule.
py::object generated_method(PyMethodDef& def, py::handle capsule) {
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, capsule.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    return method;
}

void add_generated_methods(const std::shared_ptr<Plan>& plan, py::dict& ns, const std::string& name) {
    const RecordOptions& o = plan->options;
    bool own_hash = explicit_hash(ns);
    bool init = o.init && !ns.contains("__init__"), repr = o.repr && !ns.contains("__repr__");
    bool eq = o.eq && !ns.contains("__eq__");
    if (o.unsafe_hash && own_hash) raise_py(PyExc_TypeError, "Cannot overwrite attribute __hash__ in class " + name);
    py::object capsule;
    if (init || repr || eq || o.unsafe_hash) {
        auto* held = new std::shared_ptr<Plan>(plan);
        capsule = py::reinterpret_steal<py::object>(PyCapsule_New(held, kPlanCapsule, [](PyObject* c) {
            delete static_cast<std::shared_ptr<Plan>*>(PyCapsule_GetPointer(c, kPlanCapsule));
        }));
        if (!capsule) {
            delete held;
            throw py::error_already_set();
        }
    }
    if (init) ns["__init__"] = generated_method(g_init_def, capsule);
    if (repr) ns["__repr__"] = generated_method(g_repr_def, capsule);
    if (eq) ns["__eq__"] = generated_method(g_eq_def, capsule);
    if (o.unsafe_hash)
        ns["__hash__"] = generated_method(g_hash_def, capsule);
    else if (o.eq && !own_hash)
        ns["__hash__"] = py::none();
}

// Frozen and ordered records: the data-class machinery makes the whole class.
py::object make_data_class(const std::string& name, const std::string& qualname, py::tuple bases, py::dict ns,
                           const std::vector<Field>& fields, const RecordOptions& o) {
    py::module_ dataclasses = module("dataclasses");
    py::list specs;
    for (const Field& f : fields) {
        PlanField p = own_field(f, o);
        specs.append(py::make_tuple(p.name, data_class_type(dataclasses, p), data_class_field(dataclasses, p)));
    }
    py::dict kw;
    kw["bases"] = bases;
    kw["namespace"] = ns;
    kw["init"] = o.init;
    kw["repr"] = o.repr;
    kw["eq"] = o.eq;
    kw["order"] = o.order;
    kw["unsafe_hash"] = o.unsafe_hash;
    kw["frozen"] = o.frozen;
    kw["kw_only"] = o.kw_only;
    py::object cls = dataclasses.attr(tk::name("make_dataclass"))(py::str(name), specs, **kw);
    cls.attr(tk::name("__qualname__")) = py::str(qualname);
    return cls;
}

}  // namespace

py::object new_class(const std::string& name, py::tuple bases, py::dict ns, py::object metaclass) {
    // The most derived metaclass, as a class statement picks it; a conflict, a metaclass that is
    // not a class or one with a namespace of its own go the long way, which also reports errors.
    bool direct = metaclass.is_none() || PyType_Check(metaclass.ptr());
    auto* winner = metaclass.is_none() ? &PyType_Type : reinterpret_cast<PyTypeObject*>(metaclass.ptr());
    for (std::size_t i = 0; direct && i < bases.size(); ++i) {
        PyTypeObject* t = Py_TYPE(bases[i].ptr());
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) winner = t;
        else direct = false;
    }
    if (direct) {
        static py::handle prepare = intern("__prepare__");
        direct = _PyType_Lookup(winner, prepare.ptr()) == _PyType_Lookup(&PyType_Type, prepare.ptr());
    }
    if (direct) {
        PyObject* cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(winner), "sOO", name.c_str(), bases.ptr(),
                                              ns.ptr());
        if (!cls) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(cls);
    }
    py::dict kwds;
    if (!metaclass.is_none()) kwds["metaclass"] = metaclass;
    py::cpp_function body([ns](py::dict target) { target.attr(tk::name("update"))(ns); });
    return module("types").attr(tk::name("new_class"))(py::str(name), bases, kwds, body);
}

py::object make_record(const std::string& name, const std::string& qualname, py::tuple bases, py::dict ns,
                       const std::vector<Field>& fields, const RecordOptions& options) {
    // Without a doc text the data-class machinery builds one from the class's signature, an
    // inspection that costs more than the rest of the class; the class name serves as well.
    if (!ns.contains("__doc__")) ns["__doc__"] = py::str(name);
    if (options.frozen || options.order) return make_data_class(name, qualname, bases, ns, fields, options);

    auto plan = std::make_shared<Plan>();
    plan->options = options;
    std::vector<PlanField> own;
    py::dict annotations;
    for (const Field& f : fields) {
        PlanField p = own_field(f, options);
        // Unhashable stands for mutable, as for the data-class machinery: one shared default
        // would be changed through every instance.
        if (p.default_value && !p.initvar && py::type::of(p.default_value).attr(tk::name("__hash__")).is_none())
            raise_py(PyExc_ValueError, "mutable default " + py::repr(py::type::of(p.default_value)).cast<std::string>() +
                                           " for field " + f.name + " is not allowed: use default_factory");
        annotations[p.name] = p.type;
        // A default is a class attribute, as a class body's assignment would make it.
        if (p.default_value)
            ns[p.name] = p.default_value;
        else if (ns.contains(p.name))
            PyDict_DelItem(ns.ptr(), p.name.ptr());
        own.push_back(std::move(p));
    }
    ns["__annotations__"] = annotations;
    bool own_match_args = ns.contains("__match_args__");
    add_generated_methods(plan, ns, name);
    ns[fields_name()] = py::cast(FieldTable{plan, false});
    ns[params_name()] = py::cast(FieldTable{plan, true});

    py::object cls = new_class(name, bases, ns);
    add_inherited_fields(*plan, cls);
    for (PlanField& p : own) add_field(*plan, std::move(p));
    order_parameters(*plan);
    plan->post_init = class_has(cls, post_init_name());
    if (!own_match_args) {
        py::tuple match(plan->positional.size());
        for (std::size_t i = 0; i < plan->positional.size(); ++i)
            PyTuple_SET_ITEM(match.ptr(), i, plan->fields[plan->positional[i]].name.inc_ref().ptr());
        cls.attr(tk::name("__match_args__")) = match;
    }
    return cls;
}

void register_record_types(py::module_& library) {
    if (g_field_table_type) return;
    auto table = py::class_<FieldTable>(library, "_RecordFieldTable", py::module_local())
                     .def("__get__", &field_table_get, py::arg("obj"), py::arg("owner") = py::none());
    g_field_table_type = table.release().ptr();
    py::delattr(library, "_RecordFieldTable");
}

}  // namespace tk
