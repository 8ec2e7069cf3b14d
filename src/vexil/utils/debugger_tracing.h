// Switching the debugger's tracing of the calling thread off while engine code runs source.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>

namespace vexil::debugger_tracing {
namespace py = pybind11;

// Sets the calling thread's trace function past the debugger (none removes tracing). Does
// nothing when no debugger holds an original tracing setter.
void set_trace_raw(py::handle trace_function);

// The calling thread's current trace function (sys.gettrace()).
py::object current_trace();

// Runs f with the calling thread's tracing switched off and puts the previous trace function
// back afterwards, also when f raises (the exception then passes on).
template <class F>
auto untraced(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    py::object kept = current_trace();
    set_trace_raw(py::none());
    if constexpr (std::is_void_v<Result>) {
        try {
            f();
        } catch (...) {
            set_trace_raw(kept);
            throw;
        }
        set_trace_raw(kept);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(f());
        } catch (...) {
            set_trace_raw(kept);
            throw;
        }
        set_trace_raw(kept);
        return std::move(*result);
    }
}

}  // namespace vexil::debugger_tracing
