// The Core's file-change callbacks and the road of one changed file (reload_road.cpp): bound
// as methods of the Core by the core package's body.
#pragma once

#include "common/toolkit.h"

namespace core {

// Adds the callbacks, the reload road and its reports to the Core's class body.
void add_reload_road(tk::RecordBuilder& core_class);

}  // namespace core
