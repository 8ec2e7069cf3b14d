// The first line shown for a user frame while its frame context's entry runs
// (frame_guard_entry_line.cpp, built without pybind11).
#pragma once

#include <Python.h>

namespace frame_guard {

// Gives a frame that stands at an instruction without a source position its code's first line;
// returns the line given, or 0 when the frame has a line already (or is no frame).
int show_first_line(PyObject* frame);
// Takes back what show_first_line gave (`shown`, its answer), unless the line has changed since.
void unshow_line(PyObject* frame, int shown);

// The first line shown for as long as the scope lasts. `frame` must outlive it.
class FirstLineShown {
public:
    explicit FirstLineShown(PyObject* frame) : frame_(frame), shown_(show_first_line(frame)) {}
    ~FirstLineShown() { unshow_line(frame_, shown_); }
    FirstLineShown(const FirstLineShown&) = delete;
    FirstLineShown& operator=(const FirstLineShown&) = delete;

private:
    PyObject* frame_;
    int shown_;
};

}  // namespace frame_guard
