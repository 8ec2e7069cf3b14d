// Running frames: the walk of a call stack outward that hides the engine's, the debugger's and the
// import machinery's frames, the frame tests behind it, writing changed locals back into a frame,
// the merged scope of the caller's frames, and finding the thread or module-body frame of a frame.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"
#include "vexil/report_sanitizer.h"

#include <frameobject.h>

#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

// File (co_filename) and function name (co_name) of a frame, as text; real frames are read
// through the C API, anything else through its attributes.
struct FrameCode {
    py::object file;
    py::object name;
};

FrameCode frame_code(py::handle frame) {
    if (PyFrame_Check(frame.ptr())) {
        PyCodeObject* code = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()));
        FrameCode out{py::reinterpret_borrow<py::object>(code->co_filename),
                      py::reinterpret_borrow<py::object>(code->co_name)};
        Py_DECREF(code);
        return out;
    }
    py::object code = frame.attr("f_code");
    return {code.attr("co_filename"), code.attr("co_name")};
}

py::object frame_back(py::handle frame) {
    if (PyFrame_Check(frame.ptr())) {
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));
        if (!back) return py::none();
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back));
    }
    return frame.attr("f_back");
}

using tk::text_view;

bool is_engine_frame(py::handle frame) {
    FrameCode c = frame_code(frame);
    return vexil::misc::is_engine_file(vexil::misc::path_text(c.file));
}

bool is_pydev_frame(py::handle frame) {
    FrameCode c = frame_code(frame);
    return vexil::misc::is_pydev_file(vexil::misc::path_text(c.file));
}

bool is_import_machinery_frame(py::handle frame) {
    FrameCode c = frame_code(frame);
    std::string_view name = text_view(c.name);
    if (name == "_call_with_frames_removed") return true;
    std::string spare;
    std::string_view file = tk::fs_view(c.file, spare);
    if (file == "<frozen importlib._bootstrap_external>" || file == "<frozen importlib._bootstrap>") return true;
    if ((name == "_run_code" || name == "_run_module_as_main") && !file.empty()) {
        std::string_view last = vexil::misc::last_component(file);
        return last == "runpy.py" || last == "<frozen runpy>";
    }
    return false;
}

bool is_debugger_suspend_frame(py::handle frame) {
    FrameCode c = frame_code(frame);
    std::string spare;
    if (tk::fs_view(c.file, spare).find("pydevd.py") == std::string_view::npos) return false;
    return text_view(c.name).find("do_wait_suspend") != std::string_view::npos;
}

struct WalkFlags {
    bool skip_pydev = true;
    bool skip_import_machinery = true;
    bool skip_engine = true;
};

bool skipped(py::handle frame, const WalkFlags& flags) {
    if (flags.skip_pydev && is_pydev_frame(frame)) return true;
    if (flags.skip_engine && is_engine_frame(frame)) return true;
    if (flags.skip_import_machinery && is_import_machinery_frame(frame)) return true;
    return false;
}

// The walk itself, one frame per step; `next` returns None at the end.
struct FrameWalk {
    py::object current;
    WalkFlags flags;
    bool advance = false;

    py::object next() {
        if (advance) {
            current = frame_back(current);
            advance = false;
        }
        while (!current.is_none()) {
            if (!skipped(current, flags)) {
                advance = true;
                return current;
            }
            current = frame_back(current);
        }
        return py::none();
    }
};

// The walk's state lives in the iterator's instance dictionary, where the collector sees the
// frame it holds: a frame that keeps its own walk in a local is an ordinary, collectable cycle.
// Immortal (tk::keep), set by each run of the body.
py::handle g_frame_iterator_cls;

py::object iter_frames(py::object frame, WalkFlags flags) {
    py::object it = py::reinterpret_borrow<py::object>(g_frame_iterator_cls).attr("__new__")(g_frame_iterator_cls);
    py::dict state = it.attr("__dict__");
    state["current"] = std::move(frame);
    state["flags"] = py::make_tuple(flags.skip_pydev, flags.skip_import_machinery, flags.skip_engine);
    state["advance"] = false;
    return it;
}

py::object frame_iterator_next(py::object self) {
    py::dict state = self.attr("__dict__");
    py::tuple f = state["flags"];
    FrameWalk walk{state["current"], WalkFlags{f[0].cast<bool>(), f[1].cast<bool>(), f[2].cast<bool>()},
                   state["advance"].cast<bool>()};
    py::object frame = walk.next();
    state["current"] = walk.current;
    state["advance"] = walk.advance;
    if (frame.is_none()) throw py::stop_iteration();
    return frame;
}

py::object collect_frame_scope(py::object frame, py::object name) {
    py::object dict_type = tk::module("builtins").attr("dict");
    py::object scope = dict_type(frame.attr("f_globals"));
    FrameWalk walk{frame, WalkFlags{}, false};
    for (py::object f = walk.next(); !f.is_none(); f = walk.next()) {
        scope.attr("update")(f.attr("f_locals"));
        if (frame_code(f).name.equal(name)) return scope;
    }
    py::object fallback = dict_type(frame.attr("f_globals"));
    fallback.attr("update")(frame.attr("f_locals"));
    return fallback;
}

py::object current_python_frame() {
    // The caller of a function of this library is the innermost Python frame: the library's
    // own code makes no frames.
    PyFrameObject* f = PyEval_GetFrame();
    if (!f) return py::none();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object main_thread_frame() {
    py::object ident = tk::module("threading").attr("main_thread")().attr("ident");
    if (ident.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object frames = tk::module("sys").attr("_current_frames")();
    return frames[ident];
}

}  // namespace

bool vexil::frame_utils::is_import_machinery_frame(py::handle frame) { return ::is_import_machinery_frame(frame); }

void vexil::frame_utils::write_back_locals(py::handle frame) {
    if (!PyFrame_Check(frame.ptr())) tk::raise_py(PyExc_TypeError, "write_back_locals needs a frame");
    PyFrame_LocalsToFast(reinterpret_cast<PyFrameObject*>(frame.ptr()), 1);
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object vexil::frame_utils::iter_frames(py::object frame) {
    tk::module_state(g_frame_iterator_cls, "tessaly.vexil.utils.frame_utils");
    return ::iter_frames(std::move(frame), WalkFlags{});
}

py::object vexil::frame_utils::iter_frames(py::object frame, bool skip_pydev, bool skip_import_machinery, bool skip_engine) {
    tk::module_state(g_frame_iterator_cls, "tessaly.vexil.utils.frame_utils");
    return ::iter_frames(std::move(frame), WalkFlags{skip_pydev, skip_import_machinery, skip_engine});
}

py::object vexil::frame_utils::get_frame_scope_function() {
    return tk::module("tessaly.vexil.utils.frame_utils").attr("get_frame_scope");
}

TESSALY_MODULE(utils_frame_utils) {
    m.attr("__all__") = py::list(py::make_tuple("iter_frames", "main_thread_frame", "is_debugger_suspend_frame",
                                      "is_pydev_frame", "write_back_locals"));

    tk::ClassBuilder frame_iterator(m, "_FrameWalk");
    frame_iterator.def("__iter__", [](py::object self) { return self; });
    frame_iterator.def("__next__", &frame_iterator_next);
    g_frame_iterator_cls = tk::keep(frame_iterator.finish());

    m.def(
        "iter_frames",  // vexil::frame_utils::iter_frames is the same walk for C++ callers
        [](py::object frame, bool skip_pydev, bool skip_import_machinery, bool skip_engine) {
            return iter_frames(std::move(frame), WalkFlags{skip_pydev, skip_import_machinery, skip_engine});
        },
        py::arg("frame"), py::arg("skip_pydev") = true, py::arg("skip_import_machinery") = true,
        py::arg("skip_engine") = true);
    m.def("is_engine_frame", [](py::object frame) { return is_engine_frame(frame); }, py::arg("frame"));
    m.def("is_pydev_frame", [](py::object frame) { return is_pydev_frame(frame); }, py::arg("frame"));
    m.def("is_import_machinery_frame", [](py::object frame) { return is_import_machinery_frame(frame); },
          py::arg("frame"));
    m.def("is_debugger_suspend_frame", [](py::object frame) { return is_debugger_suspend_frame(frame); },
          py::arg("frame"));

    m.def("write_back_locals", [](py::object frame) { vexil::frame_utils::write_back_locals(frame); }, py::arg("frame"));

    m.def("collect_frame_scope", [](py::object frame, py::object name) { return collect_frame_scope(frame, name); },
          py::arg("frame"), py::arg("name"));
    m.def(
        "get_frame_scope",
        [](py::object name) {
            py::object caller = current_python_frame();
            if (caller.is_none()) tk::raise_py(PyExc_ValueError, "call stack is not deep enough");
            return collect_frame_scope(caller, name);
        },
        py::arg("name"));

    m.def(
        "thread_of_frame",
        [](py::object frame) -> py::object {
            py::dict frames = tk::module("sys").attr("_current_frames")();
            for (auto item : frames) {
                FrameWalk walk{py::reinterpret_borrow<py::object>(item.second), WalkFlags{}, false};
                for (py::object f = walk.next(); !f.is_none(); f = walk.next()) {
                    if (!f.is(frame)) continue;
                    py::object ident = py::reinterpret_borrow<py::object>(item.first);
                    py::list threads;
                    for (auto t : tk::module("threading").attr("enumerate")())
                        if (py::object(t.attr("ident")).equal(ident)) threads.append(t);
                    return threads[py::int_(0)];
                }
            }
            py::object name = frame_code(frame).name;
            py::object sanitized =
                vexil::report_sanitizer::sanitizer().attr("sanitize_name")(name);
            tk::raise_py(PyExc_RuntimeError,
                         "Could not retrieve thread from frame \"" + py::str(sanitized).cast<std::string>() + "\"");
        },
        py::arg("frame"));

    m.def("main_thread_frame", []() { return main_thread_frame(); });

    m.def(
        "find_module_frame",
        [](py::object path) -> py::object {
            py::str wanted = py::str(path);
            FrameWalk walk{main_thread_frame(), WalkFlags{}, false};
            for (py::object f = walk.next(); !f.is_none(); f = walk.next()) {
                FrameCode c = frame_code(f);
                if (c.file.equal(wanted) && text_view(c.name) == "<module>") return f;
            }
            return py::none();
        },
        py::arg("path"));
}
