// Blocking polls of a condition: by a number of attempts (wait_until) or by a time budget
// counted down arithmetically (poll_until). Sleeping goes through the interpreter's time.sleep,
// looked up in this module at each call, so the GIL is released while waiting.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/support/support.h"

namespace py = pybind11;

namespace {

constexpr const char* kTimeoutMessage = "Timeout waiting for condition";

// Exceptions that only derive from BaseException (KeyboardInterrupt, SystemExit, the engine's
// user-code error) are never retried: they end the wait at once.
bool retryable(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The waits run on background threads: every call that may block goes through call_parking.
void sleep_in(py::handle module, py::handle interval) {
    tk::call_parking(py::object(module.attr("sleep")), interval);
}

}  // namespace

bool vexil::support::poll_until(py::object condition, double interval, double timeout, bool raise_on_timeout) {
    return tk::truthy(tk::module("tessaly.vexil.support.wait").attr("poll_until")(
        condition, py::arg("timeout") = timeout, py::arg("interval") = interval,
        py::arg("raise_on_timeout") = raise_on_timeout));
}

py::object vexil::support::wait_until(long long attempts, double interval, py::object condition) {
    return tk::module("tessaly.vexil.support.wait").attr("wait_until")(attempts, interval,
                                                                        py::arg("condition") = condition);
}

py::object vexil::support::wait_until(long long attempts, double interval, py::object condition, py::object on_timeout,
                                     bool raise_on_timeout) {
    return tk::module("tessaly.vexil.support.wait").attr("wait_until")(
        attempts, interval, py::arg("condition") = condition, py::arg("on_timeout") = on_timeout,
        py::arg("raise_on_timeout") = raise_on_timeout);
}

TESSALY_MODULE(support_wait) {
    m.attr("sleep") = tk::module("time").attr("sleep");
    py::list exported;
    exported.append("wait_until");
    exported.append("poll_until");
    m.attr("__all__") = exported;
    py::object always_true = py::cpp_function([]() { return true; }, py::name("always_true"));
    py::object do_nothing = py::cpp_function([]() {}, py::name("do_nothing"));

    py::handle module = m;
    m.def(
        "wait_until",
        [module](long long attempts, py::object interval, py::object condition, py::object on_timeout,
                 py::object on_attempt, bool raise_on_timeout) -> py::object {
            py::object result = py::none();
            for (long long i = 0; i < attempts; ++i) {
                try {
                    tk::call_parking(on_attempt);
                    result = tk::call_parking(condition);
                } catch (py::error_already_set& e) {
                    if (i == attempts - 1 || !retryable(e)) throw;
                    sleep_in(module, interval);
                    continue;
                }
                int truth = PyObject_IsTrue(result.ptr());
                if (truth < 0) throw py::error_already_set();
                if (truth) return result;
                sleep_in(module, interval);
            }
            on_timeout();
            if (raise_on_timeout) tk::raise_py(PyExc_TimeoutError, kTimeoutMessage);
            return result;
        },
        py::arg("attempts"), py::arg("interval"), py::arg("condition") = always_true,
        py::arg("on_timeout") = do_nothing, py::arg("on_attempt") = do_nothing,
        py::arg("raise_on_timeout") = false);

    m.def(
        "poll_until",
        [module](py::object condition, py::object interval, py::object timeout, bool raise_on_timeout) {
            double remaining = timeout.cast<double>();
            double step = interval.cast<double>();
            while (remaining > 0.0) {
                if (py::bool_(tk::call_parking(condition))) return true;
                remaining -= step;
                sleep_in(module, interval);
            }
            if (raise_on_timeout) tk::raise_py(PyExc_TimeoutError, kTimeoutMessage);
            return false;
        },
        py::arg("condition"), py::arg("interval") = 0.25, py::arg("timeout") = 2,
        py::arg("raise_on_timeout") = true);
}
