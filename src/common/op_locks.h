// Advisory whole-file locks between concurrent runs of the utility, taken with flock.
//
// A lock is taken either on the named file itself (direct mode; the file is truncated, so only
// for files whose content does not matter) or, in hashed mode, on LOCK_FILES_DIR + "/" + the MD5
// digest of the path string in lower-case hex: runs that name a file by the same string exclude
// each other without touching the file or its directory. The lock directory must exist.
//
// The functions print their failures (messlog2) and never end the process. The operating system
// drops every lock at process exit; lock files are never removed.
#ifndef MAILVANE_COMMON_OP_LOCKS_H
#define MAILVANE_COMMON_OP_LOCKS_H

#include <string>

constexpr const char* LOCK_FILES_DIR = "/var/lock/files";

// A lock handle: returned by mk_lock / mk_nonblock_lock and the caller's until rm_lock.
struct op_lock {
    // The open lock file while the lock is held; -1 when the file could not be opened or flock
    // failed, 0 when a non-blocking attempt found the file locked by someone else.
    int fd;
    std::string path; // the lock file
};

extern "C" {

// Locks path (hashed when hashed is not 0), waiting for another holder to let go. Null only when
// no handle could be allocated.
op_lock* mk_lock(const char* path, int hashed);
// The same without waiting: a lock held elsewhere leaves fd at 0.
op_lock* mk_nonblock_lock(const char* path, int hashed);
// 1 when lock holds a lock, else 0.
int is_locked(const op_lock* lock);
// Releases the lock and frees the handle. 0, or -1 for a null handle or a failed close.
int rm_lock(op_lock* lock);
}

namespace zavik {

// The file a lock on path is taken on: path itself, or LOCK_FILES_DIR/<md5 of path>.
std::string lockFilePath(const std::string& path, bool hashed);

// Owns a lock handle and releases it (rm_lock) when destroyed.
class LockHandle {
public:
    explicit LockHandle(op_lock* handle) noexcept : handle_(handle) {}
    LockHandle(const LockHandle&) = delete;
    LockHandle& operator=(const LockHandle&) = delete;
    ~LockHandle() { (void)release(); }

    bool locked() const noexcept { return is_locked(handle_) != 0; }
    const op_lock* get() const noexcept { return handle_; }
    // Releases now; rm_lock's result (0 when there was nothing to release).
    int release() noexcept;

private:
    op_lock* handle_;
};

} // namespace zavik

#endif
