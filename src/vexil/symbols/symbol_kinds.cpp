// The kind registry: which kinds of runtime symbol may stand for a child of a container of each
// kind, highest priority first. The kinds are found, not listed: every class of the symbols
// package's namespace that derives from ObjectSymbol and does not list ABC among its own direct
// bases is a kind, so a kind that a kind module exports is registered without being named here.
#include "common/calls.h"
#include "common/py.h"
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/symbols/symbols.h"

#include <algorithm>
#include <vector>

namespace py = pybind11;
using tk::Field;

namespace {




// The registry keeps the order in which kinds were first registered beside the set, so that
// kinds of equal priority come in one fixed order (registration order) in every run.
py::dict registration(py::object self) {
    py::object found = py::getattr(self, "_registration", py::none());
    if (found.is_none()) {
        found = py::dict();
        self.attr("_registration") = found;
    }
    return found;
}

void add_kind(py::object self, py::handle kind) {
    self.attr("kinds").attr("add")(kind);
    py::dict order = registration(self);
    if (!order.contains(kind)) order[kind] = py::int_(py::len(order));
}

// The symbols package with its names bound: it binds them when first asked for one, and the
// scan reads its namespace as it is.
py::object symbols_package() {
    py::module_ package = tk::module("tessaly.vexil.symbols");
    py::getattr(package, "__all__");
    return package;
}

void registry_post_init(py::object self) { self.attr("clear")(); }

void registry_clear(py::object self) {
    self.attr("kinds").attr("clear")();
    registration(self).clear();
    self.attr("scan")(symbols_package());
    self.attr("rebuild")();
}

void registry_update(py::object self, py::object kinds) {
    for (py::handle kind : kinds) add_kind(self, kind);
    self.attr("rebuild")();
}

void registry_rebuild(py::object self) {
    py::object table = self.attr("child_kinds");
    table.attr("clear")();
    // The set in registration order (a kind added to the set by hand comes last).
    py::dict order = registration(self);
    py::list kinds;
    for (auto item : order)
        if (self.attr("kinds").contains(item.first)) kinds.append(item.first);
    for (py::handle kind : self.attr("kinds"))
        if (!order.contains(kind)) kinds.append(kind);
    for (py::handle container : kinds) {
        for (py::handle kind : kinds) {
            py::object allowed = kind.attr("allowed_containers")();
            if (!tk::truthy(allowed)) continue;
            bool fits = false;
            for (py::handle base : kind.attr("allowed_containers")())
                if (tk::is_subclass(container, base)) {
                    fits = true;
                    break;
                }
            if (fits) table[container].attr("append")(kind);
        }
    }
    // Highest priority first; equal priorities keep the order in which they were appended.
    for (py::handle container : py::list(table.attr("keys")())) {
        py::list entry(table[container]);
        std::vector<std::pair<long, py::object>> ranked;
        for (py::handle kind : entry) ranked.emplace_back(kind.attr("priority")().cast<long>(), py::reinterpret_borrow<py::object>(kind));
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        py::list sorted;
        for (auto& [priority, kind] : ranked) sorted.append(kind);
        table[container] = sorted;
    }
}

void registry_scan(py::object self, py::object module) {
    py::handle object_symbol = vexil::symbols::base_types().ObjectSymbol;
    py::object abc = tk::module("abc").attr("ABC");
    py::dict namespace_ = module.attr("__dict__");
    bool has_word = namespace_.contains("namespace");
    for (auto item : namespace_) {
        py::handle value = item.second;
        if (!PyType_Check(value.ptr())) continue;
        if (!tk::is_subclass(value, object_symbol)) continue;
        py::tuple bases = value.attr("__bases__");
        bool abstract = false;
        for (py::handle base : bases)
            if (base.is(abc)) abstract = true;
        if (abstract) continue;
        if (has_word) value.attr("namespace") = namespace_["namespace"];
        add_kind(self, value);
    }
}

}  // namespace

// symbols.h: for the core above.
py::object vexil::symbols::symbol_kind_registry_class() {
    return tk::module("tessaly.vexil.symbols.symbol_kinds").attr("SymbolKindRegistry");
}

TESSALY_MODULE(symbols_symbol_kinds) {
    // Every kind module is loaded before the first registry is built.
    symbols_package();

    tk::RecordBuilder b(m, "SymbolKindRegistry");
    b.doc("The kinds of runtime symbol and, for each container kind, the kinds allowed as its children.");
    py::object set_type = tk::module("builtins").attr("set");
    py::object table_type = tk::module("functools").attr("partial")(tk::module("collections").attr("defaultdict"),
                                                              tk::module("builtins").attr("list"));
    b.field(Field::with_factory("kinds", set_type).no_init());
    b.field(Field::with_factory("child_kinds", table_type).no_init());
    b.post_init(&registry_post_init);
    b.def("clear", &registry_clear);
    b.def("update", &registry_update, py::arg("kinds"));
    b.def("rebuild", &registry_rebuild);
    b.def("scan", &registry_scan, py::arg("module"));
    b.finish();

    py::list all;
    all.append("SymbolKindRegistry");
    m.attr("__all__") = all;
}
