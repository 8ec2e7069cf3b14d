// The parts of the analysis cache module (tessaly.vexil.cache), for its own files only.
#pragma once

#include <string>

namespace vexil::cache {

// The folder of one project root inside the cache folder (the root's digest), claimed by this
// process for its life: it records the root's path and the time of its last use, and holds a
// shared lock on it that a pruning engine respects. Once per process; true when the folder is
// held. `root_folder` must exist (private to the user).
bool claim_root_folder(const std::string& root_folder, const std::string& root);

// At most once a day (whichever engine starts first does it): removes from the cache folder the
// folders of roots that no longer exist and, beyond the size cap, those least recently used,
// except the ones an engine holds (claim_root_folder). Each goes in one step (renamed aside,
// then deleted, while the program runs; the process's exit waits for the deletion), so that no
// engine finds it half removed.
void prune_if_due(const std::string& cache_folder, const std::string& own_root_folder);

// The bound of the cache folder's size and the pause between two prunes.
constexpr unsigned long long kCacheSizeCap = 256ull << 20;
constexpr long long kPruneEverySeconds = 24 * 60 * 60;

}  // namespace vexil::cache
