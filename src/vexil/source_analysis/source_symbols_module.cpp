// The module symbol (ModuleNode, SourceModule) and the cache entries of the source model (part
// of source_symbols).
#include "vexil/source_analysis/source_symbols_parts.h"
#include "common/paths.h"
#include "vexil/cache.h"
#include "vexil/utils/misc.h"


#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace source_symbols {

// ---------------------------------------------------------------------------------------------
// The module

void module_node_post_init(py::object self) {
    tk::set_attr(self, n.start_line, py::int_(1));
    tk::set_attr(self, n.end_line, py::int_(py::len(tk::get_attr(self, n.lines))));
}

py::object module_node_create(py::object cls, py::object path) {
    py::object text = path_map_get(path);
    py::object tree;
    try {
        tree = vexil::ast_utils::parse_source(text, tk::path_text(path));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SyntaxError)) return py::none();
        throw;
    }
    py::object lines = text.attr("splitlines")(true);
    return py::reinterpret_borrow<py::object>(t.ModuleNode)(py::arg("node") = tree, py::arg("lines") = lines);
}

// A new list with the items (py::list of a list would share it).
py::object copy_list(py::handle items) {
    PyObject* r = PySequence_List(items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::str trace_name(py::handle trace) {
    py::list parts;
    for (py::handle key : trace) parts.append(py::str(key));
    return py::str(".").attr("join")(parts);
}

// The file text this model was parsed from. A second read of the file is that text only when it
// still gives the parsed lines (as they are, or once its option regions are rewritten); when the
// file changed in between, the digest must be that of the parsed text, or the cache and the
// file watcher would take the changed file for unchanged.
py::object parsed_text(py::object self) {
    py::object lines = tk::get_attr(tk::get_attr(self, n.source_node), n.lines);
    py::object joined = py::str("").attr("join")(lines);
    py::object current = path_map_get(tk::get_attr(self, n.path));
    if (current.equal(joined)) return current;
    if (PyUnicode_Check(current.ptr())) {
        py::object rewritten = options_module().attr("preprocess_option_comments")(current);
        if (rewritten.equal(joined)) return current;
    }
    return joined;
}

py::object module_name(py::object self) { return trace_name(tk::get_attr(self, n.trace)); }

// cache_key from the path and the module's name; source_hash from the text that was parsed: the
// text the maker read (source_text), else as parsed_text finds it.
void module_post_init(py::object self, py::object source_text) {
    py::object path = tk::get_attr(self, n.path);
    tk::set_attr(self, tk::intern("cache_key"), vexil::hashing::md5_hex_of_module(tk::path_text(path), module_name(self)));
    py::object text = source_text.is_none() ? parsed_text(self) : source_text;
    tk::set_attr(self, tk::intern("source_hash"), md5_hex(text));
    py::object trace = tk::get_attr(self, n.trace);
    tk::set_attr(self, n.initial_trace, trace);
    tk::set_attr(self, n.initial_type, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
    tk::set_attr(self, n.relative_trace, SymbolTrace()(py::tuple()));
}

py::str module_base_package(py::object self, long level) {
    py::list parts;
    for (py::handle key : tk::get_attr(self, n.trace)) parts.append(py::str(tk::get_attr(key, n.value)));
    py::str name = py::str(".").attr("join")(parts);
    if (level <= 0) return name;
    py::list split = vexil::misc::split_dotted_name(name);
    py::object path = tk::get_attr(self, n.path);
    bool package = py::str(tk::module("os.path").attr("basename")(py::str(path))).cast<std::string>() ==
                   "__init__.py";
    long drop = package ? level - 1 : level;
    long keep = static_cast<long>(py::len(split)) - drop;
    if (keep <= 0) return py::str("");
    py::list kept = py::reinterpret_steal<py::list>(PyList_GetSlice(split.ptr(), 0, keep));
    return vexil::misc::join_dotted_name(kept);
}

bool module_is_no_reload_at(py::object self, py::object node) {
    py::object groups = tk::get_attr(self, n.option_groups);
    if (groups.is_none()) return false;
    py::object found = groups.attr("get")(node);
    if (!tk::truthy(found)) return false;
    py::object no_reload = options_module().attr("NoReloadOption");
    for (py::handle option : found)
        if (tk::is_instance(option, no_reload)) return true;
    return false;
}

// The symbol that the load of one of a package's modules adds to the package's model: an import
// on a `pass` node of its own, which no statement of the package's text makes.
bool is_loaded_child(py::object, py::handle symbol) {
    py::handle import_kind = tk::get_attr(tk::module("tessaly.vexil.source_analysis.source_symbols"), tk::intern("SourceImport"));
    if (!tk::is_instance(symbol, import_kind)) return false;
    py::object node = py::getattr(symbol, "source_node", py::none());
    return !node.is_none() && tk::is_instance(node.attr("ast_node"),
                                             tk::made_once([] { return py::object(tk::module("ast").attr("Pass")); }));
}

// A model's state is that of its text: the package's children loaded by the run that saves it
// are left out (a later run links those it loads itself, and a cached model that named a module
// the program never imported would take the text's own import of it for made already).
py::dict module_getstate(py::object self) {
    py::dict state = py::reinterpret_borrow<py::dict>(tk::get_attr(self, n.dict_)).attr("copy")();
    if (state.contains(n.registry)) PyDict_DelItem(state.ptr(), n.registry.ptr());
    py::object children = state.attr("get")(n.children);
    if (PyDict_Check(children.ptr())) {
        py::dict own;
        for (auto item : py::reinterpret_borrow<py::dict>(children))
            if (!is_loaded_child(self, item.second)) own[item.first] = item.second;
        state[n.children] = own;
    }
    py::handle exports = tk::intern("exports");
    py::object exported = state.attr("get")(exports);
    if (PyAnySet_Check(exported.ptr())) {
        py::set own;
        for (py::handle symbol : exported)
            if (!is_loaded_child(self, symbol)) own.add(symbol);
        state[exports] = own;
    }
    return state;
}

// An empty option table: the options module's when it is there.
py::object new_option_groups() {
    try {
        return options_module().attr("OptionGroups")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

py::object new_variable_imports() {
    return tk::module("collections").attr("defaultdict")(tk::builtin("set"));
}


py::object module_block_lines(py::object self) { return copy_list(tk::get_attr(self, n.lines)); }
py::object module_source_text(py::object self) { return py::str("").attr("join")(tk::get_attr(self, n.lines)); }
py::object module_body_text(py::object self) { return tk::get_attr(self, n.source_text); }

py::object cached_from_code(py::object, py::object path, py::object code, py::object source_text) {
    py::object data = tk::module("marshal").attr("dumps")(code);
    py::object entry = py::reinterpret_borrow<py::object>(t.CachedCode)(path);
    if (!source_text.is_none()) entry.attr("source_hash") = md5_hex(source_text);
    entry.attr("code_bytes") = data;
    return entry;
}

// The code, read as marshal.loads reads it (its audit event included); bytes are read where they
// lie, without the call through the module.
py::object cached_code(py::object self) {
    static py::handle code_bytes = tk::intern("code_bytes");
    py::object data = tk::get_attr(self, code_bytes);
    if (PyBytes_CheckExact(data.ptr())) {
        return vexil::code_utils::unmarshal(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
    }
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
    if (!view) throw py::error_already_set();
    return tk::module("marshal").attr("loads")(view);
}

// The aliases under which the collectors and the loader read some fields of SourceModule.
void alias_field(tk::RecordBuilder& b, const char* name, const char* field) {
    py::object f = py::str(field);
    b.ns()[name] = tk::property(py::cpp_function([f](py::object self) { return self.attr(f); }),
                                py::cpp_function([f](py::object self, py::object v) { self.attr(f) = v; }));
}

// The module: ModuleNode and SourceModule (an entry of the analysis cache).
void define_module(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    py::object NotImplemented = py::reinterpret_borrow<py::object>(t.NotImplemented);
    py::object ScopeNode = c.ScopeNode, SourceScope = c.SourceScope;

    tk::RecordBuilder module_node(m, "ModuleNode", py::make_tuple(ScopeNode));
    module_node.field(Field::required("end_line", int_t).no_init());
    module_node.ns()["__post_init__"] = fast_method0<&module_node_post_init>("__post_init__");
    module_node.ns()["ast_node"] = fast_property<&node_ast_node>("ast_node");
    module_node.def_property("block_lines", &module_block_lines);
    module_node.def_property("source_text", &module_source_text);
    module_node.def_property("all_lines", &module_block_lines);
    module_node.def_property("body_text", &module_body_text);
    module_node.def_classmethod("create", &module_node_create, py::arg("cls"), py::arg("path"));
    py::object ModuleNode = module_node.finish();
    t.ModuleNode = ModuleNode.ptr();

    py::object CacheEntry = vexil::cache::cache_class("CacheEntry");

    tk::RecordBuilder mod(m, "SourceModule", py::make_tuple(CacheEntry, SourceScope));
    mod.options(symbol_opts());
    mod.field(Field::with_default("trace", NotImplemented));
    mod.field(Field::with_default("parent", py::none()));
    mod.field(kind_word("Module"));
    mod.field(Field::with_default("path", NotImplemented));
    mod.field(Field::with_default("registry", NotImplemented));
    mod.field(Field::with_factory("exports", set_t, set_t).no_init());
    mod.field(Field::with_default("all_declared", py::bool_(false), tk::builtin("bool")).no_init());
    mod.field(Field::with_factory("variable_imports", py::cpp_function(&new_variable_imports)).no_init());
    // The same record for the imported names of the other kinds (functions, classes, imports).
    mod.field(Field::with_factory("name_imports", py::cpp_function(&new_variable_imports)).no_init());
    mod.field(Field::with_factory("from_imports", dict_t, dict_t).no_init());
    mod.field(Field::with_factory("option_groups", py::cpp_function(&new_option_groups)).no_init());
    mod.field(Field::with_default("source_text", py::none(), str_t).init_only());
    mod.ns()["__post_init__"] = tk::method("__post_init__", &module_post_init, py::arg("source_text") = py::none());
    typed(mod);
    mod.def("base_package", &module_base_package, py::arg("level"));
    mod.def("is_no_reload_at", &module_is_no_reload_at, py::arg("node"));
    mod.def_property("name", &module_name);
    mod.def("__getstate__", &module_getstate);
    mod.def("is_loaded_child", &is_loaded_child, py::arg("symbol"));
    mod.def("__str__", &symbol_str);
    mod.def("__repr__", &symbol_repr);
    symbol_protocol(mod);
    // The collectors and the loader read some of these fields under other names.
    alias_field(mod, "exported_symbols", "exports");
    alias_field(mod, "initial_symbols", "exports");
    alias_field(mod, "has_all", "all_declared");
    alias_field(mod, "variable_importers", "variable_imports");
    alias_field(mod, "star_import_sources", "from_imports");
    mod.def("relative_package", &module_base_package, py::arg("level"));
    t.SourceModule = mod.finish().ptr();
    c.CacheEntry = CacheEntry;
    c.SourceModule = py::reinterpret_borrow<py::object>(t.SourceModule);
}

// The typed store that keeps nothing, of the module's models or of compiled code.
py::object lookup_named(py::str name) {
    py::module_ m = tk::module("tessaly.vexil.source_analysis.source_symbols");
    PyObject* made = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name.ptr());
    if (made) return py::reinterpret_borrow<py::object>(made);
    if (PyErr_Occurred()) throw py::error_already_set();
    bool models = std::string(name) == "SourceModuleLookup";
    py::handle entry = models ? t.SourceModule : t.CachedCode;
    tk::RecordBuilder store(m, std::string(name), py::make_tuple(vexil::cache::cache_class("CacheStore")[entry]));
    return store.finish();
}

// Compiled code kept between runs (CachedCode), and the typed caches and lookups of both entries.
void define_cache_entries(py::module_& m, Classes& c) {
    py::object CacheEntry = c.CacheEntry;
    tk::RecordBuilder cached(m, "CachedCode", py::make_tuple(CacheEntry));
    cached.field(Field::required("code_bytes", tk::builtin("bytes")).no_init());
    // The signature the file had when the text the code was compiled from was read (None when
    // it could not vouch for the text), and whether that text may leave its model for later:
    // while the file keeps the signature, the import road takes the code without reading it.
    cached.field(Field::with_default("file_signature", py::none()).no_init());
    cached.field(Field::with_default("deferrable", py::bool_(false)).no_init());
    cached.def_classmethod("from_code", &cached_from_code, py::arg("cls"), py::arg("path"), py::arg("code"),
                           py::arg("source_text") = py::none());
    cached.def("code", &cached_code);
    // Its state is plain data: the cache keeps it in one marshalled record.
    cached.attr("plain_state", py::bool_(true));
    py::object CachedCode = cached.finish();
    t.CachedCode = CachedCode.ptr();

    py::object FileCache = vexil::cache::cache_class("FileCache");
    py::object SourceModule = py::reinterpret_borrow<py::object>(t.SourceModule);
    for (auto [name, entry] : {std::pair{"SourceModuleCache", SourceModule}, std::pair{"CachedCodeCache", CachedCode}}) {
        tk::RecordBuilder store(m, name, py::make_tuple(FileCache[entry]));
        store.finish();
    }
    // The stores that keep nothing, used only while fast debug is on: made when first asked for.
    for (const char* name : {"SourceModuleLookup", "CachedCodeLookup"})
        tk::lazy_module_value(m, name, py::cpp_function(&lookup_named, py::arg("name") = py::str(name)));
}

}  // namespace source_symbols
