// The rows of this library's package, from the one module table of the system, and the checks
// of the table's rules (src/module_table.h): a row that breaks one does not compile.
#include "common/module_macros.h"
#include "common/modules.h"
#include "module_table.h"

#if defined(TESSALY_LIB_VEXIL)
#define LIBRARY_MODULES TESSALY_VEXIL_MODULES
#define LIBRARY_FOLDER "vexil/"
#elif defined(TESSALY_LIB_FAST)
#define LIBRARY_MODULES TESSALY_FAST_MODULES
#define LIBRARY_FOLDER "fast/"
#else
#error "compiled outside a library"
#endif

#define DECLARE(NAME, SOURCE, IDENT, PKG) TESSALY_MODULE_DECL(IDENT)
LIBRARY_MODULES(DECLARE)
#undef DECLARE

namespace tk {

namespace {

// ---------------------------------------------------------------------------------------------
// The table's rules, evaluated by the compiler.

constexpr std::size_t length(const char* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// `text` equals `name` with "." replaced by `dot`, followed by `suffix`.
constexpr bool follows(const char* text, const char* name, char dot, const char* suffix) {
    std::size_t i = 0;
    for (; name[i]; ++i)
        if (text[i] != (name[i] == '.' ? dot : name[i])) return false;
    for (std::size_t j = 0; suffix[j]; ++j, ++i)
        if (text[i] != suffix[j]) return false;
    return text[i] == '\0';
}

struct TableRow {
    const char* name;
    bool package;
};

constexpr TableRow kTable[] = {
#define ROW(NAME, SOURCE, IDENT, PKG) {NAME, PKG},
    LIBRARY_MODULES(ROW)
#undef ROW
};

// Every dotted row has its parent package in the table, and no name comes twice.
constexpr bool parents_are_packages() {
    for (const TableRow& row : kTable) {
        std::size_t n = length(row.name), dot = n;
        for (std::size_t i = 0; i < n; ++i)
            if (row.name[i] == '.') dot = i;
        if (dot == n) continue;
        bool found = false;
        for (const TableRow& parent : kTable) {
            if (!parent.package || length(parent.name) != dot) continue;
            bool same = true;
            for (std::size_t i = 0; i < dot; ++i) same = same && parent.name[i] == row.name[i];
            found = found || same;
        }
        if (!found) return false;
    }
    return true;
}

constexpr bool names_are_unique() {
    for (const TableRow& a : kTable)
        for (const TableRow& b : kTable)
            if (&a != &b && follows(a.name, b.name, '.', "")) return false;
    return true;
}

#define CHECK(NAME, SOURCE, IDENT, PKG)                                                          \
    static_assert(follows(SOURCE, NAME, '/', PKG ? "/__init__.cpp" : ".cpp"),                    \
                  "the file of module " NAME " must mirror its name");                           \
    static_assert(follows(#IDENT, NAME, '_', ""), "the body identifier of " NAME " must be its " \
                                                  "dotted name with '.' replaced by '_'");
LIBRARY_MODULES(CHECK)
#undef CHECK
static_assert(parents_are_packages(), "a module's parent must be a package row of the table");
static_assert(names_are_unique(), "a module appears twice in the table");

const ModuleRow kRows[] = {
#define ROW(NAME, SOURCE, IDENT, PKG) {NAME, LIBRARY_FOLDER SOURCE, &tessaly_module_##IDENT, PKG},
    LIBRARY_MODULES(ROW)
#undef ROW
};

}  // namespace

const ModuleRow* library_rows() { return kRows; }
std::size_t library_row_count() { return sizeof(kRows) / sizeof(kRows[0]); }

}  // namespace tk
