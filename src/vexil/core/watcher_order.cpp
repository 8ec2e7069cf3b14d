// The order of the reloads of loaded modules whose files changed together (one save of several
// files, a branch checked out). They are reloaded as one, one file after the other, and a file's
// new text runs against the modules as the files before it left them: an importer whose new text takes a name that
// another changed file adds would fail, were it reloaded first. So the importers go after the
// modules their new texts import. The texts are read and parsed only for this order, and only
// when two or more loaded modules changed together.
#include "common/dependency_order.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/core/watcher_parts.h"
#include "vexil/path_map.h"
#include "vexil/utils/misc.h"

#include <string>
#include <unordered_set>

namespace py = pybind11;

namespace core_watcher {
namespace {

// The dotted names the module's text imports (for `from a.b import c`, both `a.b` and `a.b.c`:
// c may be a module of the package); empty when the text cannot be read or parsed (its own
// reload then tells the user why).
std::unordered_set<std::string> imported_names(const ChangedModule& module) {
    std::unordered_set<std::string> names;
    py::module_ ast = tk::module("ast");
    py::object tree;
    try {
        // The reload's own parse of the text shows its warnings: this one shows none.
        tree = vexil::ast_utils::parse_source_again(vexil::path_map::text_of(module.path), py::str(module.path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return names;
    }
    py::str fullname(module.fullname);
    bool package = py::str(module.path.attr("name")).equal(py::str("__init__.py"));
    py::object parent = package ? py::object(fullname) : py::object(fullname.attr("rpartition")(".")[py::int_(0)]);
    py::object import_from = ast.attr("ImportFrom"), import_plain = ast.attr("Import");
    py::object resolve = tk::module("importlib.util").attr("resolve_name");
    for (py::handle node : ast.attr("walk")(tree)) {
        if (tk::is_instance(node, import_plain)) {
            for (py::handle alias : node.attr("names")) names.insert(py::str(alias.attr("name")).cast<std::string>());
            continue;
        }
        if (!tk::is_instance(node, import_from)) continue;
        int level = node.attr("level").cast<int>();
        py::object target = node.attr("module");
        std::string relative(static_cast<std::size_t>(level), '.');
        if (!target.is_none()) relative += py::str(target).cast<std::string>();
        std::string base;
        try {
            base = py::str(resolve(py::str(relative), parent)).cast<std::string>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;  // beyond the top package: the import itself fails, whatever the order
        }
        names.insert(base);
        for (py::handle alias : node.attr("names")) names.insert(base + "." + py::str(alias.attr("name")).cast<std::string>());
    }
    return names;
}

}  // namespace

std::vector<std::size_t> import_order(const std::vector<ChangedModule>& changed) {
    const std::size_t n = changed.size();
    std::vector<std::string> own(n);
    for (std::size_t i = 0; i < n; ++i) own[i] = py::str(changed[i].fullname).cast<std::string>();
    // after[i][j]: module i's text imports module j.
    std::vector<std::vector<bool>> after(n, std::vector<bool>(n, false));
    for (std::size_t i = 0; i < n; ++i) {
        std::unordered_set<std::string> names = imported_names(changed[i]);
        for (std::size_t j = 0; j < n; ++j) after[i][j] = j != i && names.count(own[j]) > 0;
    }
    return tk::dependency_order(after);
}

}  // namespace core_watcher
