// zavik::MKLock over the lock primitives. The handle is owned from the start, so it is released
// (and freed) also when the constructor throws.
#include "common/MKLock.h"

#include "common/ExSystemError.h"

#include <cerrno>
#include <stdexcept>

namespace zavik {

namespace {

op_lock* acquire(const std::string& path, MKLock::FilenameFlag filenameFlag,
                 MKLock::BlockFlag blockFlag) {
    const int hashed = filenameFlag == MKLock::DirectName ? 0 : 1;
    errno = 0;
    return blockFlag == MKLock::NonBlocking ? mk_nonblock_lock(path.c_str(), hashed)
                                            : mk_lock(path.c_str(), hashed);
}

} // namespace

MKLock::MKLock(const std::string& path, FilenameFlag filenameFlag, BlockFlag blockFlag)
    : lock_(acquire(path, filenameFlag, blockFlag)) {
    const op_lock* handle = lock_.get();
    if (handle == nullptr || handle->fd == -1) {
        const int err = errno;
        (void)lock_.release();
        throwSystemError("lock() failed", err);
    }
    if (blockFlag == NonBlocking && handle->fd == 0) {
        throw std::runtime_error("lock(" + path + ") failed: file is already locked");
    }
}

} // namespace zavik
