// zavik::UniqueFd: the owner of one open descriptor, closed when the owner goes.
//
// Every descriptor the library opens is held by one of these from the moment open returns, so
// no failure path, early return or exception leaks one. Destruction closes quietly and never
// throws; close() reports. A descriptor is never closed twice: release() and close() forget it.
#ifndef MAILVANE_COMMON_UNIQUEFD_H
#define MAILVANE_COMMON_UNIQUEFD_H

namespace zavik {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { (void)close(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    // Closes now; 0, or -1 with errno. Linux frees the descriptor even when close reports EINTR,
    // so that is not retried (a retry could only hit EBADF or someone else's descriptor).
    int close() noexcept;

private:
    int fd_ = -1;
};

} // namespace zavik

#endif
