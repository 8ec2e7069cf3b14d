// The symbol collector: one walk over a freshly parsed module that builds, under the module's
// source symbol, the symbols of its classes, functions, methods, property accessors, lambdas,
// variables, dictionaries and dictionary items, nested as the code nests them. Imports and the
// `__all__` list are added afterwards by collectors that share the scoped base defined here.
//
// The classes are walkers derived from FastNodeVisitor. Their per-node methods are C++; a
// collection started with `collect` runs the whole walk in C++ without going back through
// attribute lookup for each statement.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "fast/source_analysis/source_analysis.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

struct Names {
    py::handle module, registry, stack, node_class, lines, typed_node, source_node, option_groups, get,
        options, update, add_child, name, id, attr, body, targets, value, keys, values, elts, target,
        decorator_list, append, pop, source_node_kw, parent_kw, key_kw, accessor_kw, node_kw, post_init;
};
Names n;

struct Ast {
    py::handle Module, ClassDef, FunctionDef, AsyncFunctionDef, Assign, AnnAssign, Dict, Lambda, Tuple, Name,
        Attribute;
};
Ast a;

// The source model's classes, taken from the core library when a walk starts.
struct Kinds {
    py::object SourceClass, SourceFunction, SourceMethod, SourceProperty, SourceLambda, SourceVariable,
        SourceDictionary, SourceDictionaryItem, SourceContainer, SymbolKey;
};

const Kinds& kinds() {
    static Kinds* k = nullptr;
    if (k) return *k;
    py::module_ s = tk::module("tessaly.vexil.source_analysis.source_symbols");
    py::module_ t = tk::module("tessaly.fast.source_analysis.symbol_trace");
    auto* fresh = new Kinds{s.attr("SourceClass"),      s.attr("SourceFunction"),      s.attr("SourceMethod"),
                            s.attr("SourceProperty"),   s.attr("SourceLambda"),        s.attr("SourceVariable"),
                            s.attr("SourceDictionary"), s.attr("SourceDictionaryItem"), s.attr("SourceContainer"),
                            t.attr("SymbolKey")};
    k = fresh;  // leaked on purpose: lives as long as the process
    return *k;
}

py::handle accepted_registry;  // immortal (tk::keep), installed by the loader's registry module

inline bool is_exact(py::handle o, py::handle cls) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()); }

py::object text_field(py::handle node, py::handle name) {
    py::object v = tk::get_attr(node, name);
    if (!PyUnicode_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "str object expected; got %s", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return v;
}

// A field that holds a list of nodes, as a list (a missing field reads as empty).
py::list list_field(py::handle node, py::handle name) {
    PyObject* r = PyObject_GetAttr(node.ptr(), name.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::list();
    }
    py::object v = py::reinterpret_steal<py::object>(r);
    if (PyList_Check(v.ptr())) return py::reinterpret_borrow<py::list>(v);
    if (v.is_none()) return py::list();
    return py::list(v);
}

// ---------------------------------------------------------------------------------------------
// Direct construction. A walk makes one source node and one symbol per definition; the records'
// generic constructor (argument binding by name, then each field's default) costs more than the
// rest of the walk. A class of the model is built here the way its constructor builds it: the
// instance made by the class's own allocation, each field set in field order (the given value,
// else its default or a fresh value from its factory; a field without either and not given stays
// unset, as the constructor leaves it), then the class's __post_init__. Any class this plan does
// not cover (an init-only pseudo-field, a required field nobody gives, an argument the class has
// no field for) is called as usual, which gives its usual errors.

// The arguments a walk hands to a constructor, by field name (null: not given).
struct Given {
    PyObject* names[4] = {};
    PyObject* values[4] = {};
    int count = 0;
    void add(py::handle name, py::handle value) {
        names[count] = name.ptr();
        values[count] = value.ptr();
        ++count;
    }
};

enum class Fresh { none, list, dict, set, call };

struct Step {
    py::object name;          // interned
    int given = -1;           // which argument of the walk's Given, by its name's slot in `slots`
    py::object value;         // the default, or null
    py::object factory;       // the default factory, or null
    Fresh fresh = Fresh::none;  // how the factory is called: the builtin containers directly
};

PyObject* fresh_value(const Step& step) {
    switch (step.fresh) {
        case Fresh::list: return PyList_New(0);
        case Fresh::dict: return PyDict_New();
        case Fresh::set: return PySet_New(nullptr);
        default: return PyObject_CallNoArgs(step.factory.ptr());
    }
}

struct Plan {
    bool usable = false;
    std::vector<Step> steps;
    std::vector<py::object> slots;  // the names of the arguments the plan takes, interned
    bool post_init = false;
    // The function behind the class's __post_init__ when it is a plain instance method (called
    // with the instance, no bound method made), else null: looked up on the instance each time.
    py::object post_init_function;
};

// Plans per class, made on first use. Leaked with the classes they keep: the model's classes
// live as long as the process.
std::unordered_map<PyTypeObject*, Plan*>& plans() {
    static auto* table = new std::unordered_map<PyTypeObject*, Plan*>();
    return *table;
}

Plan* make_plan(py::handle cls, const Given& given) {
    auto* plan = new Plan();
    tk::keep(py::reinterpret_borrow<py::object>(cls));
    try {
        py::module_ dataclasses = tk::module("dataclasses");
        py::object missing = dataclasses.attr("MISSING");
        py::object field_kind = dataclasses.attr("_FIELD");
        py::object initvar_kind = dataclasses.attr("_FIELD_INITVAR");
        // Only the model's own records: their constructor is the records' one, built from the
        // same field table.
        py::object module = py::getattr(cls, "__module__", py::none());
        if (!module.equal(py::str("tessaly.vexil.source_analysis.source_symbols"))) return plan;
        PyObject* own_init = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "__init__");
        if (!own_init) return plan;
        py::dict table = cls.attr("__dataclass_fields__");
        for (auto item : table) {
            py::handle f = item.second;
            py::object kind = f.attr("_field_type");
            if (kind.is(initvar_kind)) return plan;
            if (!kind.is(field_kind)) continue;
            Step step;
            step.name = py::reinterpret_borrow<py::object>(tk::intern(py::str(f.attr("name")).cast<std::string>().c_str()));
            py::object d = f.attr("default"), factory = f.attr("default_factory");
            if (!d.is(missing)) step.value = d;
            if (!factory.is(missing)) {
                step.factory = factory;
                step.fresh = factory.ptr() == reinterpret_cast<PyObject*>(&PyList_Type)   ? Fresh::list
                             : factory.ptr() == reinterpret_cast<PyObject*>(&PyDict_Type) ? Fresh::dict
                             : factory.ptr() == reinterpret_cast<PyObject*>(&PySet_Type)  ? Fresh::set
                                                                                           : Fresh::call;
            }
            if (py::bool_(f.attr("init"))) {
                for (int i = 0; i < given.count; ++i)
                    if (PyUnicode_Compare(given.names[i], step.name.ptr()) == 0) step.given = i;
                if (step.given < 0 && !step.value && !step.factory) return plan;  // a required argument
            }
            plan->steps.push_back(std::move(step));
        }
        // Every argument must be a field the constructor takes, or the call is left to it (and
        // to its error).
        for (int i = 0; i < given.count; ++i) {
            bool taken = false;
            for (const Step& step : plan->steps) taken = taken || step.given == i;
            if (!taken) return plan;
        }
        for (int i = 0; i < given.count; ++i) plan->slots.push_back(py::reinterpret_borrow<py::object>(given.names[i]));
        plan->post_init = py::hasattr(cls, "__post_init__");
        if (plan->post_init) {
            PyObject* raw = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), n.post_init.ptr());
            if (raw && PyInstanceMethod_Check(raw))
                plan->post_init_function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(raw));
        }
        plan->usable = true;
    } catch (py::error_already_set&) {
        plan->usable = false;
        PyErr_Clear();
    }
    return plan;
}

// The plan for a class called with these argument names, or null.
const Plan* plan_for(py::handle cls, const Given& given) {
    auto& table = plans();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    auto found = table.find(type);
    Plan* plan = found == table.end() ? (table[type] = make_plan(cls, given)) : found->second;
    if (!plan->usable || static_cast<int>(plan->slots.size()) != given.count) return nullptr;
    for (int i = 0; i < given.count; ++i)
        if (plan->slots[i].ptr() != given.names[i]) return nullptr;
    return plan;
}

bool build_directly = true;  // off only to compare the two ways of building (tests)

py::object construct(py::handle cls, const Given& given) {
    const Plan* plan = (build_directly && PyType_Check(cls.ptr())) ? plan_for(cls, given) : nullptr;
    if (!plan) {
        py::dict kw;
        for (int i = 0; i < given.count; ++i) kw[py::handle(given.names[i])] = py::handle(given.values[i]);
        PyObject* made = PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::tuple no_args;
    PyObject* made = type->tp_new(type, no_args.ptr(), nullptr);
    if (!made) throw py::error_already_set();
    py::object self = py::reinterpret_steal<py::object>(made);
    for (const Step& step : plan->steps) {
        py::object value;
        if (step.given >= 0 && given.values[step.given]) {
            value = py::reinterpret_borrow<py::object>(given.values[step.given]);
        } else if (step.factory) {
            PyObject* fresh = fresh_value(step);
            if (!fresh) throw py::error_already_set();
            value = py::reinterpret_steal<py::object>(fresh);
        } else if (step.value) {
            value = step.value;
        } else {
            continue;
        }
        if (PyObject_SetAttr(self.ptr(), step.name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    if (plan->post_init) {
        PyObject* arg = self.ptr();
        PyObject* r = plan->post_init_function ? PyObject_Vectorcall(plan->post_init_function.ptr(), &arg, 1, nullptr)
                                               : PyObject_CallMethodNoArgs(self.ptr(), n.post_init.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    return self;
}

// One walk: the visitor's state read once, and the rules of the collector.
struct Walk {
    py::object self, module, registry, stack, lines, option_get;
    const Kinds& k;

    explicit Walk(py::object visitor) : self(std::move(visitor)), k(kinds()) {
        module = tk::get_attr(self, n.module);
        registry = tk::get_attr(self, n.registry);
        stack = tk::get_attr(self, n.stack);
        lines = tk::get_attr(tk::get_attr(module, n.typed_node), n.lines);
        PyObject* groups = PyObject_GetAttr(module.ptr(), n.option_groups.ptr());
        if (!groups) {
            PyErr_Clear();
        } else {
            py::object g = py::reinterpret_steal<py::object>(groups);
            // A table without entries covers no node: nothing to look up for any of them.
            PyObject* table = g.is_none() ? nullptr : PyObject_GetAttrString(g.ptr(), "groups");
            if (!table) PyErr_Clear();
            bool empty = table && PyDict_Check(table) && PyDict_GET_SIZE(table) == 0;
            Py_XDECREF(table);
            if (!g.is_none() && !empty) {
                option_get = tk::get_attr(g, n.get);
            }
        }
    }

    py::object current() {
        PyObject* top = PySequence_GetItem(stack.ptr(), -1);
        if (!top) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(top);
    }

    void push(py::handle symbol) {
        PyObject* r = PyObject_CallMethodOneArg(stack.ptr(), n.append.ptr(), symbol.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    void pop() {
        PyObject* r = PyObject_CallMethodNoArgs(stack.ptr(), n.pop.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }

    // The kind's node on the syntax node, with the module's lines and the options that cover
    // it, then the kind itself under the parent (the current container unless given).
    py::object create(py::handle cls, py::handle node, py::handle parent, py::handle key, py::handle accessor) {
        py::object owner = (parent && tk::truthy(parent)) ? py::reinterpret_borrow<py::object>(parent) : current();
        py::object node_class = tk::get_attr(cls, n.node_class);
        Given node_args;
        node_args.add(n.node_kw, node);
        node_args.add(n.lines, lines);
        py::object source_node = construct(node_class, node_args);
        if (option_get) {
            py::object found = option_get(node);
            if (tk::truthy(found)) {
                py::object options = tk::get_attr(source_node, n.options);
                PyObject* r = PyObject_CallMethodOneArg(options.ptr(), n.update.ptr(), found.ptr());
                if (!r) throw py::error_already_set();
                Py_DECREF(r);
            }
        }
        Given args;
        args.add(n.source_node_kw, source_node);
        args.add(n.parent_kw, owner);
        args.add(n.key_kw, key);
        if (accessor) args.add(n.accessor_kw, accessor);
        return construct(cls, args);
    }

    py::object key_of(py::handle value) {
        PyObject* key = PyObject_CallOneArg(k.SymbolKey.ptr(), value.ptr());
        if (!key) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(key);
    }

    void add(py::handle symbol) {
        py::object container = current();
        PyObject* r = PyObject_CallMethodOneArg(container.ptr(), n.add_child.ptr(), symbol.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }

    // Runs `body` with `symbol` as the current container; on failure the symbol stays pushed
    // (the walk is abandoned then).
    template <class F>
    void in_scope(py::handle symbol, F&& body) {
        push(symbol);
        body();
        pop();
    }

    // The dispatch of one node to the rule of its class. Nodes without a rule make nothing.
    void visit(py::handle node) {
        if (is_exact(node, a.Assign)) return visit_assign(node);
        if (is_exact(node, a.FunctionDef) || is_exact(node, a.AsyncFunctionDef)) return visit_function(node);
        if (is_exact(node, a.ClassDef)) return visit_class(node);
        if (is_exact(node, a.AnnAssign)) return visit_ann_assign(node);
        if (is_exact(node, a.Dict)) return visit_dict(node);
        if (is_exact(node, a.Module)) return visit_module(node);
    }

    // A collector given `between` (a callable) calls it after each top-level statement but the
    // last: the import watcher's build lets the program's threads run there.
    void visit_module(py::handle node) {
        PyObject* found = nullptr;
        if (_PyObject_LookupAttr(self.ptr(), tk::intern("between").ptr(), &found) < 0) throw py::error_already_set();
        py::object between = py::reinterpret_steal<py::object>(found);
        if (between && between.is_none()) between = py::object();
        py::list body = list_field(node, n.body);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) {
            visit(PyList_GET_ITEM(body.ptr(), i));
            if (between && i + 1 < PyList_GET_SIZE(body.ptr())) between();
        }
    }

    void visit_class(py::handle node) {
        py::object symbol = create(k.SourceClass, node, py::handle(), key_of(text_field(node, n.name)), py::handle());
        add(symbol);
        in_scope(symbol, [&] {
            // The class statement's fields in their order: bases, keywords, body, decorators.
            static const char* const fields[] = {"bases", "keywords", "body", "decorator_list"};
            for (const char* field : fields)
                for (py::handle child : list_field(node, tk::intern(field))) visit(child);
        });
    }

    py::object accessor_of(py::handle node) {
        py::list decorators = list_field(node, n.decorator_list);
        for (py::handle d : decorators)
            if (is_exact(d, a.Name) && py::str(tk::get_attr(d, n.id)).equal(py::str("property"))) return py::str("get");
        for (py::handle d : decorators)
            if (is_exact(d, a.Attribute) && py::str(tk::get_attr(d, n.attr)).equal(py::str("setter"))) return py::str("set");
        for (py::handle d : decorators)
            if (is_exact(d, a.Attribute) && py::str(tk::get_attr(d, n.attr)).equal(py::str("deleter"))) return py::str("del");
        return py::object();
    }

    void visit_function(py::handle node) {
        py::object container = current();
        if (tk::is_instance(container, k.SourceFunction)) return collect_nested_function(node);
        py::object key = key_of(text_field(node, n.name));
        py::object accessor = accessor_of(node);
        py::object symbol;
        if (accessor)
            symbol = create(k.SourceProperty, node, py::handle(), key, accessor);
        else if (tk::is_instance(container, k.SourceClass))
            symbol = create(k.SourceMethod, node, py::handle(), key, py::handle());
        else
            symbol = create(k.SourceFunction, node, py::handle(), key, py::handle());
        add(symbol);
        in_scope(symbol, [&] {
            for (py::handle statement : list_field(node, n.body)) {
                if (is_exact(statement, a.ClassDef))
                    visit_class(statement);
                else if (is_exact(statement, a.FunctionDef) || is_exact(statement, a.AsyncFunctionDef))
                    collect_nested_function(statement);
                else
                    visit(statement);
            }
        });
    }

    void collect_nested_function(py::handle node) {
        py::object symbol =
            create(k.SourceFunction, node, py::handle(), key_of(text_field(node, n.name)), py::handle());
        add(symbol);
        in_scope(symbol, [&] {
            for (py::handle statement : list_field(node, n.body))
                if (is_exact(statement, a.FunctionDef) || is_exact(statement, a.AsyncFunctionDef))
                    collect_nested_function(statement);
        });
    }

    py::object make_assigned_symbol(py::handle name, py::handle statement, py::handle value) {
        py::handle cls = k.SourceVariable;
        if (is_exact(value, a.Lambda))
            cls = k.SourceLambda;
        else if (is_exact(value, a.Dict))
            cls = k.SourceDictionary;
        return create(cls, statement, py::handle(), key_of(name), py::handle());
    }

    void assign_pair(py::handle statement, py::handle target, py::handle value) {
        if (!is_exact(target, a.Name)) return;
        py::object symbol = make_assigned_symbol(text_field(target, n.id), statement, value);
        add(symbol);
        if (tk::is_instance(symbol, k.SourceContainer)) in_scope(symbol, [&] { visit(value); });
    }

    void visit_assign(py::handle node) {
        py::object value = tk::get_attr(node, n.value);
        for (py::handle target : list_field(node, n.targets)) {
            if (is_exact(target, a.Tuple)) {
                py::list elements = list_field(target, n.elts);
                if (is_exact(value, a.Tuple)) {
                    py::list values = list_field(value, n.elts);
                    size_t count = std::min(py::len(elements), py::len(values));
                    for (size_t i = 0; i < count; ++i) assign_pair(node, elements[i], values[i]);
                } else {
                    for (py::handle element : elements) assign_pair(node, element, value);
                }
            } else {
                assign_pair(node, target, value);
            }
        }
    }

    void visit_ann_assign(py::handle node) {
        py::object target = tk::get_attr(node, n.target);
        py::object value = tk::get_attr(node, n.value);
        if (!is_exact(target, a.Name) || value.is_none()) return;
        add(create(k.SourceVariable, node, py::handle(), key_of(text_field(target, n.id)), py::handle()));
    }

    void visit_dict(py::handle node) {
        py::list keys = list_field(node, n.keys);
        py::list values = list_field(node, n.values);
        size_t count = std::min(py::len(keys), py::len(values));
        for (size_t i = 0; i < count; ++i) {
            py::object key = keys[i];
            if (key.is_none()) continue;  // a **mapping entry
            py::object value = values[i];
            py::object item = create(k.SourceDictionaryItem, value, py::handle(), key_of(key), py::handle());
            add(item);
            if (is_exact(value, a.Dict)) in_scope(item, [&] { visit_dict(value); });
        }
    }
};

void init_statics() {
#define N(field, text) n.field = tk::intern(text)
    N(module, "module"); N(registry, "registry"); N(stack, "stack"); N(node_class, "node_class");
    N(lines, "lines"); N(typed_node, "typed_node"); N(source_node, "source_node");
    N(option_groups, "option_groups"); N(get, "get"); N(options, "options");
    N(update, "update"); N(add_child, "add_child"); N(name, "name"); N(id, "id"); N(attr, "attr");
    N(body, "body"); N(targets, "targets"); N(value, "value"); N(keys, "keys"); N(values, "values");
    N(elts, "elts"); N(target, "target"); N(decorator_list, "decorator_list"); N(append, "append");
    N(pop, "pop"); N(source_node_kw, "source_node"); N(parent_kw, "parent"); N(key_kw, "key");
    N(accessor_kw, "accessor"); N(node_kw, "node"); N(post_init, "__post_init__");
#undef N
    py::module_ ast = tk::module("ast");
#define A(field) a.field = py::object(ast.attr(#field)).release()
    A(Module); A(ClassDef); A(FunctionDef); A(AsyncFunctionDef); A(Assign); A(AnnAssign); A(Dict); A(Lambda);
    A(Tuple); A(Name); A(Attribute);
#undef A
}

}  // namespace

void fast::source_analysis::set_registry_type(py::handle cls) {
    accepted_registry = tk::keep(py::reinterpret_borrow<py::object>(cls));
}
py::handle fast::source_analysis::registry_type() { return accepted_registry; }

TESSALY_MODULE(source_analysis_symbol_collector) {
    tk::make_logger_now(m);
    static bool ready = false;
    if (!ready) {
        init_statics();
        ready = true;
    }
    py::object module_obj = m;
    py::object visitor_base = tk::module("tessaly.fast.utils.ast_utils").attr("FastNodeVisitor");

    // The guard of enter_scope: pushes the symbol on entry, pops it when the block ends normally.
    tk::ClassBuilder guard(m, "ScopeGuard");
    guard.qualname("ScopedVisitor.ScopeGuard");
    guard.def("__init__", [](py::object self, py::object stack, py::object symbol) {
        self.attr("stack") = stack;
        self.attr("symbol") = symbol;
    }, py::arg("stack"), py::arg("symbol"));
    guard.def("__enter__", [](py::object self) {
        self.attr("stack").attr("append")(self.attr("symbol"));
        return self.attr("symbol");
    });
    guard.def("__exit__", [](py::object self, py::object type, py::object, py::object) {
        // On failure the symbol stays on the stack: the walk is abandoned.
        if (type.is_none()) self.attr("stack").attr("pop")();
        return false;
    }, py::arg("type"), py::arg("value"), py::arg("traceback"));
    py::object guard_type = guard.finish(false);

    tk::ClassBuilder scoped(m, "ScopedVisitor", py::make_tuple(visitor_base));
    scoped.def("__init__", [](py::object self, py::object module, py::object registry) {
        if (Py_TYPE(registry.ptr()) != reinterpret_cast<PyTypeObject*>(accepted_registry.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s object expected; got %s", "FastModuleRegistry",
                         Py_TYPE(registry.ptr())->tp_name);
            throw py::error_already_set();
        }
        self.attr("module") = module;
        self.attr("registry") = registry;
        py::object stack = tk::module("collections").attr("deque")();
        stack.attr("append")(module);
        self.attr("stack") = stack;
    }, py::arg("module"), py::arg("registry"));
    scoped.def_property("current_container", [](py::object self) {
        PyObject* top = PySequence_GetItem(tk::get_attr(self, n.stack).ptr(), -1);
        if (!top) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(top);
    });
    scoped.attr("ScopeGuard", guard_type);
    scoped.def("enter_scope", [guard_type](py::object self, py::object symbol) {
        return guard_type(self.attr("stack"), symbol);
    }, py::arg("symbol"));
    scoped.ns()["create_symbol"] = tk::method(
        "create_symbol",
        [](py::object self, py::object symbol_class, py::object node, py::object parent, py::kwargs fields) {
            Walk w(self);
            py::object owner = (!parent.is_none() && tk::truthy(parent)) ? parent : w.current();
            py::object source_node = tk::get_attr(symbol_class, n.node_class)(node, py::arg("lines") = w.lines);
            if (w.option_get) {
                py::object found = w.option_get(node);
                if (tk::truthy(found)) tk::get_attr(source_node, n.options).attr("update")(found);
            }
            fields[n.source_node_kw] = source_node;
            fields[n.parent_kw] = owner;
            return symbol_class(**fields);
        },
        py::arg("symbol_class"), py::arg("node"), py::arg("parent") = py::none());
    py::object ScopedVisitor = scoped.finish();

    tk::ClassBuilder collector(m, "SymbolCollector", py::make_tuple(ScopedVisitor));
    collector.def("collect", [module_obj](py::object self, py::object node) {
        py::object logger = module_obj.attr("logger");
        logger.attr("debug")("Building symbols");
        Walk w(self);
        // The walk only adds objects that the model keeps: a collection of the cyclic garbage
        // collector in between could free nothing, so it waits until the walk is done.
        bool paused = PyGC_Disable() == 1;
        try {
            w.visit_module(node);
        } catch (...) {
            if (paused) PyGC_Enable();
            throw;
        }
        if (paused) PyGC_Enable();
    }, py::arg("node"));
    collector.def("start", [](py::object self, py::object node) { self.attr("collect")(node); }, py::arg("node"));
    collector.def("generic_visit", [](py::object, py::object) {}, py::arg("node"));
    collector.def("visit_Module", [](py::object self, py::object node) { Walk(self).visit_module(node); },
                  py::arg("node"));
    collector.def("visit_ClassDef", [](py::object self, py::object node) { Walk(self).visit_class(node); },
                  py::arg("node"));
    collector.def("visit_AsyncFunctionDef", [](py::object self, py::object node) { Walk(self).visit_function(node); },
                  py::arg("node"));
    collector.def("visit_FunctionDef", [](py::object self, py::object node) { Walk(self).visit_function(node); },
                  py::arg("node"));
    collector.def("visit_Dict", [](py::object self, py::object node) { Walk(self).visit_dict(node); },
                  py::arg("node"));
    collector.def("visit_Assign", [](py::object self, py::object node) { Walk(self).visit_assign(node); },
                  py::arg("node"));
    collector.def("visit_AnnAssign", [](py::object self, py::object node) { Walk(self).visit_ann_assign(node); },
                  py::arg("node"));
    collector.def("collect_nested_function",
                  [](py::object self, py::object node) { Walk(self).collect_nested_function(node); },
                  py::arg("node"));
    collector.def("make_assigned_symbol",
                  [](py::object self, py::object name, py::object statement, py::object value) {
                      return Walk(self).make_assigned_symbol(name, statement, value);
                  },
                  py::arg("name"), py::arg("statement"), py::arg("value"));
    collector.finish();

    // Whether walks build the model's records directly (the default) or through their classes'
    // constructors; returns the previous setting. Both give the same model: the tests compare.
    m.def("direct_construction", [](bool on) {
        bool before = build_directly;
        build_directly = on;
        return before;
    }, py::arg("on"));

    py::list all;
    for (const char* name : {"ScopedVisitor", "SymbolCollector"}) all.append(name);
    m.attr("__all__") = all;
}
