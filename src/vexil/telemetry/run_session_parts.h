// The parts of tessaly.vexil.telemetry.run_session, for the files of that module only.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::run_session {

// The module itself.
pybind11::module_ own();

// The telemetry events and the runs (run_session_runs.cpp): TimedRecord and its events,
// ApiHolder, RunBase, OnlineRun, OfflineRun; bound on the module.
void define_runs(pybind11::module_& m);

// The one session worker of the process: a daemon thread ("<product>-session") that runs the
// jobs handed to it, in order, each a callable and its argument, through a bounded queue. A job
// that raises an ordinary error is dropped (its traceback printed while the settings' debug
// switch is on). Returns false, and counts the job as dropped, when the queue is full. The
// thread starts with the first job; it never ends before the process does.
bool submit(pybind11::handle job, pybind11::handle argument);

// The guarded call of a session job (start_session_thread with in_thread false).
void run_guarded(pybind11::handle job, pybind11::handle argument);

// Jobs the worker has dropped because its queue was full.
long dropped_jobs();

}  // namespace vexil::run_session
