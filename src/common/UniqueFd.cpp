// The descriptor owner. A close interrupted by a signal has still freed the descriptor on Linux,
// so it counts as done.
#include "common/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

namespace zavik {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) {
        return 0;
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc < 0 && errno == EINTR) {
        return 0;
    }
    return rc;
}

} // namespace zavik
