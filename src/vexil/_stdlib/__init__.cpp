// The core package's private copies of a few standard-library packages (logging, urllib, http,
// socket).
//
// The engine's logging and web requests must stay independent of the user's program: a user who
// configures the standard `logging` package (levels, handlers, `logging.disable`) or patches
// `socket` must not change what the engine does. So the engine imports these packages under the
// private name tessaly.vexil._stdlib.<name>. No file is copied: a finder of this package loads the
// interpreter's own source files from its standard-library folder and executes them as new
// modules of the private name. Inside those modules `import logging` (and the other redirected
// names) resolves to the private copy as well, through an `__import__` of the modules' own
// builtins, so the copies only ever see each other.
//
// The code objects of a copy carry a file name inside this package's folder
// (<vexil folder>/_stdlib/logging/__init__.py). The engine recognises its own frames by their
// file lying in its package folder, so frames of the private copies count as the engine's while
// the user's own `logging` frames do not. The source of such a file is served by the loader
// (get_source), so tracebacks through a copy still show its lines.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/_stdlib/_stdlib.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

constexpr std::string_view kPrefix = "tessaly.vexil._stdlib.";

// The top-level standard modules that are redirected to private copies.
bool is_redirected(std::string_view top) {
    return top == "logging" || top == "urllib" || top == "http" || top == "socket";
}

std::string_view top_part(std::string_view dotted) {
    auto dot = dotted.find('.');
    return dot == std::string_view::npos ? dotted : dotted.substr(0, dot);
}

// The interpreter's functions the finder and its loader call, taken when the finder is made and
// kept for the process. find_spec runs under the import system's global lock and exec_module
// under the module's own: a lookup by name there imports anew a module the program has dropped
// from sys.modules (a fresh import of it under way in another thread), and waits for that
// thread, which may itself wait for the lock held here.
struct StdlibCalls {
    py::handle open_code;          // io.open_code
    py::handle cache_from_source;  // the import system's own
    py::handle decode_source;
    py::handle fix_co_filename;    // _imp._fix_co_filename
    py::handle marshal_loads;
    py::handle compile;            // builtins.compile
    py::handle exec;               // builtins.exec
    std::string magic;             // the import system's MAGIC_NUMBER
};
StdlibCalls g_calls;

// Whether the path names a regular file (links followed), as os.path.isfile says it.
bool is_file(const std::string& path) {
    struct stat seen {};
    int status;
    {
        py::gil_scoped_release parked;
        status = ::stat(path.c_str(), &seen);
    }
    return status == 0 && S_ISREG(seen.st_mode);
}

struct StdlibFinder {
    std::string stdlib_dir;   // the interpreter's standard-library folder
    std::string folder;       // the private package's (virtual) folder
    py::handle builtins_ns;   // builtins of the copies (a dict; leaked on purpose)

    // (real path, virtual path, is package) of a redirected module, or nothing.
    std::optional<std::tuple<std::string, std::string, bool>> locate(std::string_view rest) const {
        if (!is_redirected(top_part(rest))) return std::nullopt;
        std::string rel(rest);
        for (char& c : rel)
            if (c == '.') c = '/';
        std::string pkg_init = rel + "/__init__.py";
        if (is_file(stdlib_dir + "/" + pkg_init))
            return std::make_tuple(stdlib_dir + "/" + pkg_init, folder + "/" + pkg_init, true);
        std::string plain = rel + ".py";
        if (is_file(stdlib_dir + "/" + plain))
            return std::make_tuple(stdlib_dir + "/" + plain, folder + "/" + plain, false);
        return std::nullopt;
    }
};

StdlibFinder* g_finder = nullptr;
py::handle g_builtins;       // the builtins module
py::handle g_deferred_type;  // the stand-in class of a deferred module (kept for the process)
// The steps of when_loaded, by full module name; made once, never freed, the steps immortal.
std::unordered_map<std::string, std::vector<py::handle>>* g_load_steps = nullptr;

void run_load_steps(const std::string& fullname, py::handle module) {
    if (!g_load_steps) return;
    auto it = g_load_steps->find(fullname);
    if (it == g_load_steps->end()) return;
    for (py::handle step : it->second) step(module);
}

// Standard modules that a copy imports at its top but uses only inside its functions (logging
// formats and prints tracebacks with traceback, which brings linecache, tokenize and textwrap):
// while the interpreter has not loaded one, the copy's `import` binds a stand-in instead, and
// the module is imported at the first attribute asked of the stand-in. What the copy calls is
// the real module's, and the user's program finds sys.modules as the engine's start left it.
bool is_deferred(std::string_view name) { return name == "traceback"; }

// __getattr__ of the stand-in (asked only for what the stand-in does not hold itself: its
// module attributes are its own). The import goes to the interpreter's own __import__: this
// call runs in a frame of a copy, whose builtins would hand out a stand-in again.
py::object deferred_getattr(py::object self, py::str name) {
    g_builtins.attr("__import__")(self.attr("__name__"));
    py::handle modules = PyImport_GetModuleDict();
    return py::getattr(modules[self.attr("__name__")], name);
}

// `__import__` of the private copies: absolute imports of a redirected name go to its copy.
// It must not import through the C API's PyImport_Import: that looks `__import__` up in the
// builtins of the running frame, which are these very builtins.
py::object private_import(py::str name, py::object globals, py::object locals, py::object fromlist, int level) {
    py::object real_import = g_builtins.attr("__import__");
    std::string text = name;
    bool has_fromlist = !fromlist.is_none() && py::len(fromlist) > 0;
    if (level == 0 && !has_fromlist && is_deferred(text) && !PyDict_Contains(PyImport_GetModuleDict(), name.ptr()))
        return py::reinterpret_borrow<py::object>(g_deferred_type)(name);
    if (level != 0 || !is_redirected(top_part(text))) return real_import(name, globals, locals, fromlist, level);
    std::string full = std::string(kPrefix) + text;
    if (has_fromlist) return real_import(full, globals, locals, fromlist, 0);
    real_import(full, globals, locals, fromlist, 0);
    // `import logging.handlers` binds the top-level package.
    py::handle modules = PyImport_GetModuleDict();
    return modules[py::str(std::string(kPrefix) + std::string(top_part(text)))];
}

py::bytes read_bytes(const std::string& path) {
    py::object file = g_calls.open_code(path);
    py::object data;
    try {
        data = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return data;
}

// The code object of a copy under its private file name, for every nested code object too:
// renamed in place by the import system's own step for a cached module found under another
// path (the code objects were just unmarshalled; nothing else holds them).
py::object renamed(py::object code, const py::str& file) {
    g_calls.fix_co_filename(code, file);
    return code;
}

std::uint32_t le32(const std::string& data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

// The interpreter's own cached bytecode of a standard module, when it is there and matches the
// source (timestamp-checked cache files only); none otherwise.
py::object cached_code(const std::string& real) {
    try {
        std::string pyc = py::str(g_calls.cache_from_source(real));
        std::string data = read_bytes(pyc);
        if (data.size() < 16) return py::none();
        if (data.compare(0, 4, g_calls.magic) != 0) return py::none();
        if (le32(data, 4) != 0) return py::none();  // hash-based cache files are not checked here
        struct stat source {};
        int status;
        {
            py::gil_scoped_release parked;
            status = ::stat(real.c_str(), &source);
        }
        if (status != 0) return py::none();
        // As the import system checks it: the whole seconds and the size, each to 32 bits.
        auto mtime = static_cast<std::uint64_t>(source.st_mtim.tv_sec);
        auto size = static_cast<std::uint64_t>(source.st_size);
        if (le32(data, 8) != static_cast<std::uint32_t>(mtime) || le32(data, 12) != static_cast<std::uint32_t>(size))
            return py::none();
        return g_calls.marshal_loads(py::bytes(data.data() + 16, data.size() - 16));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_EOFError) ||
            e.matches(PyExc_TypeError))
            return py::none();
        throw;
    }
}

void register_finder(py::module_& m) {
    auto cls = py::class_<StdlibFinder>(m, "_StdlibFinder", py::module_local());
    cls.def(
        "find_spec",
        [](py::object self, const std::string& fullname, py::object, py::object) -> py::object {
            StdlibFinder& f = self.cast<StdlibFinder&>();
            if (fullname.size() <= kPrefix.size() || fullname.compare(0, kPrefix.size(), kPrefix) != 0)
                return py::none();
            auto found = f.locate(std::string_view(fullname).substr(kPrefix.size()));
            if (!found) return py::none();
            auto& [real, virt, is_pkg] = *found;
            py::object spec = tk::spec_class()(fullname, self, py::arg("origin") = virt,
                                               py::arg("loader_state") = real, py::arg("is_package") = is_pkg);
            spec.attr("has_location") = true;
            if (is_pkg) {
                py::list locs;
                locs.append(virt.substr(0, virt.rfind('/')));
                spec.attr("submodule_search_locations") = locs;
            }
            return spec;
        },
        py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    cls.def("create_module", [](py::object, py::object) { return py::none(); });
    cls.def("exec_module", [](StdlibFinder& f, py::module_ module) {
        py::object spec = module.attr("__spec__");
        std::string real = py::str(spec.attr("loader_state"));
        std::string virt = py::str(spec.attr("origin"));
        py::object code = cached_code(real);
        if (code.is_none())
            code = g_calls.compile(read_bytes(real), virt, "exec", py::arg("dont_inherit") = true);
        else
            code = renamed(code, py::str(virt));
        py::dict ns = module.attr("__dict__");
        ns["__builtins__"] = f.builtins_ns;
        ns["__TESSALY__"] = true;
        g_calls.exec(code, ns);
        run_load_steps(py::str(module.attr("__name__")), module);
    });
    cls.def("get_source", [](StdlibFinder& f, const std::string& fullname) -> py::object {
        if (fullname.size() <= kPrefix.size() || fullname.compare(0, kPrefix.size(), kPrefix) != 0)
            return py::none();
        auto found = f.locate(std::string_view(fullname).substr(kPrefix.size()));
        if (!found) return py::none();
        return g_calls.decode_source(read_bytes(std::get<0>(*found)));
    });
    cls.def("is_package", [](StdlibFinder& f, const std::string& fullname) {
        if (fullname.size() <= kPrefix.size()) return false;
        auto found = f.locate(std::string_view(fullname).substr(kPrefix.size()));
        return found && std::get<2>(*found);
    });
    cls.def("invalidate_caches", [](StdlibFinder&) {});
    // Out of the module, the class would live only as long as the cycles of its own type object
    // (a collection that comes before the finder is made would free it, and pybind11 would then
    // know no class for the finder): kept for the process, as the finder is.
    tk::keep(cls);
    py::delattr(m, "_StdlibFinder");
}

void take_calls() {
    py::module_ external = tk::module("_frozen_importlib_external");
    py::module_ builtins = tk::module("builtins");
    g_calls.open_code = tk::keep(tk::module("io").attr("open_code"));
    g_calls.cache_from_source = tk::keep(external.attr("cache_from_source"));
    g_calls.decode_source = tk::keep(external.attr("decode_source"));
    g_calls.fix_co_filename = tk::keep(tk::module("_imp").attr("_fix_co_filename"));
    g_calls.marshal_loads = tk::keep(tk::module("marshal").attr("loads"));
    g_calls.compile = tk::keep(builtins.attr("compile"));
    g_calls.exec = tk::keep(builtins.attr("exec"));
    g_calls.magic = py::bytes(external.attr("MAGIC_NUMBER"));
}

}  // namespace

TESSALY_MODULE(_stdlib) {
    if (!g_finder) {
        take_calls();
        register_finder(m);
        auto* f = new StdlibFinder();
        py::module_ sys = tk::module("sys");
        if (py::hasattr(sys, "_stdlib_dir") && !sys.attr("_stdlib_dir").is_none())
            f->stdlib_dir = py::str(sys.attr("_stdlib_dir"));
        else
            f->stdlib_dir = py::str(tk::module("os.path").attr("dirname")(tk::module("os").attr("__file__")));
        py::list path = m.attr("__path__");
        f->folder = py::str(path[0]);
        g_builtins = tk::keep(tk::module("builtins"));
        py::dict ns = g_builtins.attr("__dict__").attr("copy")();
        ns["__import__"] = py::cpp_function(&private_import, py::name("__import__"), py::arg("name"),
                                            py::arg("globals") = py::none(), py::arg("locals") = py::none(),
                                            py::arg("fromlist") = py::tuple(), py::arg("level") = 0);
        f->builtins_ns = tk::keep(ns);
        tk::ClassBuilder deferred(m, "_DeferredModule", py::make_tuple(py::type::of(m)));
        deferred.def("__getattr__", &deferred_getattr, py::arg("name"));
        g_deferred_type = tk::keep(deferred.finish(false));
        g_finder = f;
        py::object finder = py::cast(f, py::return_value_policy::take_ownership);
        sys.attr("meta_path").attr("insert")(0, finder);
        tk::keep(finder);
    }
}

void vexil::stdlib::when_loaded(const char* name, py::object step) {
    if (!g_load_steps) g_load_steps = new std::unordered_map<std::string, std::vector<py::handle>>();
    std::string fullname = std::string(kPrefix) + name;
    py::handle kept = tk::keep(step);
    (*g_load_steps)[fullname].push_back(kept);
    py::object loaded = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(fullname).ptr()));
    if (!loaded && PyErr_Occurred()) throw py::error_already_set();
    if (loaded) kept(loaded);
}
