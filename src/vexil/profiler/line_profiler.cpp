// The line profiler: the time (and, when asked, the memory) that the program spends on each line
// of the files open in the IDE, per running frame, sent to the IDE as LineProfile events.
//
// The frame guard makes the one LineProfilerManager and hands it every call, line and return
// of a traced user frame (line_profiler_sampler.cpp); a "thread-profiler" thread folds the
// samples into per-frame statistics and sends them once per interval
// (line_profiler_publish.cpp).
#include "vexil/profiler/line_profiler_parts.h"

#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/testing.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

using namespace profiler;

py::object get_settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }

py::object logger() { return py::reinterpret_borrow<py::object>(g_classes.module).attr("logger"); }

// Whether the settings' test kind is one of the kinds named (members of TestKind), by text.
bool test_kind_is(std::initializer_list<const char*> members) {
    py::object kind = get_settings().attr("test_kind");
    if (kind.is_none()) return false;
    py::object kinds = vexil::testing::test_kind();
    for (const char* member : members) {
        py::object value = kinds.attr(member).attr("value");
        if (kind.equal(value) || py::str(kind).equal(value)) return true;
    }
    return false;
}

void set_collect_memory(py::object self) {
    bool memory = tk::truthy(self.attr("always_collect_memory")) ||
                  py::object(self.attr("profiler_kind")).equal(py::str("Memory"));
    self.attr("collect_memory") = py::bool_(memory);
}

// tracemalloc runs while memory is collected. A tracing that this manager did not start (the
// program's own) is never stopped: stopping it would throw away the program's traces.
void apply_memory_tracing(py::object self) {
    py::module_ tracemalloc = tk::module("tracemalloc");
    bool tracing = tk::truthy(tracemalloc.attr("is_tracing")());
    bool owned = tk::truthy(self.attr("_owns_tracing"));
    if (tk::truthy(self.attr("collect_memory"))) {
        if (tracing) return;
        tracemalloc.attr("start")();
        self.attr("_owns_tracing") = py::bool_(true);
        return;
    }
    if (owned && tracing) tracemalloc.attr("stop")();
    self.attr("_owns_tracing") = py::bool_(false);
}

// Keys the IDE leaves out keep their values.
void apply_quick_config(py::object self, py::object values) {
    py::str memory_key("always_collect_memory"), kind_key("profiler");
    if (values.contains(memory_key)) self.attr("always_collect_memory") = values[memory_key];
    if (values.contains(kind_key)) self.attr("profiler_kind") = values[kind_key];
    set_collect_memory(self);
    self.attr("apply_memory_tracing")();
}

void start(py::object self) {
    logger().attr("info")("Starting LineProfilerManager");
    set_collect_memory(self);
    self.attr("running") = py::bool_(true);
    if (!tk::truthy(self.attr("enabled"))) return;
    self.attr("apply_memory_tracing")();
    py::object thread = vexil::threads::managed_thread()(py::arg("target") = self.attr("run_loop"),
                                                         py::arg("name") = "thread-profiler");
    self.attr("thread") = thread;
    thread.attr("start")();
}

// Lasts while `running` is true; nothing in the engine sets it false (the thread is a daemon).
void run_loop(py::object self) {
    static py::handle running = tk::intern("running"), interval = tk::intern("interval"), pass = tk::intern("profiling");
    while (tk::truthy(tk::get_attr(self, running))) {
        vexil::misc::sleep_seconds(tk::get_attr(self, interval));
        if (!tk::truthy(tk::get_attr(self, running))) break;
        tk::call_method(self, pass);
    }
}

void profiling(py::object self) {
    tk::holding(self.attr("lock"), [&] {
        if (partials_enabled()) manager_sample_partials(self);
        manager_drain_samples(self);
        manager_publish_all(self);
    });
}

// Called from a user thread whose buffer has grown past max_pending_samples; waits for a pass
// under way (with the interpreter lock released).
void flush(py::object self) {
    tk::holding(self.attr("lock"), [&] {
        manager_drain_samples(self);
        manager_publish_all(self);
    });
}

void post_init(py::object self) {
    self.attr("_sampler") = new_sampler();
    py::object freezegun = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict()).attr("get")("freezegun");
    // freezegun keeps the real counter for code like this, which must not see frozen time.
    self.attr("clock") = freezegun.is_none() ? tk::module("time").attr("perf_counter_ns")
                                             : tk::module("freezegun.api").attr("real_perf_counter_ns");
    if (test_kind_is({"integration", "unit"})) return;
    self.attr("start")();
}

void define_manager(py::module_& m) {
    py::object builtins = tk::module("builtins");
    py::object dict_t = builtins.attr("dict"), bool_t = builtins.attr("bool");
    tk::RecordBuilder manager(m, "LineProfilerManager");
    manager.doc("Samples the user's frames in files open in the IDE and reports time and memory per line.");
    manager.field(tk::Field::required("core"));
    manager.field(tk::Field::required("enabled", bool_t));
    manager.field(tk::Field::with_factory("profilers", dict_t, dict_t).no_init());
    manager.field(tk::Field::with_default("clock", py::none()).no_init());
    manager.field(tk::Field::with_default("always_collect_memory", py::bool_(false), bool_t).no_init());
    manager.field(tk::Field::with_default("profiler_kind", py::str(""), builtins.attr("str")).no_init());
    manager.field(tk::Field::with_default("collect_memory", py::bool_(false), bool_t).no_init());
    manager.field(tk::Field::with_factory("clocks", dict_t, dict_t).no_init());
    manager.field(tk::Field::with_factory("lock", tk::module("threading").attr("Lock")).no_init().no_compare());
    manager.field(tk::Field::with_default("running", py::bool_(true), bool_t).no_init());
    // The sampling state of the hooks (C++), and whether tracemalloc runs because of this manager.
    manager.field(tk::Field::with_default("_sampler", py::none()).no_init().no_repr().no_compare());
    manager.field(tk::Field::with_default("_owns_tracing", py::bool_(false)).no_init().no_repr().no_compare());

    // Fixed when the class is made: a harness's runs sample half as often.
    double interval = get_settings().attr("test_kind").is_none() ? 0.25 : 0.5;
    manager.attr("interval", py::float_(interval));
    manager.attr("claim_ns", py::int_(static_cast<long long>(2 * interval * 1000000000.0)));
    manager.attr("max_pending_samples", py::int_(20000));

    manager.post_init(&post_init);
    manager.def("start", &start);
    manager.def("run_loop", &run_loop);
    manager.def("profiling", &profiling);
    manager.def("flush", &flush);
    manager.def("apply_quick_config", &apply_quick_config, py::arg("values"));
    manager.def("apply_memory_tracing", &apply_memory_tracing);
    manager.def("drain_samples", &manager_drain_samples);
    manager.def("publish_all", &manager_publish_all);
    manager.def("sample_partials", &manager_sample_partials);
    define_sampling(manager);
    manager.finish();
}

}  // namespace

TESSALY_MODULE(profiler_line_profiler) {
    g_classes.module = tk::keep(py::reinterpret_borrow<py::object>(m)).ptr();

    tk::ClassBuilder kind(m, "ProfileKind");
    kind.doc("The values of the quick configuration's \"profiler\".");
    kind.attr("Time", py::str("Time")).attr("Memory", py::str("Memory"));
    kind.finish();

    define_stats(m);
    define_file_profiler(m);
    define_manager(m);

    py::list all;
    for (const char* name : {"LineProfilerManager", "ProfileKind", "ProfileIndex", "LineStats", "ThreadClock",
                             "FileProfiler", "FrameStatsTable"})
        all.append(name);
    m.attr("__all__") = all;
}
