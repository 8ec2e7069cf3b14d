// The map of the fast package tessaly.fast: every module, its dotted name below the package
// and the file its code lives in. A module is added here and nowhere else.
#include "common/module_macros.h"
#include "common/modules.h"
#include "fast/module_table.h"

// X(dotted name, source file below src/fast, identifier of the body, is a package)
#define ZEPHEL_MODULES(X) \
    X("utils", "ast/utils_package.cpp", utils_package, true) \
    X("import_hook", "loader/import_hook.cpp", loader_import_hook, false) \
    X("module_registry", "loader/module_registry.cpp", loader_module_registry, false) \
    X("module_processor", "loader/module_processor.cpp", loader_module_processor, false) \
    X("utils.ast_utils", "ast/ast_utils.cpp", utils_ast_utils, false) \
    X("source_analysis", "ast/source_analysis_package.cpp", source_analysis_package, true) \
    X("source_analysis.symbol_trace", "ast/symbol_trace.cpp", source_analysis_symbol_trace, false) \
    X("source_analysis.import_collector", "ast/import_collector.cpp", source_analysis_import_collector, false) \
    X("source_analysis.symbol_collector", "ast/symbol_collector.cpp", source_analysis_symbol_collector, false)

#define DECLARE(NAME, SOURCE, IDENT, PKG) TESSALY_MODULE_DECL(IDENT)
ZEPHEL_MODULES(DECLARE)
#undef DECLARE

namespace zephel {

static const tk::ModuleRow kRows[] = {
#define ROW(NAME, SOURCE, IDENT, PKG) {NAME, "fast/" SOURCE, &tessaly_module_##IDENT, PKG},
    ZEPHEL_MODULES(ROW)
#undef ROW
};

const tk::ModuleRow* module_rows() { return kRows; }
std::size_t module_count() { return sizeof(kRows) / sizeof(kRows[0]); }

}  // namespace zephel
