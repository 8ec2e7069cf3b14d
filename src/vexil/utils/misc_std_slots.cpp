// The standard descriptors' slots kept from the engine's own descriptors (misc.h).
#include "vexil/utils/misc.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vexil::misc {

StandardSlotsKept::StandardSlotsKept() {
    // open() gives the lowest free descriptor: each placeholder fills the next closed slot, in
    // order, until one lands above the three.
    for (int slot = 0; slot <= 2; ++slot) {
        if (::fcntl(slot, F_GETFD) != -1 || errno != EBADF) continue;
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        if (fd > 2) {
            ::close(fd);
            break;
        }
        held_[count_++] = fd;
    }
}

StandardSlotsKept::~StandardSlotsKept() {
    for (int i = 0; i < count_; ++i) ::close(held_[i]);
}

}  // namespace vexil::misc
