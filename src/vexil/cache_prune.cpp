// Keeping the cache folder within bounds. The cache holds one folder per project root (named
// by the root's digest); every engine that uses one claims it for its life: it writes the root's
// path into the folder ("root", whose modification time is the folder's last use) and holds a
// shared lock on the folder's "lock" file. A prune removes the folders of roots that are gone
// and, past the size cap, the least recently used, each only under an exclusive lock that no
// engine holds, by renaming it aside in one step before deleting it. An engine that claims a
// folder checks, once it holds the lock, that the lock file is still the folder's: otherwise
// the folder was pruned meanwhile and it claims the new one.
//
// No file is opened in a way that can wait (a named pipe, another's file, a link): such a file
// counts as absent, and a folder that holds one is pruned like any other.
#include "vexil/cache_parts.h"

#include "common/py.h"
#include "vexil/utils/misc.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "lock";
constexpr const char* kRootName = "root";
constexpr const char* kStampName = "pruned";  // in the cache folder: the time of the last prune
constexpr const char* kAsideMark = ".old-";  // a folder renamed aside, to be deleted
constexpr int kClaimAttempts = 200;           // a prune holds a folder's lock for one rename only

// The lock file held by this process (kept open for the process; -1 while none).
int g_held_lock = -1;

int open_no_wait(const std::string& path, int flags, mode_t mode = 0600) {
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
}

// A regular file of this user, closed to others (what the cache writes).
bool ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0; }

// The text of a small file of ours; none for anything else.
std::optional<std::string> read_small(const std::string& path) {
    int fd = open_no_wait(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && ours(st) && st.st_size < 65536) {
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        ssize_t n = ::read(fd, data.data(), data.size());
        if (n == st.st_size) text = std::move(data);
    }
    ::close(fd);
    return text;
}

// Written whole: a private temporary file renamed over the old one.
void write_small(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// The lock file at `path`, opened (made when missing); -1 when it is no file of ours.
int open_lock(const std::string& path) {
    int fd = open_no_wait(path, O_RDWR | O_CREAT);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ours(st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the open file is still the one at `path` (not renamed aside with its folder).
bool still_at(int fd, const std::string& path) {
    struct stat held {}, there {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
           held.st_ino == there.st_ino;
}

std::string aside_name(const std::string& folder) {
    std::random_device random;
    return folder + kAsideMark + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// One project's folder in the cache folder, as a prune sees it.
struct RootFolder {
    std::string path;
    std::optional<std::string> root;  // the project root it was made for, when recorded
    long long last_used = 0;          // seconds since the epoch
    unsigned long long size = 0;      // bytes of its files
};

unsigned long long size_below(const std::string& folder) {
    unsigned long long total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) total += it->file_size(ignored);
    }
    return total;
}

bool is_digest(const std::string& name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Removes the folder unless an engine holds it: renamed aside under its exclusive lock (from
// then on no engine finds it), to be deleted (`aside` gets its new name).
void remove_unless_held(const std::string& folder, std::vector<std::string>& aside) {
    int fd = open_lock(folder + "/" + kLockName);
    if (fd < 0) return;  // not ours, or not a folder of ours any more
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    std::string name = aside_name(folder);
    bool moved = free && still_at(fd, folder + "/" + kLockName) && ::rename(folder.c_str(), name.c_str()) == 0;
    ::close(fd);
    if (moved) aside.push_back(std::move(name));
}

// The deletion of the folders a prune renamed aside: on a thread of its own (it touches no
// Python object), so that the program need not wait for it to start; the process waits for it
// at its exit. A process that ends otherwise leaves the rest to the next prune. Leaked on
// purpose; a forked child has no such thread.
std::thread* g_deleter = nullptr;

void wait_for_deleter() {
    if (g_deleter && g_deleter->joinable()) g_deleter->join();
}

void delete_in_background(std::vector<std::string> aside) {
    if (aside.empty() || g_deleter) return;
    g_deleter = new std::thread([folders = std::move(aside)] {
        for (const std::string& folder : folders) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    });
    ::pthread_atfork(nullptr, nullptr, [] { g_deleter = nullptr; });
    std::atexit(&wait_for_deleter);
}

std::vector<std::string> prune(const std::string& cache_folder, const std::string& own_root_folder) {
    std::vector<std::string> aside;
    std::vector<RootFolder> folders;
    std::error_code error;
    for (fs::directory_iterator it(cache_folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        std::error_code ignored;
        if (name.find(kAsideMark) != std::string::npos) {
            aside.push_back(it->path().string());  // left by a prune or a reset that was cut short
            continue;
        }
        if (!is_digest(name) || !it->is_directory(ignored) || it->is_symlink(ignored)) continue;
        RootFolder folder{it->path().string()};
        std::string record = folder.path + "/" + kRootName;
        folder.root = read_small(record);
        struct stat st {};
        if (::lstat(record.c_str(), &st) == 0 || ::lstat(folder.path.c_str(), &st) == 0) folder.last_used = st.st_mtime;
        folder.size = size_below(folder.path);
        folders.push_back(std::move(folder));
    }
    // Gone roots first; then, most recent first, what no longer fits under the cap.
    std::vector<RootFolder> kept;
    for (RootFolder& folder : folders) {
        struct stat st {};
        bool gone = folder.root && ::stat(folder.root->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        if (gone && folder.path != own_root_folder)
            remove_unless_held(folder.path, aside);
        else
            kept.push_back(std::move(folder));
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const RootFolder& a, const RootFolder& b) {
        bool a_own = a.path == own_root_folder, b_own = b.path == own_root_folder;
        if (a_own != b_own) return a_own;
        return a.last_used > b.last_used;
    });
    unsigned long long total = 0;
    for (const RootFolder& folder : kept) {
        total += folder.size;
        if (total > vexil::cache::kCacheSizeCap && folder.path != own_root_folder) {
            remove_unless_held(folder.path, aside);
            total -= folder.size;
        }
    }
    return aside;
}

}  // namespace

bool vexil::cache::claim_root_folder(const std::string& root_folder, const std::string& root) {
    if (g_held_lock >= 0) return true;
    std::string lock_path = root_folder + "/" + kLockName;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        int fd = -1;
        {
            vexil::misc::StandardSlotsKept slots;  // the lock is kept for the process
            fd = open_lock(lock_path);
        }
        if (fd < 0) return false;
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0 && still_at(fd, lock_path)) {
            g_held_lock = fd;
            break;
        }
        ::close(fd);
        if (::access(root_folder.c_str(), F_OK) != 0) return false;  // pruned meanwhile: the caller makes it anew
        pybind11::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_held_lock < 0) return false;
    std::string record = root_folder + "/" + kRootName;
    if (read_small(record) == root)
        ::utimensat(AT_FDCWD, record.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);  // used now
    else
        write_small(record, root);
    return true;
}

void vexil::cache::prune_if_due(const std::string& cache_folder, const std::string& own_root_folder) {
    std::string stamp = cache_folder + "/" + kStampName;
    struct stat st {};
    if (::lstat(stamp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::time(nullptr) - st.st_mtime < kPruneEverySeconds)
        return;
    // The stamp first: engines started at the same moment do not all walk the folder.
    write_small(stamp, "");
    pybind11::gil_scoped_release unlocked;  // the walk needs no Python object
    delete_in_background(prune(cache_folder, own_root_folder));
}
