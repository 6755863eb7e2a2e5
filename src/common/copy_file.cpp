// Whole-file copies in 4096-byte blocks.
//
// copy_file's destination may have been planted by the mail user (an attachment name), so it is
// opened with O_NOFOLLOW, must be a regular file with one link, and is truncated only after
// that check. copy_file_atomic never opens the destination name at all: it writes a mkstemp
// sibling and renames it, and removes the sibling before it ends the process on any failure;
// copy_file_atomic_fd is its body, reading from a descriptor its caller opened.
#include "common/copy_file.h"

#include "common/SiblingTempFile.h"
#include "common/UniqueFd.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/op_locks.h"
#include "common/product_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

using zavik::UniqueFd;

constexpr std::size_t kBlockSize = 4096;

enum class CopyResult { Done, ReadFailed, WriteFailed };

CopyResult copyBlocks(int from, int to) {
    char block[kBlockSize];
    for (;;) {
        // A short read is written as it is, and the loop ends only when readSome returns 0. On
        // failure errno is left from the failing call, and the caller puts it into its message.
        const ssize_t n = zavik::readSome(from, block, sizeof block);
        if (n < 0) {
            return CopyResult::ReadFailed;
        }
        if (n == 0) {
            return CopyResult::Done;
        }
        if (!zavik::writeAll(to, block, static_cast<std::size_t>(n))) {
            return CopyResult::WriteFailed;
        }
    }
}

UniqueFd openSource(const char* source) {
    // O_NOCTTY keeps a terminal named as the source from becoming the controlling terminal.
    return UniqueFd(
        zavik::retryOnEintr([&] { return ::open(source, O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
}

int copyLocked(const char* source, const char* destination) {
    UniqueFd in = openSource(source);
    if (!in.valid()) {
        messlog2(0, 1, "Unable to open file %s: %s", source, std::strerror(errno));
        return 1;
    }
    struct stat st {};
    // fstat is only needed for the source mode.
    if (fstat(in.get(), &st) < 0) {
        zavik_log(ZAVIK_LOG_ERR, "Unable to get info for file '%s': %s", source,
                  std::strerror(errno));
        return 1;
    }

    // For "-", out stays invalid, and standard output is written but never closed here.
    const bool toStdout = std::strcmp(destination, "-") == 0;
    UniqueFd out;
    if (!toStdout) {
        // "& 0777" drops the setuid, setgid and sticky bits, so a source of 04755 creates 0755,
        // less the umask. An existing destination keeps its own mode because O_CREAT does not
        // apply the mode to it.
        out = zavik::openNoFollow(destination, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777);
        if (!out.valid()) {
            messlog2(0, 1, "Unable to open file %s: %s", destination, std::strerror(errno));
            return 1;
        }
    }

    switch (copyBlocks(in.get(), toStdout ? STDOUT_FILENO : out.get())) {
    case CopyResult::ReadFailed:
        messlog2(0, 1, "Error while copying file %s to %s: %s", source, destination,
                 std::strerror(errno));
        return 1;
    case CopyResult::WriteFailed:
        messlog2(0, 1, "Unable to copy file %s to %s: %s\n", source, destination,
                 std::strerror(errno));
        return 1;
    case CopyResult::Done:
        break;
    }
    // A close failure still fails the copy, because an error in writing the data back can first
    // show at close.
    if (!toStdout && out.close() < 0) {
        messlog2(0, 1, "Unable to close file %s: %s\n", destination, std::strerror(errno));
        return 1;
    }
    return 0;
}

[[noreturn]] void atomicFailed(const char* source, const char* destination, const char* step,
                               zavik::SiblingTempFile* tmp) {
    // The temporary file is discarded before the message, because messlog2 with status 1 never
    // returns.
    if (tmp != nullptr) {
        tmp->discard();
    }
    messlog2(1, 1, "copy_file_atomic(%s -> %s): %s failed", source, destination, step);
    std::exit(1); // not reached: status 1 ends the process
}

} // namespace

extern "C" {

int copy_file(const char* source, const char* destination) {
    // This is a plain string comparison, so "a" and "./a" still copy a file onto itself.
    if (std::strcmp(source, destination) == 0) {
        return 0;
    }
    zavik::LockHandle lock(mk_lock(destination, 1));
    if (!lock.locked()) {
        messlog2(0, 1, "Error occurred while locking the file %s\n", destination);
        return 1;
    }
    // The copy's result stands even when unlocking fails; that failure is only reported.
    const int rc = copyLocked(source, destination);
    if (lock.release() < 0) {
        messlog2(0, 1, "Error occurred while unlocking the file %s\n", destination);
    }
    return rc;
}

void copy_file_atomic(const char* source, const char* destination, uid_t uid, gid_t gid,
                      mode_t mode) {
    // On success `in` is closed on return. Every failure ends the process instead.
    UniqueFd in = openSource(source);
    if (!in.valid()) {
        atomicFailed(source, destination, "open", nullptr);
    }
    copy_file_atomic_fd(in.get(), source, destination, uid, gid, mode);
}

void copy_file_atomic_fd(int source_fd, const char* source, const char* destination, uid_t uid,
                         gid_t gid, mode_t mode) {
    try {
        zavik::SiblingTempFile tmp(destination);
        if (!tmp.valid()) {
            atomicFailed(source, destination, "mkstemp", nullptr);
        }
        // The cases need no break, because atomicFailed never returns.
        switch (copyBlocks(source_fd, tmp.fd())) {
        case CopyResult::ReadFailed:
            atomicFailed(source, destination, "read", &tmp);
        case CopyResult::WriteFailed:
            atomicFailed(source, destination, "write", &tmp);
        case CopyResult::Done:
            break;
        }
        // The owner is set before the mode, because chown on Linux clears setuid and setgid bits,
        // which would undo a mode set earlier.
        if (fchown(tmp.fd(), uid, gid) < 0) {
            atomicFailed(source, destination, "chown", &tmp);
        }
        if (fchmod(tmp.fd(), mode) < 0) {
            atomicFailed(source, destination, "chmod", &tmp);
        }
        // The file is closed before commit(), so its content is flushed before the rename makes it
        // visible under the destination name.
        if (tmp.close() < 0) {
            atomicFailed(source, destination, "flush", &tmp);
        }
        if (tmp.commit() < 0) {
            atomicFailed(source, destination, "rename", &tmp);
        }
    } catch (const std::bad_alloc&) {
        messlog2(1, 1, "Allocation failed");
    }
}
}
