// The file watcher: which paths, files and extensions are watched and which are ignored, as two
// lists of glob patterns, the test every file-system event and every module the fast loader is
// about to take goes through, and the handling of a change: the one of the Core's four reactions
// that applies, run on an "event-handler" thread under the watcher's lock.
//
// The producers of events (file_watch.cpp) derive from FileWatcher; the object they make is the
// Core's file watcher.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/core/file_signature.h"
#include "vexil/core/globs.h"
#include "vexil/core/watcher_parts.h"
#include "vexil/errors.h"
#include "vexil/report_sanitizer.h"
#include "vexil/constants.h"
#include "vexil/path_map.h"
#include "vexil/stub.h"
#include "vexil/utils/misc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

// Module state, set once when the module body runs and kept for the life of the process (the
// module is never unloaded): the module's logger and the interpreter functions used on every
// event.
struct WatcherState {
    py::handle logger;
    py::handle path_cls;   // pathlib.Path
    py::handle abspath;    // os.path.abspath
    py::handle realpath;   // os.path.realpath
    py::handle fspath;     // os.fspath
};
WatcherState g;

// The globs every watched path ignores below itself, in this order.
constexpr const char* kDefaultIgnoreGlobs[] = {
    "**/.*", "**/.*/**/*", "**/venv/**/*", "**/*~", "**/__pycache__", "**/__pycache__/**/*", "**/tessaly_config.py",
};

py::object env() { return tk::module("tessaly.lib.environ").attr(tk::name("env")); }

py::object sanitized(py::handle path) {
    return vexil::report_sanitizer::sanitize_path(path);
}

py::object make_path(py::handle value) { return g.path_cls(value); }

// A path made absolute and resolved (symbolic links followed), as a path.
py::object absolute_resolved(py::handle value) { return make_path(g.realpath(g.abspath(g.fspath(value)))); }


// ---------------------------------------------------------------------------------------------
// Glob matching

// The names of a pattern before the name that holds its first "*", "?" or "[" match only
// themselves. When the pattern has such names (its text up to a "/" before that character),
// the text matches it only if it holds the same names first: it begins with the same characters
// up to that "/", and there it ends or has a "/" too. Gives the index after that "/" in the
// pattern, where the names left to match begin (in the text too, unless it ends before), 0 when
// the pattern starts with such a name, npos when the text cannot match.
std::size_t literal_names_end(std::string_view text, std::string_view pattern) {
    std::size_t slash = std::string_view::npos;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*' || c == '?' || c == '[') break;
        if (c == '/') slash = i;
    }
    if (slash == std::string_view::npos) return 0;
    if (text.size() < slash || text.compare(0, slash, pattern.substr(0, slash)) != 0) return std::string_view::npos;
    if (text.size() > slash && text[slash] != '/') return std::string_view::npos;
    return slash + 1;
}

// A pattern as the matcher takes it, made once per pattern text: its bytes, where its literal
// names end (literal_names_end, which needs no text for that) and the names after them.
struct CompiledPattern {
    std::string bytes;
    std::size_t literal_end = 0;           // the index after the "/" ending its literal names, or 0
    std::vector<std::string_view> names;  // the names after them, views of `bytes`
};

// The compiled patterns by their text object, each holding its text for the process (so that no
// other text takes its address); made afresh once it holds many (a watcher whose globs are set
// again and again). Guarded by the GIL; never freed.
struct CompiledPatterns {
    std::unordered_map<PyObject*, std::unique_ptr<CompiledPattern>> by_text;
};
constexpr std::size_t kCompiledPatterns = 512;

const CompiledPattern& compiled(PyObject* pattern) {
    static auto* table = new CompiledPatterns();
    auto found = table->by_text.find(pattern);
    if (found != table->by_text.end()) return *found->second;
    if (table->by_text.size() >= kCompiledPatterns) {
        for (auto& [text, made] : table->by_text) Py_DECREF(text);
        table->by_text.clear();
    }
    auto made = std::make_unique<CompiledPattern>();
    std::string spare;
    made->bytes = std::string(tk::fs_view(py::handle(pattern), spare));
    std::string_view bytes = made->bytes;
    made->literal_end = literal_names_end(bytes, bytes);
    globs::split_names(bytes.substr(made->literal_end), made->names);
    const CompiledPattern& kept = *made;
    table->by_text.emplace(Py_NewRef(pattern), std::move(made));
    return kept;
}

// True when the text matches at least one pattern of the list. Only the names of a pattern
// after its literal names (literal_names_end) are matched, against the text's names after the
// same place: the watched folders start every pattern, and most modules lie outside them. The
// text is split once for each such place; exact texts among the patterns are compiled once.
bool matches_any(std::string_view text, py::handle patterns) {
    // The thread's vectors for the text's names and a pattern's, found once here: a use of a
    // thread-local object finds it anew (a call into the loader, in a shared library), and the
    // splitting of each pattern would make dozens of such calls.
    struct Split {
        std::vector<std::string_view> names, pattern_names;
    };
    thread_local Split kept;
    std::vector<std::string_view>& names = kept.names;
    std::vector<std::string_view>& pattern_names = kept.pattern_names;
    std::size_t split_at = std::string_view::npos;
    auto split_text_at = [&](std::size_t at) {
        if (at == split_at) return;
        // A text that ends where the pattern's literal names do has no names left.
        if (at > text.size())
            names.clear();
        else
            globs::split_names(text.substr(at), names);
        split_at = at;
    };
    auto matches = [&](py::handle pattern) {
        if (PyUnicode_CheckExact(pattern.ptr())) {
            const CompiledPattern& c = compiled(pattern.ptr());
            std::size_t at = c.literal_end;
            if (at != 0) {
                std::string_view literal = std::string_view(c.bytes).substr(0, at - 1);
                if (text.size() < literal.size() || text.compare(0, literal.size(), literal) != 0) return false;
                if (text.size() > literal.size() && text[literal.size()] != '/') return false;
            }
            split_text_at(at);
            return globs::match_names(c.names, 0, names, 0);
        }
        std::string spare;
        std::string_view p = tk::fs_view(pattern, spare);
        std::size_t at = literal_names_end(text, p);
        if (at == std::string_view::npos) return false;
        split_text_at(at);
        return globs::match_split(p.substr(at), names, pattern_names);
    };
    // Nothing here runs Python code or lets another thread run: a list cannot change while it
    // is read by index.
    if (PyList_CheckExact(patterns.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.ptr()); ++i)
            if (matches(PyList_GET_ITEM(patterns.ptr(), i))) return true;
        return false;
    }
    for (py::handle pattern : patterns)
        if (matches(pattern)) return true;
    return false;
}

py::bool_ glob_match(py::str text, py::object patterns) {
    std::string spare;
    std::string_view t = tk::fs_view(text, spare);
    for (py::handle pattern : patterns) {
        std::string pattern_spare;
        if (globs::match(tk::fs_view(py::str(pattern), pattern_spare), t)) return py::bool_(true);
    }
    return py::bool_(false);
}

// ---------------------------------------------------------------------------------------------
// Set-up and the watched-path lists

// The texts of a path list of the environment settings, each a path made absolute and
// resolved. Empty entries (a doubled or trailing separator) name nothing: taken as paths they
// would be the working directory, and watching or ignoring the whole working directory is never
// what an empty entry means.
py::list parse_path_list(py::object self, py::object text) {
    py::list result;
    py::object pieces = py::str(text).attr(tk::name("split"))(tk::module("os").attr(tk::name("pathsep")));
    for (py::handle piece : pieces) {
        if (!tk::truthy(piece.attr(tk::name("strip"))())) continue;
        result.append(absolute_resolved(piece));
    }
    return result;
}

// The entries of a path list of the user configuration: texts or paths; empty texts name
// nothing (see parse_path_list).
py::list config_paths(py::handle entries) {
    py::list result;
    if (entries.is_none()) return result;
    for (py::handle entry : entries) {
        if (PyUnicode_Check(entry.ptr()) && !tk::truthy(entry.attr(tk::name("strip"))())) continue;
        result.append(absolute_resolved(entry));
    }
    return result;
}

// A path as the literal start of a glob: the pattern characters a folder name may hold
// ("proj[1]", "a*b") are put in classes of their own, so they match only themselves.
std::string literal_glob(py::handle path) {
    std::string spare;
    std::string_view text = tk::fs_view(py::str(path), spare);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '[' || c == '*' || c == '?') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// A glob's text from its file-system bytes (os.fsdecode): a watched path whose name is not
// UTF-8 keeps its bytes as surrogate escapes, as the paths of its files are named.
py::str glob_text(const std::string& glob) { return tk::fs_text(glob); }

// The literal path joined with a glob below it.
py::str glob_below(py::handle path, const std::string& glob) {
    std::string base = literal_glob(path);
    if (base.empty() || base.back() != '/') base += '/';
    return glob_text(base + glob);
}

void collect_files(py::object self) {
    py::list ignore_globs;
    // Distinct entries, in their first order.
    py::object distinct = py::dict(tk::builtin("dict").attr(tk::name("fromkeys"))(self.attr(tk::name("ignored_paths"))));
    for (py::handle entry : distinct) {
        bool directory = tk::truthy(entry.attr(tk::name("is_dir"))());
        ignore_globs.append(directory ? glob_below(entry, "**/*") : glob_text(literal_glob(entry)));
    }
    py::list watch_globs;
    py::list watched(self.attr(tk::name("watched_paths")));
    for (py::handle path : watched)
        for (const char* glob : kDefaultIgnoreGlobs) ignore_globs.append(glob_below(path, glob));
    py::list extensions(self.attr(tk::name("watched_extensions")));
    for (py::handle path : watched) {
        bool directory_like = tk::truthy(path.attr(tk::name("is_dir"))()) || !tk::truthy(path.attr(tk::name("exists"))());
        if (!directory_like) {
            watch_globs.append(glob_text(literal_glob(path)));
            continue;
        }
        for (py::handle extension : extensions)
            watch_globs.append(glob_below(path, "**/*." + py::str(extension).cast<std::string>()));
    }
    // New lists replace the old ones whole: readers on other threads see one or the other.
    self.attr(tk::name("ignore_globs")) = ignore_globs;
    self.attr(tk::name("watch_globs")) = watch_globs;
}

void find_interpreter_folders_once();

void post_init(py::object self) {
    // Before any path finder's loader asks whether its file is watched (under the import
    // system's global lock, where the import of `site` that finding them may make could wait
    // for good).
    find_interpreter_folders_once();
    py::object core = self.attr(tk::name("core"));
    self.attr(tk::name("module_registry")) = core.attr(tk::name("module_registry"));
    py::object config = py::getattr(core, "config", py::none());

    py::list watched, ignored;
    py::list extensions(self.attr(tk::name("watched_extensions")));
    if (!config.is_none()) {
        watched = config_paths(config.attr(tk::name("watched_paths")));
        ignored = config_paths(config.attr(tk::name("ignored_paths")));
        py::object more = config.attr(tk::name("watched_extensions"));
        if (!more.is_none())
            for (py::handle extension : more) extensions.append(extension);
    }
    py::object settings = env();
    if (tk::truthy(settings.attr(tk::name("watch_cwd")))) watched.insert(0, make_path(py::str(".")).attr(tk::name("absolute"))());
    for (py::handle path : parse_path_list(self, settings.attr(tk::name("tessalypath")))) watched.append(path);
    self.attr(tk::name("extra_files")) = py::set(parse_path_list(self, settings.attr(tk::name("extra_watched_files"))));
    for (py::handle path : parse_path_list(self, settings.attr(tk::name("tessalyignore")))) ignored.append(path);
    watched.attr(tk::name("sort"))();
    self.attr(tk::name("watched_paths")) = watched;
    self.attr(tk::name("ignored_paths")) = ignored;
    self.attr(tk::name("watched_extensions")) = extensions;
    collect_files(self);
}

// The three lists only grow; each growth rebuilds both glob lists.
void grow(py::object self, const char* field, py::object entry) {
    py::list(self.attr(field)).append(entry);
    collect_files(self);
}

void add_watched_path(py::object self, py::object path) { grow(self, "watched_paths", absolute_resolved(path)); }

void add_watched_extension(py::object self, py::object extension) { grow(self, "watched_extensions", extension); }

void add_ignored_path(py::object self, py::object path) { grow(self, "ignored_paths", absolute_resolved(path)); }

void print_watched_files(py::object self, py::object module_count) {
    if (!tk::truthy(env().attr(tk::name("print_logo")))) return;
    py::list globs = tk::builtin("sorted")(py::set(self.attr(tk::name("watch_globs"))));
    py::object text = vexil::constants::messages().attr(tk::name("loaded_modules"))(globs, module_count);
    vexil::terminal::print_user(text);
}

// ---------------------------------------------------------------------------------------------
// The watch test

// Whether the Core's debugger is enabled. A run without one holds a Stub, whose attributes it
// was not given are false Stubs made by its __getattr__: it is read without making one (this
// test runs for every module the loader takes). The stub-debugger switch gives a Stub its own
// "enabled".
bool debugger_enabled(py::handle debugger) {
    if (!tk::is_instance(debugger, vexil::stub::stub_class())) return tk::truthy(debugger.attr(tk::name("enabled")));
    // Asked to suppress it, the generic lookup makes no AttributeError for a missing name.
    PyObject* own = _PyObject_GenericGetAttrWithDict(debugger.ptr(), tk::name("enabled").ptr(), nullptr, 1);
    if (!own) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return tk::truthy(py::reinterpret_steal<py::object>(own));
}

// Forced files, by their resolved path: the extra watched files, and while a debugger is present
// (and the setting asks for it) the files that hold its breakpoints. The path object is made
// only when a set of extra files is there to look it up in.
bool forced_resolved_text(py::object self, py::object resolved_text) {
    py::object extra = self.attr(tk::name("extra_files"));
    if (!PySet_Check(extra.ptr()) || PySet_GET_SIZE(extra.ptr()) != 0) {
        if (py::set(extra).contains(make_path(resolved_text))) return true;
    }
    py::object debugger = py::getattr(self.attr(tk::name("core")), tk::name("debugger"), py::none());
    if (debugger.is_none() || !debugger_enabled(debugger)) return false;
    if (!tk::truthy(env().attr(tk::name("watch_files_with_breakpoints")))) return false;
    py::object text = resolved_text;
    if (vexil::platform_info::is_windows()) text = text.attr(tk::name("lower"))();
    py::object table = vexil::pydevd::breakpoint_table(debugger.attr(tk::name("debugger")));
    return tk::truthy(table.attr(tk::name("__contains__"))(text));
}

bool forced_resolved(py::object self, py::object resolved) { return forced_resolved_text(self, py::str(resolved)); }

bool is_forced_file(py::object self, py::object path) { return forced_resolved(self, absolute_resolved(path)); }

// The interpreter's own files are never watched, whatever the working folder and the
// configured paths (a program run from "/" or "/usr" watches them too): the standard library
// and every site-packages folder (the installation's, a virtual environment's, the user's). The
// folders, each absolute and resolved and ending with "/", are found when the first watcher is
// made (at the latest at the first test) and kept for the process (the installation does not
// move while it runs). Finding them may import `site` (not loaded under -S), which comes back
// here on the finding thread: every file that thread tests meanwhile is the interpreter's own.
// Another thread that tests a path meanwhile (the finding lets the interpreter lock go) finds
// the folders itself instead of taking its file for the interpreter's: the first list made is
// kept, the others are dropped.
// The user's own site folder (under the home folder) is one of them for the files it holds, but
// not for the folders that hold it: a program run from the home folder is watched there.
struct InterpreterFolders {
    std::vector<std::string> all;     // every folder, as texts ending in '/'
    std::vector<std::string> system;  // those that are not the user's site folder
};
const InterpreterFolders* g_interpreter_folders = nullptr;
thread_local bool g_finding_folders = false;

void find_interpreter_folders() {
    g_finding_folders = true;
    auto found = std::make_unique<InterpreterFolders>();
    auto add = [&](py::handle folder, bool system) {
        for (py::handle form : {g.abspath(folder), g.realpath(folder)}) {
            std::string text = tk::fs_string(py::str(form));
            if (text.empty() || text == "/") continue;
            text += '/';
            if (std::find(found->all.begin(), found->all.end(), text) == found->all.end()) found->all.push_back(text);
            if (system && std::find(found->system.begin(), found->system.end(), text) == found->system.end())
                found->system.push_back(text);
        }
    };
    try {
        add(tk::module("os.path").attr(tk::name("dirname"))(tk::module("os").attr(tk::name("__file__"))), true);
        py::module_ site = tk::module("site");
        for (py::handle folder : site.attr(tk::name("getsitepackages"))()) add(folder, true);
        add(site.attr(tk::name("getusersitepackages"))(), false);
    } catch (...) {
        g_finding_folders = false;
        throw;
    }
    // Checked and set with the interpreter lock held, with no Python call between.
    if (!g_interpreter_folders) g_interpreter_folders = found.release();  // kept for the process
    g_finding_folders = false;
}

void find_interpreter_folders_once() {
    if (!g_interpreter_folders && !g_finding_folders) find_interpreter_folders();
}

// Whether a path, as either of its texts, lies in one of the interpreter's own folders.
bool in_interpreter_folders(std::string_view absolute, std::string_view resolved) {
    if (g_finding_folders) return true;
    if (!g_interpreter_folders) find_interpreter_folders();
    for (const std::string& folder : g_interpreter_folders->all)
        if (absolute.starts_with(folder) || resolved.starts_with(folder)) return true;
    return false;
}

// Whether a folder (absolute and resolved) lies in one of the interpreter's folders or holds one
// of the installation's ("/", "/usr"): a recursive watch of it would watch the interpreter's files.
bool holds_interpreter_files(py::object self, py::object folder) {
    std::string text = tk::fs_string(py::str(absolute_resolved(folder)));
    if (text != "/") text += '/';
    if (in_interpreter_folders(text, text)) return true;
    if (!g_interpreter_folders) return false;
    for (const std::string& held : g_interpreter_folders->system)
        if (held.starts_with(text)) return true;
    return false;
}

// Whether a folder lies in one of the interpreter's folders: the finders of such a folder give
// its modules the interpreter's own loader (none of them is ever watched).
bool lies_in_interpreter_folders(py::object self, py::object folder) {
    py::object absolute_text = g.abspath(g.fspath(folder));
    std::string absolute = tk::fs_string(absolute_text);
    std::string resolved = tk::fs_string(py::str(g.realpath(absolute_text)));
    return in_interpreter_folders(absolute + "/", resolved + "/");
}

// The glob rule alone. The working directory enters the watched paths unresolved, so a path is
// tested in both its absolute and its resolved form when the two differ (a symbolic link on the
// way to the project): ignoring wins over watching in either.
bool globs_accept(py::object self, std::string_view absolute, std::string_view resolved) {
    py::object ignore = self.attr(tk::name("ignore_globs"));
    py::object watch = self.attr(tk::name("watch_globs"));
    bool same = absolute == resolved;
    if (matches_any(resolved, ignore) || (!same && matches_any(absolute, ignore))) return false;
    return matches_any(resolved, watch) || (!same && matches_any(absolute, watch));
}

// The text os.path.abspath gives for the path. A text that is absolute and already normal (no
// empty, "." or ".." part, no trailing slash, not two leading slashes) is its own result, as
// normpath would leave it.
py::object absolute_text(py::handle path) {
    py::object text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!text) throw py::error_already_set();
    if (!PyUnicode_Check(text.ptr())) return g.abspath(text);
    std::string spare;
    std::string_view t = tk::fs_view(text, spare);
    bool normal = t.size() > 1 && t[0] == '/' && t[1] != '/' && t.back() != '/';
    for (std::size_t i = 0; normal && i < t.size(); ++i) {
        if (t[i] != '/') continue;
        std::string_view part = t.substr(i + 1, t.find('/', i + 1) - (i + 1));
        if (part.empty() || part == "." || part == "..") normal = false;
    }
    return normal ? text : g.abspath(text);
}

// The resolved folders of the files tested last (the modules of a package share theirs). A
// folder whose text was its own resolved text (no link on the way) is taken as resolved for the
// run without a look at the disk: the import road tests every module's path, and plain python
// looks at a module's folder only once per import. A folder reached through a link keeps the
// identity of the folder its resolved text named, and is resolved anew unless both its text and
// its resolved text still lead to that folder (a link on the way changed, the folder was
// replaced or moved). A real folder on the way replaced by a link while the program runs is not
// seen: its files keep their unresolved path.
// Guarded by the GIL; never freed (threads may test paths until the process ends).
struct ResolvedFolder {
    std::string folder;    // as tested, absolute and normal
    std::string resolved;  // realpath of it
    dev_t device = 0;      // the identity of the folder, kept where `resolved` differs from `folder`
    ino_t inode = 0;
};
constexpr std::size_t kResolvedFolders = 8;

struct ResolvedFolders {
    ResolvedFolder slots[kResolvedFolders];
    std::size_t next = 0;
};

ResolvedFolders& resolved_folders() {
    static ResolvedFolders* folders = new ResolvedFolders();
    return *folders;
}

// The system's realpath of `path`, or false when it cannot resolve it.
bool system_realpath(const char* path, std::string& out) {
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved)) return false;
    out = resolved;
    return true;
}

// Whether `text` leads to the folder `identity` was read from (the same device and inode).
bool names_folder(const std::string& text, const struct stat& identity) {
    struct stat seen {};
    return ::stat(text.c_str(), &seen) == 0 && seen.st_dev == identity.st_dev && seen.st_ino == identity.st_ino;
}

// Whether a kept folder still resolves as it did: one without a link on the way does for the
// run; one reached through a link while its text and its resolved text both lead to the folder
// seen when it was resolved.
bool still_resolves(const ResolvedFolder& slot) {
    if (slot.resolved == slot.folder) return true;
    struct stat here {};
    return ::stat(slot.folder.c_str(), &here) == 0 && slot.device == here.st_dev && slot.inode == here.st_ino &&
           names_folder(slot.resolved, here);
}

// The folder resolved anew, kept in the next slot; null when the system cannot resolve it.
const ResolvedFolder* resolve_folder(const std::string& folder) {
    ResolvedFolder made;
    struct stat here {};
    if (::stat(folder.c_str(), &here) != 0 || !system_realpath(folder.c_str(), made.resolved) ||
        !names_folder(made.resolved, here))
        return nullptr;
    made.folder = folder;
    made.device = here.st_dev;
    made.inode = here.st_ino;
    ResolvedFolders& kept = resolved_folders();
    ResolvedFolder& slot = kept.slots[kept.next++ % kResolvedFolders];
    slot = std::move(made);
    return &slot;
}

// The realpath of an absolute, normal path whose last part is no link: its folder resolved (from
// the folders kept, above) and the last part added. A last part that does not exist (an
// editor's temporary file, renamed over the source by the time its event comes) is no link
// either: os.path.realpath keeps it as it is after the folder's resolved text, and so does this,
// without the call of it, which asks the system for every part of the path in turn and lets the
// interpreter lock go for each. A path this cannot answer (a link as last part, a folder that
// does not resolve) is resolved whole by the system; false when the system cannot either.
bool resolved_by_folder(const std::string& path, std::string& out) {
    std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 >= path.size()) return system_realpath(path.c_str(), out);
    struct stat leaf {};
    if (::lstat(path.c_str(), &leaf) != 0 ? errno != ENOENT : S_ISLNK(leaf.st_mode))
        return system_realpath(path.c_str(), out);
    std::string folder = cut == 0 ? std::string("/") : path.substr(0, cut);
    const ResolvedFolder* found = nullptr;
    for (ResolvedFolder& slot : resolved_folders().slots) {
        if (slot.folder != folder) continue;
        if (still_resolves(slot)) found = &slot;
        else slot.folder.clear();  // resolved anew below
        break;
    }
    if (!found) found = resolve_folder(folder);
    if (!found) return system_realpath(path.c_str(), out);
    out = found->resolved;
    if (out.size() > 1) out.push_back('/');
    out.append(path, cut + 1, std::string::npos);
    return true;
}

// The text os.path.realpath gives for an absolute text. For a path whose every part exists the
// system's realpath resolves it the same way (links followed, ".." taken after them); anything
// it cannot resolve (a missing part, a loop, no permission) goes to os.path.realpath, which has
// its own answer for those. The modules of one folder resolve the folder once: the system's
// realpath reads every part of the path anew, one system call each.
py::object resolved_text(py::object absolute) {
    if (PyUnicode_Check(absolute.ptr())) {
        std::string path = tk::fs_string(absolute);
        std::string resolved;
        if (path.find('\0') == std::string::npos && resolved_by_folder(path, resolved)) return tk::fs_text(resolved);
    }
    return g.realpath(absolute);
}

// On the road of every module the fast loader is about to take.
bool is_watched(py::object self, py::object path, bool check_forced) {
    py::object absolute = absolute_text(path);
    py::object resolved = resolved_text(absolute);
    std::string absolute_spare, resolved_spare;
    std::string_view absolute_bytes = tk::fs_view(absolute, absolute_spare);
    std::string_view resolved_bytes = tk::fs_view(resolved, resolved_spare);
    if (in_interpreter_folders(absolute_bytes, resolved_bytes)) return false;
    if (check_forced && forced_resolved_text(self, resolved)) return true;
    py::object fast_debug = py::getattr(self.attr(tk::name("core")), tk::name("fast_debug"), py::none());
    if (!fast_debug.is_none() && tk::truthy(fast_debug.attr(tk::name("enabled"))))
        return tk::truthy(fast_debug.attr(tk::name("is_fast_file"))(make_path(resolved)));
    return globs_accept(self, absolute_bytes, resolved_bytes);
}

bool is_forced_only(py::object self, py::object path) {
    return is_forced_file(self, path) && !is_watched(self, path, false);
}

// ---------------------------------------------------------------------------------------------
// Change handling

// The loaded module made from the file, or none.
py::object loaded_record(py::object self, py::object path) {
    py::object registry = self.attr(tk::name("module_registry"));
    if (registry.is_none()) return py::none();
    return registry.attr(tk::name("modules")).attr(tk::name("get"))(path);
}

// The path a loaded module of the file was registered under, or none: the file's own path, or
// the path of a module whose file is a symbolic link that leads to it (an edit of the link's
// target reaches the watcher under the target's path).
py::object loaded_path(py::object self, py::object path) {
    if (!loaded_record(self, path).is_none()) return path;
    py::object registry = self.attr(tk::name("module_registry"));
    if (registry.is_none()) return py::none();
    py::object real = resolved_text(absolute_text(path));
    for (py::handle known : py::list(registry.attr(tk::name("modules")))) {
        py::object known_text = absolute_text(known);
        py::object known_real = resolved_text(known_text);
        if (known_real.equal(real)) return py::reinterpret_borrow<py::object>(known);
    }
    return py::none();
}

void log_info(const std::string& before, py::object path, const char* after) {
    g.logger.attr(tk::name("info"))(py::str(before) + py::str(sanitized(path)) + py::str(after));
}

// Runs `read`, which reads the saved file; false when the file could not be read (its
// permissions, say): the user is told which file and why, and the save is passed over. The file
// stays watched: a later event for it (its permissions mended) reads it again.
template <class F>
bool read_saved(py::object path, F&& read) {
    try {
        read();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object reason = py::getattr(e.value(), "strerror", py::none());
        if (reason.is_none()) reason = py::str(e.value());
        g.logger.attr(tk::name("message"))(vexil::constants::messages().attr("save_unreadable")(path, reason),
                                          py::arg("error") = true);
        return false;
    }
}

// The file's text, read once its writer is done: none when the file changed while it was read,
// or the producer knows of a write under way or of a change since it handed the path on (a later
// decision then hands the complete text on). `changed` is the path the change came under.
py::object complete_text(py::object self, py::object module_path, py::object changed) {
    py::object before = vexil::core::file_signature(py::str(module_path));
    if (before.is_none()) return py::none();  // gone: its deletion is decided apart
    py::object text = vexil::path_map::text_of(module_path);
    py::object after = vexil::core::file_signature(py::str(module_path));
    if (!before.equal(after)) return py::none();
    if (tk::truthy(self.attr(tk::name("being_written"))(changed, after))) return py::none();
    return text;
}

// Whether the file is among the ones that the reloader runs again at its next reload.
bool waits_to_reload(py::object self, py::object module_path) {
    py::object patcher = py::getattr(self.attr(tk::name("core")), "patcher", py::none());
    py::object pending_paths = py::getattr(patcher, "pending_paths", py::none());
    if (!PyList_Check(pending_paths.ptr()) || PyList_GET_SIZE(pending_paths.ptr()) == 0) return false;
    py::object as_path = tk::module("pathlib").attr("Path");
    py::object own = as_path(module_path).attr("absolute")();
    for (py::handle pending : py::list(pending_paths))
        if (as_path(pending).attr("absolute")().equal(own)) return true;
    return false;
}

// A change of a loaded module's file: the module is reloaded (when its file's text is not the one
// it runs) from one complete text, which every read of the file during the reload gives.
void handle_loaded_modified(py::object self, py::object module_path, py::object changed) {
    py::object text;
    if (!read_saved(module_path, [&] { text = complete_text(self, module_path, changed); })) return;
    if (text.is_none()) {
        log_info("File ", module_path, " is being written, waiting for its complete text.");
        return;
    }
    bool held = vexil::path_map::hold(module_path, text);
    auto release = [&] {
        if (held) vexil::path_map::release(module_path, text);
    };
    try {
        py::object record = loaded_record(self, module_path);
        bool stale = false;
        if (!read_saved(module_path, [&] { stale = tk::truthy(record.attr(tk::name("is_stale"))); })) {
            release();
            return;
        }
        // A file that waits since its reload failed is reloaded at its save even when it holds
        // the text that runs (the mistake undone): the files that wait with it go through then.
        if (stale || waits_to_reload(self, module_path)) {
            log_info("Handling python file modify event for ", module_path, ".");
            py::object group = py::getattr(self, "reload_group", py::none());
            if (!group.is_none()) {
                // Reloaded with the other files of its change; its text stays held until then.
                py::list(group).append(py::make_tuple(module_path, text, py::bool_(held)));
                return;
            }
            self.attr(tk::name("callbacks")).attr(tk::name("python_modified"))(module_path);
        } else {
            log_info("Symbol for ", module_path, " not stale, ignoring.");
        }
    } catch (...) {
        release();
        throw;
    }
    release();
}

void handle_modified(py::object self, py::object path) {
    py::object callbacks = self.attr(tk::name("callbacks"));
    py::object module_path = loaded_path(self, path);
    if (!module_path.is_none()) {
        handle_loaded_modified(self, module_path, path);
        return;
    }
    if (tk::truthy(self.attr("inside_moved_folder")(path))) {
        // The moved copy of a loaded module's file: the module stays loaded from its old path.
        log_info("File ", path, " lies in a folder moved away from the program's modules, not reloaded.");
        return;
    }
    py::object text;
    if (!read_saved(path, [&] { text = vexil::path_map::text_of(path); })) return;
    bool python = py::str(path.attr(tk::name("suffix"))).equal(py::str(".py"));
    self.attr(tk::name("unloaded_sources"))[path] = text;
    if (python) {
        log_info("Handling not loaded modify event for ", path, ".");
        callbacks.attr(tk::name("not_loaded_modified"))(path);
    } else {
        log_info("Handling other source modify event for ", path, ".");
        callbacks.attr(tk::name("other_modified"))(path);
    }
}

void handle_deleted(py::object self, py::object path) {
    py::object module_path = loaded_path(self, path);
    if (module_path.is_none()) return;
    log_info("Handling delete event for ", module_path, ".");
    self.attr(tk::name("callbacks")).attr(tk::name("deleted"))(module_path);
}

// ---------------------------------------------------------------------------------------------
// The handlers' queue
//
// The handlers run one at a time, under the watcher's lock, on one "event-handler" thread at a
// time, in the order they were handed in, except that the modifications of loaded modules that
// wait in the queue together are reloaded in their import order (watcher_order.cpp), as one
// reload (reload_group). A producer
// that decides several paths at once hands them in between begin_batch and end_batch: none of
// them runs before all are in the queue. The queue's state lives on the watcher (made at first
// use): `handler_queue`, a list of (handler, path of a modification or none); `handler_thread`,
// the thread that runs them, none when none does; `batch_depth`. All three are read and changed
// only under the interpreter lock, with no call that could let it go in between.

py::list handler_queue(py::object self) {
    py::object queue = py::getattr(self, "handler_queue", py::none());
    if (queue.is_none()) {
        queue = py::list();
        self.attr("handler_queue") = queue;
        self.attr("handler_thread") = py::none();
        self.attr("batch_depth") = py::int_(0);
    }
    return py::reinterpret_borrow<py::list>(queue);
}

// The modified loaded files of one take of the queue are reloaded as one (the Core's group
// callback): while `reload_group` is a list, each of their handlers, once it decided that its
// file is to be reloaded, adds (path, text, whether the text is held) to it instead. Then one call
// reloads them, in the order the handlers ran, and their texts are let go. Run under the lock.
void reload_group(py::object self) {
    py::list group = self.attr("reload_group");
    self.attr("reload_group") = py::none();
    if (group.empty()) return;
    try {
        tk::within(vexil::errors::reloader_guard(), [&]() -> py::object {
            py::object callbacks = self.attr(tk::name("callbacks"));
            if (group.size() == 1) {
                tk::call_parking(callbacks.attr(tk::name("python_modified")), group[0].attr("__getitem__")(0));
                return py::none();
            }
            py::list paths;
            for (py::handle item : group) paths.append(item.attr("__getitem__")(0));
            tk::call_parking(callbacks.attr("python_group_modified"), paths);
            return py::none();
        });
    } catch (...) {
        for (py::handle item : group)
            if (tk::truthy(item.attr("__getitem__")(2)))
                vexil::path_map::release(item.attr("__getitem__")(0), item.attr("__getitem__")(1));
        throw;
    }
    for (py::handle item : group)
        if (tk::truthy(item.attr("__getitem__")(2)))
            vexil::path_map::release(item.attr("__getitem__")(0), item.attr("__getitem__")(1));
}

// The handlers taken from the queue, in the order they run: the reloads of loaded modules among
// them in their import order, in the places the reloads had; the changes of files that no loaded
// module was made from last (a reload among them may import such a file, which is then loaded
// and runs its text: nothing to tell the user of). The other handlers keep their places.
std::vector<py::object> ordered_handlers(py::object self, py::list taken, std::size_t& reloads, std::size_t& first_unloaded) {
    std::vector<py::object> handlers, unloaded;
    std::vector<std::size_t> slots;
    std::vector<core_watcher::ChangedModule> changed;
    for (py::handle entry : taken) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
        py::object handler = item[0];
        bool later = false;
        if (!item[1].is_none() && taken.size() > 1)
            tk::within(vexil::errors::defensive_guard(), [&]() -> py::object {
                py::object module_path = loaded_path(self, item[1]);
                if (module_path.is_none()) {
                    later = true;
                    return py::none();
                }
                changed.push_back({module_path, loaded_record(self, module_path).attr(tk::name("fullname"))});
                slots.push_back(handlers.size());
                return py::none();
            });
        (later ? unloaded : handlers).push_back(handler);
    }
    if (changed.size() >= 2) {
        std::vector<std::size_t> order;
        tk::within(vexil::errors::defensive_guard(), [&]() -> py::object {
            order = core_watcher::import_order(changed);
            return py::none();
        });
        if (order.size() == slots.size()) {
            std::vector<py::object> reloads;
            for (std::size_t slot : slots) reloads.push_back(handlers[slot]);
            for (std::size_t k = 0; k < slots.size(); ++k) handlers[slots[k]] = reloads[order[k]];
        }
    }
    reloads = slots.size();
    first_unloaded = handlers.size();
    handlers.insert(handlers.end(), unloaded.begin(), unloaded.end());
    return handlers;
}

// The body of the "event-handler" thread: runs what the queue holds until it is empty. What a
// handler raises is logged by its guard and the next one runs.
void drain_handlers(py::object self) {
    // From the saved path's event to its applied reload, the program's threads hand the lock back
    // promptly.
    vexil::threads::PromptHandOver prompt;
    py::object lock = self.attr(tk::name("lock"));
    py::object group_callback = py::getattr(self.attr(tk::name("callbacks")), "python_group_modified", py::none());
    try {
        for (;;) {
            py::list queue = handler_queue(self);
            // A producer still handing in a batch: its end starts a new drain with all of it.
            if (queue.empty() || self.attr("batch_depth").cast<int>() > 0) {
                self.attr("handler_thread") = py::none();
                return;
            }
            py::list taken = queue.attr("copy")();
            queue.attr("clear")();
            std::size_t reloads = 0, first_unloaded = 0;
            std::vector<py::object> handlers = ordered_handlers(self, taken, reloads, first_unloaded);
            bool grouping = reloads >= 2 && !group_callback.is_none();
            for (std::size_t k = 0; k <= handlers.size(); ++k) {
                tk::within(lock, [&]() -> py::object {
                    // The files that no loaded module came from are handled once the group is in.
                    if (grouping && k == first_unloaded) reload_group(self);
                    if (k == handlers.size()) return py::none();
                    if (grouping && k == 0) self.attr("reload_group") = py::list();
                    return tk::within(vexil::errors::reloader_guard(), [&]() -> py::object {
                        tk::call_parking(handlers[k]);
                        return py::none();
                    });
                });
            }
        }
    } catch (py::error_already_set&) {
        // The next handler handed in starts a new thread.
        self.attr("handler_thread") = py::none();
        self.attr("reload_group") = py::none();
        throw;
    }
}

void start_draining(py::object self) {
    py::list queue = handler_queue(self);
    if (queue.empty() || !self.attr("handler_thread").is_none() || self.attr("batch_depth").cast<int>() > 0) return;
    py::cpp_function runner([self]() { drain_handlers(self); }, py::name("event_handler"));
    py::object thread =
        vexil::threads::managed_thread()(py::arg("target") = runner, py::arg("name") = "event-handler");
    self.attr("handler_thread") = thread;
    try {
        thread.attr(tk::name("start"))();
    } catch (py::error_already_set&) {
        self.attr("handler_thread") = py::none();
        throw;
    }
}

void queue_handler(py::object self, py::object handler, py::object modified_path) {
    handler_queue(self).append(py::make_tuple(handler, modified_path));
    start_draining(self);
}

// Runs the handler after those handed in before it, on the "event-handler" thread, under the
// watcher's lock: the Core's reactions of one watcher never overlap.
void run_handler(py::object self, py::object handler) { queue_handler(self, handler, py::none()); }

void begin_batch(py::object self) {
    handler_queue(self);
    self.attr("batch_depth") = py::int_(self.attr("batch_depth").cast<int>() + 1);
}

void end_batch(py::object self) {
    handler_queue(self);
    self.attr("batch_depth") = py::int_(std::max(0, self.attr("batch_depth").cast<int>() - 1));
    start_draining(self);
}

void on_modified(py::object self, py::object path) {
    py::object target = make_path(path);
    queue_handler(self, py::cpp_function([self, target]() { handle_modified(self, target); }, py::name("modified")),
                  target);
}

// A file that came with its folder's move, unchanged: it matters only when a module is loaded
// from its path (the folder moved back), whose text may have changed while it was away.
void on_arrived(py::object self, py::object path) {
    py::object target = make_path(path);
    queue_handler(self, py::cpp_function([self, target]() {
        if (loaded_path(self, target).is_none()) return;
        handle_modified(self, target);
    }, py::name("arrived")), target);
}

void on_deleted(py::object self, py::object path) {
    py::object target = make_path(path);
    run_handler(self, py::cpp_function([self, target]() { handle_deleted(self, target); }, py::name("deleted")));
}

// ---------------------------------------------------------------------------------------------
// Files sent by the IDE

// True when the path is one of the watched paths or lies below one. A watched path counts in
// the form it was given (the working directory enters unresolved) and resolved.
bool inside_watched_paths(py::object self, py::object path) {
    py::object parents = py::set(path.attr("parents"));
    for (py::handle watched : py::list(self.attr("watched_paths"))) {
        for (py::object target : {py::reinterpret_borrow<py::object>(watched), absolute_resolved(watched)}) {
            if (target.equal(path) || tk::truthy(parents.attr("__contains__")(target))) return true;
        }
    }
    return false;
}

// Why the IDE's text for `file` is not taken, or the empty text when it is. The text is taken
// only for a file that the watch test accepts and a module was loaded from, named by a path
// without ".." parts that lies inside the watched paths both as given and with its links
// followed: the port is open to any local process, and the text is run.
std::string sent_file_refusal(py::object self, py::object given, py::object absolute, py::handle content) {
    // The system's path calls refuse a null character, and no text of a file holds an unpaired
    // surrogate: neither is the watcher's to meet later, where it would fail as its own fault.
    if (py::str(given).attr("__contains__")(py::str("\0", 1)).cast<bool>()) return "the path holds a null character";
    // A surrogate that the file system's encoding cannot carry names no file either.
    try {
        tk::module("os").attr("fsencode")(given);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        return "the path cannot be written in the file system's encoding";
    }
    if (PyUnicode_Check(content.ptr())) {
        py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(content.ptr()));
        if (!encoded) {
            PyErr_Clear();
            return "the text is no valid Unicode";
        }
    }
    if (make_path(given).attr("parts").contains(py::str(".."))) return "the path is not normalised";
    if (!inside_watched_paths(self, absolute)) return "the file is outside the watched paths";
    if (!is_watched(self, absolute, true)) return "the file is not watched";
    if (!inside_watched_paths(self, absolute_resolved(absolute))) return "the path leads out of the watched folders";
    if (loaded_record(self, absolute).is_none()) return "the file is not loaded";
    return "";
}

// The IDE's reload of a file with the text it sent. A refusal is logged with the sanitized path
// and the reason, never the text. Otherwise the text is stored for the file, which is then
// handled as modified. Returns whether the text was taken.
bool reload_sent_file(py::object self, py::object file, py::object content) {
    py::object given = g.fspath(file);
    py::object absolute = make_path(g.abspath(given));
    std::string refusal = sent_file_refusal(self, given, absolute, content);
    if (!refusal.empty()) {
        py::dict shown;
        shown["file"] = sanitized(given);
        shown["reason"] = refusal;
        g.logger.attr("error")("Refused to reload a file for the IDE", shown);
        return false;
    }
    vexil::path_map::path_map().attr(tk::name("set"))(absolute, content);
    on_modified(self, absolute);
    return true;
}

// ---------------------------------------------------------------------------------------------

py::dict event_log_data(py::object event) {
    py::dict data;
    data["event_type"] = event.attr(tk::name("event_type"));
    data["src_path"] = sanitized(event.attr(tk::name("src_path")));
    return data;
}

// The change states, one enumeration for the module and the watcher class both, made when first
// read: no step of the watcher compares against it.
py::object change_state_enum() {
    return py::reinterpret_borrow<py::object>(tk::made_once([] {
        return py::object(tk::make_enum(tk::module("tessaly.vexil.core.watcher"), "ChangeState",
                                        {{"Changed", py::str("Changed")},
                                         {"EMPTY", py::str("EMPTY")},
                                         {"NotChanged", py::str("NotChanged")}},
                                        py::none(), py::none(), false, "FileWatcher.ChangeState"));
    }));
}

}  // namespace

TESSALY_MODULE(core_watcher) {
    g.logger = tk::keep(m.attr(tk::name("logger")));
    g.path_cls = tk::keep(tk::module("pathlib").attr(tk::name("Path")));
    g.abspath = tk::keep(tk::module("os.path").attr(tk::name("abspath")));
    g.realpath = tk::keep(tk::module("os.path").attr(tk::name("realpath")));
    g.fspath = tk::keep(tk::module("os").attr(tk::name("fspath")));

    m.def("glob_match", &glob_match, py::arg("text"), py::arg("patterns"),
          "True when the text matches at least one of the patterns.");
    m.def("event_log_data", &event_log_data, py::arg("event"));
    py::list defaults;
    for (const char* glob : kDefaultIgnoreGlobs) defaults.append(glob);
    m.attr(tk::name("DEFAULT_IGNORE_GLOBS")) = py::tuple(defaults);

    tk::RecordBuilder callbacks(m, "WatcherCallbacks");
    callbacks.qualname("FileWatcher.WatcherCallbacks");
    for (const char* name : {"python_modified", "other_modified", "not_loaded_modified", "deleted"})
        callbacks.field(tk::Field::required(name));
    // The modified Python files of one change, reloaded as one (takes the list of their paths);
    // without it each goes to python_modified.
    callbacks.field(tk::Field::with_default("python_group_modified", py::none()));
    py::object callbacks_cls = callbacks.finish(false);

    py::cpp_function change_state(&change_state_enum, py::name("ChangeState"));

    py::object list_of = tk::builtin("list");
    py::cpp_function default_extensions([]() {
        py::list extensions;
        extensions.append("py");
        return extensions;
    });
    py::cpp_function text_map([]() { return tk::module("collections").attr(tk::name("defaultdict"))(tk::builtin("str")); });

    tk::RecordBuilder watcher(m, "FileWatcher", py::make_tuple(tk::module("abc").attr(tk::name("ABC"))));
    watcher.doc("The engine's file watcher: watched paths and filters, and the handling of a change.");
    watcher.field(tk::Field::required("core"))
        .field(tk::Field::required("callbacks"))
        .field(tk::Field::with_default("module_registry", py::none()).no_init())
        .field(tk::Field::with_factory("watched_paths", list_of).no_init())
        .field(tk::Field::with_factory("watched_extensions", default_extensions).no_init())
        .field(tk::Field::with_factory("ignored_paths", list_of).no_init())
        .field(tk::Field::with_factory("watch_globs", list_of).no_init())
        .field(tk::Field::with_factory("ignore_globs", list_of).no_init())
        .field(tk::Field::with_factory("extra_files", tk::builtin("set")).no_init())
        .field(tk::Field::with_factory("lock", tk::module("threading").attr(tk::name("Lock"))).no_init())
        .field(tk::Field::with_factory("unloaded_sources", text_map).no_init());
    watcher.attr("WatcherCallbacks", callbacks_cls).lazy_attr("ChangeState", change_state);
    watcher.post_init(&post_init);
    watcher.def("parse_path_list", &parse_path_list, py::arg("text"));
    watcher.def("collect_files", &collect_files);
    watcher.def("add_watched_path", &add_watched_path, py::arg("path"));
    watcher.def("add_watched_extension", &add_watched_extension, py::arg("extension"));
    watcher.def("add_ignored_path", &add_ignored_path, py::arg("path"));
    watcher.def("on_deleted", &on_deleted, py::arg("path"));
    watcher.def("on_modified", &on_modified, py::arg("path"));
    watcher.def("on_arrived", &on_arrived, py::arg("path"));
    // A producer that knows of folders moved away from the program's modules says so.
    watcher.def("inside_moved_folder", [](py::object, py::object) { return false; }, py::arg("path"));
    watcher.def("run_handler", &run_handler, py::arg("handler"));
    watcher.def("begin_batch", &begin_batch);
    watcher.def("end_batch", &end_batch);
    // A producer that knows of writes under way says so (the watchdog producer's queue).
    watcher.def("being_written", [](py::object, py::object, py::object) { return false; }, py::arg("path"),
                py::arg("signature"));
    watcher.def("start", [](py::object) {});
    watcher.def("stop", [](py::object) {});
    watcher.def("print_watched_files", &print_watched_files, py::arg("module_count"));
    watcher.def("is_forced_file", &is_forced_file, py::arg("path"));
    watcher.def("is_forced_only", &is_forced_only, py::arg("path"));
    watcher.def("holds_interpreter_files", &holds_interpreter_files, py::arg("folder"));
    watcher.def("lies_in_interpreter_folders", &lies_in_interpreter_folders, py::arg("folder"));
    watcher.def("is_watched", &is_watched, py::arg("path"), py::arg("check_forced") = true);
    watcher.def("reload_sent_file", &reload_sent_file, py::arg("file"), py::arg("content"));
    watcher.finish();
    m.attr(tk::name("WatcherCallbacks")) = callbacks_cls;
    tk::lazy_module_value(m, "ChangeState", change_state);

    py::list all;
    for (const char* name : {"FileWatcher", "WatcherCallbacks", "ChangeState", "event_log_data", "glob_match"})
        all.append(name);
    m.attr(tk::name("__all__")) = all;
}
