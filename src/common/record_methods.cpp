#include "common/record_methods.h"

#include "common/toolkit.h"

#include <pythread.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tk {

namespace {

// One field of the plan, in the class's field order.
struct PlanField {
    py::object name;
    py::object default_value;    // null when the field has none
    py::object default_factory;  // null when the field has none
    bool init = true;
    bool kw_only = false;
    bool initvar = false;  // an init-only pseudo-field: a parameter, never an attribute
    bool repr = true;
    bool compare = true;
};

struct Plan {
    std::vector<PlanField> fields;    // real fields and init-only pseudo-fields, in order
    std::vector<std::size_t> positional;  // init parameters that may be given by position
    std::vector<std::size_t> keyword_only;
    bool post_init = false;
};

std::shared_ptr<Plan> make_plan(py::handle cls, bool check_order) {
    py::module_ dataclasses = tk::module("dataclasses");
    py::object missing = dataclasses.attr("MISSING");
    py::object initvar_kind = dataclasses.attr("_FIELD_INITVAR");
    py::object field_kind = dataclasses.attr("_FIELD");
    auto plan = std::make_shared<Plan>();
    py::dict table = cls.attr("__dataclass_fields__");
    bool seen_default = false;
    for (auto item : table) {
        py::handle f = item.second;
        py::object kind = f.attr("_field_type");
        bool is_initvar = kind.is(initvar_kind);
        if (!is_initvar && !kind.is(field_kind)) continue;  // class variables
        PlanField p;
        p.name = f.attr("name");
        py::object d = f.attr("default"), factory = f.attr("default_factory");
        if (!d.is(missing)) p.default_value = d;
        if (!factory.is(missing)) p.default_factory = factory;
        p.init = py::bool_(f.attr("init"));
        py::object kw = f.attr("kw_only");
        p.kw_only = !kw.is(missing) && py::bool_(kw);
        p.initvar = is_initvar;
        p.repr = !is_initvar && py::bool_(f.attr("repr"));
        p.compare = !is_initvar && py::bool_(f.attr("compare"));
        std::size_t index = plan->fields.size();
        if (p.init) {
            if (p.kw_only) {
                plan->keyword_only.push_back(index);
            } else {
                bool has_default = p.default_value || p.default_factory;
                if (check_order && !has_default && seen_default)
                    raise_py(PyExc_TypeError, "non-default argument '" + py::str(p.name).cast<std::string>() +
                                                  "' follows default argument");
                seen_default = seen_default || has_default;
                plan->positional.push_back(index);
            }
        }
        plan->fields.push_back(std::move(p));
    }
    plan->post_init = py::hasattr(cls, "__post_init__");
    return plan;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

// Binds the arguments of one call as the interpreter binds a function's: keywords first (an
// unknown name, a second value), then the count of positional arguments, then what is missing,
// with the interpreter's messages.
void init_instance(const Plan& plan, py::handle self, py::args args, py::kwargs kwargs) {
    std::size_t given = py::len(args);
    std::vector<py::object> values(plan.fields.size());
    for (auto item : kwargs) {
        std::size_t index = plan.fields.size();
        std::size_t position = 0;
        for (std::size_t i = 0; i < plan.positional.size() && index == plan.fields.size(); ++i)
            if (plan.fields[plan.positional[i]].name.equal(item.first)) index = plan.positional[i], position = i;
        bool positional = index != plan.fields.size();
        for (std::size_t i : plan.keyword_only)
            if (index == plan.fields.size() && plan.fields[i].name.equal(item.first)) index = i;
        if (index == plan.fields.size())
            raise_py(PyExc_TypeError,
                     "__init__() got an unexpected keyword argument '" + py::str(item.first).cast<std::string>() + "'");
        if (positional && position < given)
            raise_py(PyExc_TypeError,
                     "__init__() got multiple values for argument '" + py::str(item.first).cast<std::string>() + "'");
        values[index] = py::reinterpret_borrow<py::object>(item.second);
    }
    if (given > plan.positional.size()) {
        std::size_t count = plan.positional.size() + 1, defaults = 0;
        for (std::size_t i : plan.positional)
            if (plan.fields[i].default_value || plan.fields[i].default_factory) ++defaults;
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
    if (plan.post_init) self.attr("__post_init__")(*py::tuple(initvars));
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
        std::string text = py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() + "(";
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

py::object eq_instances(const Plan& plan, py::handle self, py::handle other) {
    if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::list mine, theirs;
    for (const PlanField& f : plan.fields) {
        if (!f.compare) continue;
        mine.append(self.attr(f.name));
        theirs.append(other.attr(f.name));
    }
    return py::bool_(py::tuple(mine).equal(py::tuple(theirs)));
}

}  // namespace

void install_record_methods(py::handle cls, bool init, bool repr, bool eq, bool explicit_hash) {
    std::shared_ptr<Plan> plan = make_plan(cls, init);
    py::dict own = cls.attr("__dict__");
    if (init && !own.contains("__init__"))
        py::setattr(cls, "__init__", method("__init__", [plan](py::object self, py::args args, py::kwargs kwargs) {
                        init_instance(*plan, self, args, kwargs);
                    }));
    if (repr && !own.contains("__repr__"))
        py::setattr(cls, "__repr__", method("__repr__", [plan](py::object self) { return repr_instance(*plan, self); }));
    if (eq) {
        if (!own.contains("__eq__"))
            py::setattr(cls, "__eq__", method("__eq__", [plan](py::object self, py::object other) {
                            return eq_instances(*plan, self, other);
                        }));
        if (!explicit_hash) py::setattr(cls, "__hash__", py::none());
    }
}

}  // namespace tk
