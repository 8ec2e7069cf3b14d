// The public C++ header of the analysis cache (tessaly.vexil.cache), for the source model above
// it: its classes by name (CacheEntry, FileCache, CacheStore), read from the module at the time
// of the call (imported on first use).
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::cache {

pybind11::object cache_class(const char* name);

}  // namespace vexil::cache
