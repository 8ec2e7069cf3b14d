// The map of the core package tessaly.vexil: every module, its dotted name below the package
// and the file its code lives in. A module is added here and nowhere else.
#include "common/module_macros.h"
#include "common/modules.h"
#include "vexil/module_table.h"

// X(dotted name, source file below src/vexil, identifier of the body, is a package)
#define VEXIL_MODULES(X)                                                  \
    X("testing", "probe/testing.cpp", probe_testing, false)              \
    X("settings", "entry/settings.cpp", entry_settings, false)            \
    X("cli", "entry/cli.cpp", entry_cli, false)                          \
    X("utils", "utils/package.cpp", utils_package, true)                 \
    X("source_analysis", "source/package.cpp", source_package, true)     \
    X("source_analysis.options", "source/options.cpp", source_options, false) \
    X("source_analysis.option_errors", "source/option_errors.cpp", source_option_errors, false)

#define DECLARE(NAME, SOURCE, IDENT, PKG) TESSALY_MODULE_DECL(IDENT)
VEXIL_MODULES(DECLARE)
#undef DECLARE

namespace vexil {

static const tk::ModuleRow kRows[] = {
#define ROW(NAME, SOURCE, IDENT, PKG) {NAME, "vexil/" SOURCE, &tessaly_module_##IDENT, PKG},
    VEXIL_MODULES(ROW)
#undef ROW
};

const tk::ModuleRow* module_rows() { return kRows; }
std::size_t module_count() { return sizeof(kRows) / sizeof(kRows[0]); }

}  // namespace vexil
