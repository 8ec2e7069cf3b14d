// The rows of this library's package, from the one module table of the system.
#include "common/module_macros.h"
#include "common/modules.h"
#include "module_table.h"

#if defined(TESSALY_LIB_VEXIL)
#define LIBRARY_MODULES TESSALY_VEXIL_MODULES
#define LIBRARY_FOLDER "vexil/"
#elif defined(TESSALY_LIB_ZEPHEL)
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
const ModuleRow kRows[] = {
#define ROW(NAME, SOURCE, IDENT, PKG) {NAME, LIBRARY_FOLDER SOURCE, &tessaly_module_##IDENT, PKG},
    LIBRARY_MODULES(ROW)
#undef ROW
};
}  // namespace

const ModuleRow* library_rows() { return kRows; }
std::size_t library_row_count() { return sizeof(kRows) / sizeof(kRows[0]); }

}  // namespace tk
