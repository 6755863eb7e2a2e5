// Descriptor slots and the descriptor-creating helpers of the process library.
//
// A descriptor created here never lands on 0, 1 or 2: when the caller runs with a standard stream
// closed, the new descriptor is moved above them. Otherwise a child could lose it to its own dup2
// onto that stream, or keep a close-on-exec standard stream that exec then closes.
#include "process/FdOwner.h"

#include "common/ExSystemError.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace zavik {

namespace {

constexpr int fallbackDescriptorLimit = 20;

// Moves fd above the standard streams; the result is close-on-exec. -1 with errno on failure,
// and fd is then closed.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

} // namespace

FdOwner FdOwner::borrowed(int fd) noexcept {
    FdOwner slot;
    slot.used_ = fd;
    return slot;
}

FdOwner::FdOwner(FdOwner&& other) noexcept : owned_(std::move(other.owned_)), used_(other.used_) {
    other.used_ = -1;
}

FdOwner& FdOwner::operator=(FdOwner&& other) noexcept {
    if (this != &other) {
        closeQuietly();
        owned_ = std::move(other.owned_);
        used_ = other.used_;
        other.used_ = -1;
    }
    return *this;
}

void FdOwner::close() {
    used_ = -1;
    if (owned_.close() < 0) {
        zavik::throwSystemError("close", errno);
    }
}

void FdOwner::closeQuietly() noexcept {
    const int saved = errno;
    used_ = -1;
    (void)owned_.close();
    errno = saved;
}

PipeOwner openPipe(const char* what, bool nonBlocking) {
    int fds[2];
    const int flags = O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0);
    if (retryOnEintr([&] { return ::pipe2(fds, flags); }) < 0) {
        zavik::throwSystemError(what, errno);
    }
    PipeOwner ends{FdOwner(aboveStandardStreams(fds[0])), FdOwner(aboveStandardStreams(fds[1]))};
    if (!ends.read.valid() || !ends.write.valid()) {
        zavik::throwSystemError(what, errno);
    }
    return ends;
}

FdOwner openDevNull(int flags, const char* what) {
    FdOwner fd(aboveStandardStreams(
        retryOnEintr([&] { return ::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY); })));
    if (!fd.valid()) {
        zavik::throwSystemError(what, errno);
    }
    return fd;
}

void setNonBlocking(int fd, const char* what) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        zavik::throwSystemError(what, errno);
    }
}

void closeDescriptorsFrom(int first, int keep) noexcept {
    const int saved = errno;
    rlimit limit{};
    unsigned int bound = fallbackDescriptorLimit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        bound = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT_MAX
                    ? UINT_MAX
                    : static_cast<unsigned int>(limit.rlim_cur);
    }
    // close_range does in one call what a loop over a limit of a million descriptors would
    // spend a noticeable time on; the loop remains for kernels without it.
    auto closeRange = [](unsigned int low, unsigned int high) {
        if (low > high) {
            return;
        }
        if (::close_range(low, high, 0) == 0) {
            return;
        }
        const unsigned int last = std::min(high, static_cast<unsigned int>(1u << 20));
        for (unsigned int fd = low; fd <= last; ++fd) {
            ::close(static_cast<int>(fd));
        }
    };
    if (bound == 0 || static_cast<unsigned int>(first) >= bound) {
        errno = saved;
        return;
    }
    const unsigned int low = static_cast<unsigned int>(first);
    const unsigned int high = bound - 1;
    if (keep >= first && static_cast<unsigned int>(keep) <= high) {
        if (static_cast<unsigned int>(keep) > low) {
            closeRange(low, static_cast<unsigned int>(keep) - 1);
        }
        closeRange(static_cast<unsigned int>(keep) + 1, high);
    } else {
        closeRange(low, high);
    }
    errno = saved;
}

} // namespace zavik
