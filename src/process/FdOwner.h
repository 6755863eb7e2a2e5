// Descriptor slots of the process library. An FdOwner knows the descriptor in use and, apart
// from it, the one it owns: a descriptor the caller lent is used but never closed here. A
// PipeOwner holds the two ends of one pipe.
//
// close() reports a failed close as zavik::SystemError("close"); destruction closes quietly and
// keeps errno. Every descriptor created here is close-on-exec, so no child ever inherits the
// parent's end of somebody else's pipe; children get their standard streams through dup2, which
// clears the flag on the copy.
#ifndef MAILVANE_PROCESS_FDOWNER_H
#define MAILVANE_PROCESS_FDOWNER_H

#include "common/libfile.h"

namespace zavik {

class FdOwner {
public:
    FdOwner() noexcept = default;
    // Takes ownership of fd (which may be -1).
    explicit FdOwner(int fd) noexcept : owned_(fd), used_(fd) {}
    // Uses fd without ever closing it.
    static FdOwner borrowed(int fd) noexcept;

    FdOwner(FdOwner&& other) noexcept;
    FdOwner& operator=(FdOwner&& other) noexcept;
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    ~FdOwner() = default;

    int get() const noexcept { return used_; }
    int owned() const noexcept { return owned_.get(); }
    bool valid() const noexcept { return used_ >= 0; }

    // Closes the owned descriptor and forgets both; SystemError("close") when close fails.
    void close();
    // The same, ignoring a failure; errno is kept.
    void closeQuietly() noexcept;

private:
    UniqueFd owned_;
    int used_ = -1;
};

struct PipeOwner {
    FdOwner read;
    FdOwner write;
};

// A new pipe, both ends close-on-exec, plus O_NONBLOCK when nonBlocking. Throws
// SystemError(what) on failure.
PipeOwner openPipe(const char* what, bool nonBlocking = false);

// Opens "/dev/null" with flags (close-on-exec added). Throws SystemError(what) on failure.
FdOwner openDevNull(int flags, const char* what);

// Sets or clears O_NONBLOCK on fd. Throws SystemError(what) on failure.
void setNonBlocking(int fd, const char* what);

// For a child between fork and exec: closes every descriptor from first up to, but excluding,
// the soft limit of open files (20 when the limit cannot be read), except keep (-1: none).
// Failures are ignored and errno is kept.
void closeDescriptorsFrom(int first, int keep) noexcept;

} // namespace zavik

#endif
