// The engine's and the debugger's files recognised by path (hot paths of frame filtering and
// reporting), and the text of a path object. Part of utils.misc (misc.h declares these).
#include "vexil/utils/misc.h"

#include "common/py.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace py = pybind11;

namespace vexil::misc {

namespace {

// Bytes of a text as the file system sees them (surrogate escapes kept).
std::string fs_bytes(PyObject* text) { return tk::fs_string(text); }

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
// links resolved. Found once, from the packages already in sys.modules (immortal; not kept
// until the product package is loaded).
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

// The debugger's files under either spelling of their folder: inside a folder named "pydev" or
// "pydevd" (an IDE's copy, debugpy's vendored folder), or as one of the top-level names of the
// system's pydevd right inside a packages folder (Debian's python3-pydevd).
bool is_pydev_file(std::string_view file) {
    static constexpr std::string_view kTopLevel[] = {
        "_pydevd_bundle", "_pydev_bundle", "_pydevd_frame_eval", "_pydev_runfiles", "pydevd_attach_to_process",
        "pydevd_plugins", "pydev_ipython", "pydevd.py", "pydevd_file_utils.py", "pydevd_tracing.py",
        "pydevconsole.py", "pydev_run_in_console.py", "pydev_app_engine_debug_startup.py"};
    std::string_view rest = file;
    bool after_packages = false;
    while (!rest.empty()) {
        std::size_t cut = rest.find('/');
        std::string_view part = rest.substr(0, cut);
        if (part == "pydev" || part == "pydevd") return true;
        if (after_packages)
            for (std::string_view name : kTopLevel)
                if (part == name) return true;
        after_packages = part == "site-packages" || part == "dist-packages";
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

std::optional<FileBytes> read_open_file(int fd, std::size_t expected, bool regular) {
    // One byte of room past the expected size: the file's end then shows within the first read.
    std::size_t room = expected + 1;
    FileBytes file{std::make_unique_for_overwrite<char[]>(room), 0};
    for (;;) {
        if (file.size == room) {
            auto larger = std::make_unique_for_overwrite<char[]>(room * 2);
            std::memcpy(larger.get(), file.data.get(), file.size);
            file.data = std::move(larger);
            room *= 2;
        }
        std::size_t asked = room - file.size;
        ssize_t n = ::read(fd, file.data.get() + file.size, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        file.size += static_cast<std::size_t>(n);
        if (n == 0 || (regular && static_cast<std::size_t>(n) < asked)) break;
    }
    return file;
}

}  // namespace vexil::misc
