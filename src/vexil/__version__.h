// The public C++ header of the engine version (tessaly.vexil.__version__), for the modules of
// the core library: the version text itself, the one definition of it.
#pragma once

namespace vexil {

inline constexpr const char* kVersion = "1.5.1";

}  // namespace vexil
