// Lock primitives over flock. A lock lives exactly as long as its open descriptor, so the handle
// owns that descriptor and closing it is the release.
//
// Descriptor 0 is the handle's mark for "held elsewhere", so a lock file that open places on a
// free descriptor 0 (standard input closed) is moved to a higher one; otherwise a held lock would
// look free and never be released. Lock descriptors are close-on-exec: a child that outlives the
// run (a daemon started by a service script) must not keep the lock.
#include "common/op_locks.h"

#include "common/UniqueFd.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/md5.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kFirstPrivateFd = 3;

int openLockFile(const std::string& path) {
    int fd = zavik::retryOnEintr([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    });
    if (fd == 0) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateFd);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = moved;
    }
    return fd;
}

op_lock* takeLock(const char* path, int hashed, bool wait) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<op_lock> lock;
    try {
        lock = std::make_unique<op_lock>();
        lock->fd = -1;
        lock->path = zavik::lockFilePath(path, hashed != 0);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }

    zavik::UniqueFd fd(openLockFile(lock->path));
    if (!fd.valid()) {
        messlog2(0, 1, "Unable to open file \"%s\": %s.", lock->path.c_str(), std::strerror(errno));
        return lock.release();
    }
    const int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
    if (zavik::retryOnEintr([&] { return flock(fd.get(), operation); }) < 0) {
        const int saved = errno;
        fd.close();
        errno = saved;
        lock->fd = (saved == EWOULDBLOCK) ? 0 : -1;
        return lock.release();
    }
    lock->fd = fd.release();
    return lock.release();
}

} // namespace

namespace zavik {

std::string lockFilePath(const std::string& path, bool hashed) {
    if (!hashed) {
        return path;
    }
    return std::string(LOCK_FILES_DIR) + "/" + md5Hex(path);
}

int LockHandle::release() noexcept {
    if (handle_ == nullptr) {
        return 0;
    }
    op_lock* handle = handle_;
    handle_ = nullptr;
    return rm_lock(handle);
}

} // namespace zavik

extern "C" {

op_lock* mk_lock(const char* path, int hashed) {
    return takeLock(path, hashed, true);
}

op_lock* mk_nonblock_lock(const char* path, int hashed) {
    return takeLock(path, hashed, false);
}

int is_locked(const op_lock* lock) {
    return lock != nullptr && lock->fd > 0 ? 1 : 0;
}

int rm_lock(op_lock* lock) {
    if (lock == nullptr) {
        return -1;
    }
    const std::unique_ptr<op_lock> owned(lock);
    if (owned->fd > 0) {
        zavik::UniqueFd fd(owned->fd);
        owned->fd = -1;
        if (fd.close() < 0) {
            messlog2(0, 1, "An error occured during closing '%s' file: %s\n", owned->path.c_str(),
                     std::strerror(errno));
            return -1;
        }
    }
    return 0;
}
}
