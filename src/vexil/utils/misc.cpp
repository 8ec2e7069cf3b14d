// General helpers: ending the process, sleeping, scoped replacements of process-wide names
// (the error stream, warnings.warn, any attribute), module names and module loading, and small
// tests and parsers.
#include "vexil/utils/misc.h"

#include "common/calls.h"
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

namespace py = pybind11;

namespace vexil::misc {

namespace {

// Bytes of a text as the file system sees them (surrogate escapes kept).
std::string fs_bytes(PyObject* text) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(text);
    if (!encoded) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return out;
}

std::string current_directory() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) return buf;
    return "/";
}

// The absolute, lexically normalised form of a path (os.path.abspath without its special case
// for a leading "//"): joined to the working directory when relative, "." and empty components
// dropped, ".." taken back one component.
std::string absolute_normal(std::string_view path) {
    std::string joined;
    if (path.empty() || path.front() != '/') {
        joined = current_directory();
        joined += '/';
    }
    joined.append(path.data(), path.size());
    std::vector<std::string_view> parts;
    std::string_view rest(joined);
    while (!rest.empty()) {
        std::size_t cut = rest.find('/');
        std::string_view part = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out.append(part.data(), part.size());
    }
    return out.empty() ? std::string("/") : out;
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

std::string parent_folder(const std::string& path) {
    std::size_t cut = path.rfind('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

void add_folder(std::vector<std::string>& folders, const std::string& folder) {
    if (folder.empty() || folder == "/") return;
    for (const std::string& known : folders)
        if (known == folder) return;
    folders.push_back(folder);
}

// The folders the engine's files live in: the product package (which holds the launcher and the
// two libraries), the core package and the fast package, each as imported and with symbolic
// links resolved. Found once, from the packages already in sys.modules.
std::vector<std::string>* g_engine_folders = nullptr;

const std::vector<std::string>& engine_folders() {
    if (g_engine_folders) return *g_engine_folders;
    auto* folders = new std::vector<std::string>();
    py::dict modules = tk::module("sys").attr("modules");
    auto add_package = [&](const char* dotted) -> std::string {
        if (!modules.contains(dotted)) return {};
        py::object pkg = modules[dotted];
        std::string folder;
        if (py::hasattr(pkg, "__file__") && !pkg.attr("__file__").is_none()) {
            std::string file = absolute_normal(path_text(pkg.attr("__file__")));
            folder = parent_folder(file);
            add_folder(*folders, folder);
            add_folder(*folders, real_path(folder));
            add_folder(*folders, parent_folder(real_path(file)));
        } else if (py::hasattr(pkg, "__path__")) {
            for (auto entry : pkg.attr("__path__")) {
                folder = absolute_normal(path_text(entry));
                add_folder(*folders, folder);
                add_folder(*folders, real_path(folder));
            }
        }
        return folder;
    };
    std::string product = add_package("tessaly");
    add_package("tessaly.vexil");
    if (!product.empty()) {
        add_folder(*folders, product + "/fast");
        add_folder(*folders, real_path(product + "/fast"));
    }
    add_package("tessaly.fast");
    if (!product.empty()) g_engine_folders = folders;
    return *folders;
}

bool inside(const std::string& path, const std::string& folder) {
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

std::string path_text(py::handle path) {
    PyObject* fs = PyOS_FSPath(path.ptr());
    if (!fs) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(fs);
    if (PyBytes_Check(fs)) return std::string(PyBytes_AS_STRING(fs), static_cast<std::size_t>(PyBytes_GET_SIZE(fs)));
    return fs_bytes(fs);
}

bool is_engine_file(std::string_view file) {
    if (file.empty() || file.front() == '<') return false;
    std::string abs = absolute_normal(file);
    for (const std::string& folder : engine_folders())
        if (inside(abs, folder)) return true;
    return false;
}

bool is_pydev_file(std::string_view file) {
    std::string_view rest = file;
    while (!rest.empty()) {
        std::size_t cut = rest.find('/');
        std::string_view part = rest.substr(0, cut);
        if (part == "pydev" || part == "pydevd") return true;
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    return false;
}

std::string_view last_component(std::string_view file) {
    while (file.size() > 1 && file.back() == '/') file.remove_suffix(1);
    std::size_t cut = file.rfind('/');
    return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

// Text still waiting in the standard streams' buffers would be lost when the process ends
// without the interpreter's shutdown: flush them, whatever they are, ignoring their errors.
void flush_standard_streams() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    py::module_ sys = tk::module("sys");
    for (const char* name : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        try {
            if (!py::hasattr(sys, name)) continue;
            py::object stream = sys.attr(name);
            if (stream.is_none() || !py::hasattr(stream, "flush")) continue;
            stream.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    PyErr_Restore(type, value, tb);
}

int exit_status(py::handle code, bool report) {
    if (code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        // As the interpreter does: an integer too large for the platform gives -1 (255).
        long value = PyLong_AsLong(code.ptr());
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        return static_cast<int>(value);
    }
    if (report) {
        try {
            py::object err = tk::module("sys").attr("stderr");
            if (!err.is_none()) {
                err.attr("write")(py::str(code));
                err.attr("write")("\n");
            }
        } catch (py::error_already_set&) {
        }
    }
    return 1;
}

void exit_now(int status) {
    flush_standard_streams();
    tk::module("os").attr("_exit")(status);
}

}  // namespace vexil::misc

namespace {

using vexil::misc::path_text;

double monotonic_seconds() {
    // time.perf_counter reads the same clock on Linux.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

py::object module_logger(const std::string& module_name) {
    return tk::module("tessaly.vexil.logs").attr("log_manager").attr("get_logger")(module_name);
}

// A replacement of one attribute for the length of a `with` block. The replacement is made on
// entry; the value found then is put back when the block ends, also when it raises.
struct ScopedAttribute {
    py::object target;
    std::string name;
    std::function<py::object()> make_replacement;
    py::object saved;
    bool active = false;
};

py::object scoped(py::object target, std::string name, std::function<py::object()> make) {
    auto* scope = new ScopedAttribute{std::move(target), std::move(name), std::move(make), py::object(), false};
    return py::cast(scope, py::return_value_policy::take_ownership);
}

}  // namespace

TESSALY_MODULE(utils_misc) {
    const std::string module_name = m.attr("__name__").cast<std::string>();
    py::module_ builtins = tk::module("builtins");

    m.attr("TYPE_CHECKING") = false;
    m.attr("__all__") = py::list(py::make_tuple("exit_with_code", "sleep_seconds", "print_error", "is_engine_path",
                                      "ModuleName", "is_uuid4", "is_pydev_path"));

    // ---------------------------------------------------------------------------------------
    // Ending the process and waiting

    m.def(
        "exit_with_code",
        [module_name](py::object code) {
            // The status the interpreter would give the code in a SystemExit: the process ends
            // the same way whatever is passed.
            int status = vexil::misc::exit_status(code, false);
            py::object log_manager = tk::module("tessaly.vexil.logs").attr("log_manager");
            py::object test_probe = tk::module("tessaly.vexil.testing").attr("test_probe");
            py::object logger = log_manager.attr("get_logger")(module_name);
            test_probe.attr("on_run_end")();
            logger.attr("info")(py::str("Exiting with code {}").format(status));
            vexil::misc::exit_status(code, true);
            vexil::misc::exit_now(status);
            // Only a replaced os._exit comes back here.
            py::module_ bi = tk::module("builtins");
            if (py::hasattr(bi, "quit")) bi.attr("quit")(status);
            PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
            throw py::error_already_set();
        },
        py::arg("code"));

    m.def("exit_with_error", [module_name, m]() {
        py::object logger = module_logger(module_name);
        py::object text = tk::module("tessaly.vexil.constants").attr("messages").attr("critical_reloader_error");
        if (PyCallable_Check(text.ptr())) text = text();
        logger.attr("error")(text);
        m.attr("print_error")(text);
        m.attr("exit_with_code")(1);
    });

    static py::handle time_sleep = tk::keep(tk::module("time").attr("sleep"));
    // time.sleep releases the interpreter lock while it waits and wakes for signals.
    // Background threads sleep here: the call parks a daemon thread that the interpreter ends.
    m.def("sleep_seconds", [](py::object seconds) { tk::call_parking(time_sleep, seconds); }, py::arg("seconds"));

    // ---------------------------------------------------------------------------------------
    // The error stream proxy

    auto real_stderr = []() -> py::object { return tk::module("sys").attr("__stderr__"); };
    tk::ClassBuilder proxy(m, "StderrProxy", py::make_tuple(tk::module("typing").attr("TextIO")));
    proxy.def_property("mode", [](py::object) { return py::str(""); });
    proxy.def_property("name", [](py::object) { return py::str("std"); });
    proxy.def("close", [](py::object) {});
    proxy.def_property("closed", [](py::object) { return false; });
    proxy.def("fileno", [real_stderr](py::object) { return real_stderr().attr("fileno")(); });
    proxy.def("flush", [real_stderr](py::object) { real_stderr().attr("flush")(); });
    proxy.def("isatty", [](py::object) { return false; });
    proxy.def("read", [](py::object, py::object) { return py::str(""); }, py::arg("n") = -1);
    proxy.def("readable", [](py::object) { return false; });
    proxy.def("readline", [](py::object, py::object) { return py::str(""); },
              py::arg("limit") = -1);
    proxy.def("readlines", [](py::object, py::object) { return py::list(); },
              py::arg("hint") = -1);
    proxy.def("seek", [](py::object, py::object, py::object) { return 0; }, py::arg("offset"),
              py::arg("whence") = 0);
    proxy.def("seekable", [](py::object) { return false; });
    proxy.def("tell", [](py::object) { return 0; });
    proxy.def("truncate", [](py::object, py::object) { return 0; }, py::arg("size") = py::none());
    proxy.def("writable", [](py::object) { return true; });
    proxy.def("writelines", [](py::object self, py::object lines) {
        for (auto line : lines) self.attr("write")(line);
    }, py::arg("lines"));
    proxy.def("__enter__", [](py::object) { return py::none(); });
    proxy.def("__exit__", [](py::object, py::args, py::kwargs) { return py::none(); });
    proxy.def("__iter__", [](py::object) { return py::none(); });
    proxy.def("__next__", [](py::object) { return py::none(); });
    proxy.def("write", [real_stderr](py::object, py::object s) { return real_stderr().attr("write")(s); },
              py::arg("s"));
    proxy.def_property("buffer", [real_stderr](py::object) -> py::object { return real_stderr().attr("buffer"); });
    proxy.def_property("encoding", [real_stderr](py::object) -> py::object { return real_stderr().attr("encoding"); });
    proxy.def_property("line_buffering", [real_stderr](py::object) -> py::object {
        return py::bool_(real_stderr().attr("line_buffering"));
    });
    proxy.def_property("errors", [](py::object) -> py::object { return py::none(); });
    proxy.def_property("newlines", [real_stderr](py::object) -> py::object { return real_stderr().attr("newlines"); });
    static py::handle proxy_cls = tk::keep(proxy.finish());

    // ---------------------------------------------------------------------------------------
    // Scoped replacements

    py::class_<ScopedAttribute>(m, "_ScopedReplacement", py::module_local())
        .def("__enter__",
             [](ScopedAttribute& self) {
                 self.saved = self.target.attr(self.name.c_str());
                 py::object replacement = self.make_replacement();
                 py::setattr(self.target, self.name.c_str(), replacement);
                 self.active = true;
                 return py::none();
             })
        .def("__exit__", [](ScopedAttribute& self, py::object, py::object, py::object) {
            if (self.active) {
                self.active = false;
                py::object saved = std::move(self.saved);
                self.saved = py::object();
                py::setattr(self.target, self.name.c_str(), saved);
            }
            return false;
        });

    m.def(
        "stderr_proxy",
        [](bool enabled) {
            return scoped(tk::module("sys"), "stderr", [enabled]() -> py::object {
                if (enabled) return py::reinterpret_borrow<py::object>(proxy_cls)();
                return py::cpp_function([](py::object) {}, py::name("discard"));
            });
        },
        py::arg("enabled") = true);
    m.def("use_real_stderr", []() {
        py::module_ s = tk::module("sys");
        return scoped(s, "stderr", [s]() -> py::object { return s.attr("__stderr__"); });
    });
    m.def("silence_warnings", []() {
        return scoped(tk::module("warnings"), "warn", []() -> py::object {
            return py::cpp_function([](py::args, py::kwargs) {}, py::name("warn"));
        });
    });
    m.def(
        "temporary_attribute",
        [](py::object target, std::string name, py::object value) {
            return scoped(std::move(target), std::move(name), [value]() { return value; });
        },
        py::arg("target"), py::arg("name"), py::arg("value"));

    // ---------------------------------------------------------------------------------------
    // Module names and module loading

    py::object str_type = builtins.attr("str");
    tk::ClassBuilder module_name_cls(m, "ModuleName", py::make_tuple(str_type));
    module_name_cls.def_staticmethod("__new__", [](py::object cls, py::object value) {
        return tk::module("builtins").attr("str").attr("__new__")(cls, value);
    });
    module_name_cls.attr("__class__", tk::property(py::cpp_function(
                                          [](py::object) -> py::object { return tk::module("builtins").attr("str"); },
                                          py::name("__class__"))));
    // It equals "__main__" whatever its own text, so it hashes as that text: a dictionary keyed
    // by "__main__" finds it, and equal keys never hash apart.
    module_name_cls.def("__hash__", [](py::handle) {
        static py::handle main_text = tk::keep(py::str("__main__"));
        Py_hash_t h = PyUnicode_Type.tp_hash(main_text.ptr());
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        return py::int_(static_cast<Py_ssize_t>(h));
    });
    module_name_cls.def("__eq__", [](py::handle, py::object other) {
        PyObject* r = PyObject_RichCompare(other.ptr(), py::str("__main__").ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    module_name_cls.finish();

    m.def(
        "module_name_of_path",
        [](py::object path, py::object root) {
            py::object rel = path.attr("resolve")().attr("absolute")().attr("relative_to")(root.attr("resolve")());
            // Only the file's own ".py" suffix goes; dots inside folder names stay.
            if (rel.attr("suffix").cast<std::string>() == ".py") rel = rel.attr("with_suffix")("");
            std::string text = path_text(rel);
            for (char& c : text)
                if (c == '/' || c == '\\') c = '.';
            const std::string init = ".__init__";
            if (text.size() > init.size() && text.compare(text.size() - init.size(), init.size(), init) == 0)
                text.erase(text.size() - init.size());
            return py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        },
        py::arg("path"), py::arg("root"));
    m.def("split_dotted_name", [](py::str name) { return name.attr("split")("."); }, py::arg("name"));
    m.def("join_dotted_name", [](py::object parts) { return py::str(".").attr("join")(parts); }, py::arg("parts"));
    m.def(
        "load_module_from_file",
        [m](py::object path, py::object root, py::object name) {
            if (name.is_none() || !py::bool_(name)) name = m.attr("module_name_of_path")(path, root);
            py::module_ machinery = tk::module("importlib.machinery");
            py::module_ util = tk::module("importlib.util");
            py::object loader = machinery.attr("SourceFileLoader")(name, py::str(path));
            py::object spec = util.attr("spec_from_loader")(name, loader);
            if (spec.is_none()) {
                PyErr_SetNone(PyExc_AssertionError);
                throw py::error_already_set();
            }
            py::object module = util.attr("module_from_spec")(spec);
            loader.attr("exec_module")(module);
            return module;
        },
        py::arg("path"), py::arg("root"), py::arg("name") = py::none());

    // ---------------------------------------------------------------------------------------
    // Small helpers

    tk::ClassBuilder stopwatch(m, "Stopwatch");
    {
        py::dict annotations;
        annotations["start"] = builtins.attr("float");
        annotations["seconds"] = builtins.attr("float");
        stopwatch.attr("__annotations__", annotations);
    }
    stopwatch.def("__init__", [](py::object self) { self.attr("start") = 0.0; });
    stopwatch.def("__enter__", [](py::object self) {
        self.attr("start") = monotonic_seconds();
        return self;
    });
    stopwatch.def("__exit__", [](py::object self, py::object, py::object, py::object) {
        double now = monotonic_seconds();
        self.attr("seconds") = now - self.attr("start").cast<double>();
        return py::none();
    });
    stopwatch.finish();

    m.def(
        "parse_bool",
        [](py::object text) -> bool {
            if (py::isinstance<py::str>(text)) {
                std::string t = text.cast<std::string>();
                if (t == "True") return true;
                if (t == "False") return false;
            }
            tk::raise_py(PyExc_RuntimeError, "Wrong bool value \"" + py::str(text).cast<std::string>() + "\"");
        },
        py::arg("text"));

    m.def(
        "is_uuid4",
        [](py::object value) -> bool {
            if (value.is_none() || !py::bool_(value)) return false;
            py::object uuid_cls = tk::module("uuid").attr("UUID");
            try {
                py::object parsed = uuid_cls(value, py::arg("version") = 4);
                return py::str(parsed).equal(value);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_ValueError)) return false;
                throw;
            }
        },
        py::arg("value"));

    m.def(
        "has_static_attr",
        [](py::object target, py::object name) -> bool {
            try {
                tk::module("inspect").attr("getattr_static")(target, name);
                return true;
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_AttributeError)) return false;
                throw;
            }
        },
        py::arg("target"), py::arg("name"));

    m.def("is_engine_path", [](py::object path) { return vexil::misc::is_engine_file(path_text(path)); },
          py::arg("path"));
    m.def("is_pydev_path", [](py::object path) { return vexil::misc::is_pydev_file(path_text(path)); },
          py::arg("path"));
    m.def(
        "is_dunder_name",
        [](py::str name) {
            return py::bool_(name.attr("startswith")("__")) && py::bool_(name.attr("endswith")("__"));
        },
        py::arg("name"));

    py::module_ types = tk::module("types");
    static py::handle function_kinds =
        tk::keep(py::make_tuple(types.attr("FunctionType"), types.attr("BuiltinFunctionType")));
    static py::handle method_kinds = tk::keep(py::make_tuple(
        types.attr("MethodType"), types.attr("BuiltinMethodType"), types.attr("MethodDescriptorType"),
        types.attr("MethodWrapperType"), types.attr("ClassMethodDescriptorType"), builtins.attr("classmethod")));
    m.def("is_function", [](py::handle obj) {
        int r = PyObject_IsInstance(obj.ptr(), function_kinds.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }, py::arg("obj"));
    m.def("is_method", [](py::handle obj) {
        int r = PyObject_IsInstance(obj.ptr(), method_kinds.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }, py::arg("obj"));

    m.def(
        "sync_attributes",
        [](py::object target, py::object namespace_, bool delete_missing) {
            py::module_ bi = tk::module("builtins");
            py::object old_names = bi.attr("set")(target.attr("__dict__").attr("copy")());
            py::object new_names = bi.attr("set")(namespace_.attr("keys")());
            if (delete_missing) {
                for (auto name : old_names)
                    if (!new_names.contains(name)) py::delattr(target, name);
            }
            for (auto name : new_names) {
                std::string key = py::str(name).cast<std::string>();
                if (key == "__module__" || key == "__doc__" || key == "__dict__") continue;
                py::setattr(target, name, namespace_[name]);
            }
        },
        py::arg("target"), py::arg("namespace"), py::arg("delete_missing") = true);

    m.def("core_package_folder", []() -> py::object {
        py::object file = tk::module("tessaly.vexil").attr("__file__");
        return tk::module("pathlib").attr("Path")(file).attr("parent");
    });
    m.def("build_architecture", []() { return py::str("x64"); });
    m.def("build_python_version", []() { return py::str("3.11.9"); });

    // The terminal's red error print, passed on unchanged. Imported last: whatever the terminal
    // imports may come back to this module while it loads.
    m.attr("print_error") = tk::module("tessaly.vexil.utils.terminal").attr("print_error");
}
