// The public C++ header of the engine version (tessaly.vexil.__version__), for the modules of
// the core library: the version text itself, the one definition of it.
#pragma once

namespace vexil {

inline constexpr const char* kVersion = "1.5.1";

// The full version text of the interpreter this build of the engine is for: a fixed text of the
// build, not the running interpreter's. The analysis cache drops a cache written for another.
inline constexpr const char* kBuildPythonVersion =
    "3.11.9 (main, May 13 2024, 18:20:01) [GCC 10.2.1 20210130 (Red Hat 10.2.1-11)]";

}  // namespace vexil
