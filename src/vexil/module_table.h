/*
 * Hands out the static module table as pointer and length.
 */
#pragma once
#include "common/modules.h"
#include <cstddef>

namespace vexil {
// No end marker: stop at module_count() rows.
const tk::ModuleRow* module_rows();
std::size_t module_count();
}  // namespace vexil
