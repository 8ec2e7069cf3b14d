/*
 * Exposes the static module table as pointer plus count; no sentinel row ends it.
 */
#pragma once
#include "common/modules.h"
#include <cstddef>

namespace zephel {
const tk::ModuleRow* module_rows();
std::size_t module_count();
}  // namespace zephel
