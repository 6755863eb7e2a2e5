// Plain file utilities and the descriptor-level helpers the file units share.
//
// The plain functions report through messlog2 and return 0 or -1 (zavik_ugid: an id, 0 when the
// user is unknown); none of them ends the process.
//
// The helpers in namespace zavik are what the writers of this library use wherever root works on
// a path that another user can change: openNoFollow refuses a symbolic link, anything but a
// regular file, and a file with a second hard link, so a name planted by the mail user never
// leads root to another file. The owners of descriptors and replacement files have headers of
// their own (UniqueFd.h, SiblingTempFile.h), as has the opening of directories (dir_fd.h).
#ifndef MAILVANE_COMMON_LIBFILE_H
#define MAILVANE_COMMON_LIBFILE_H

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace zavik {

// Repeats a system call for as long as a signal interrupts it.
template <typename Call> auto retryOnEintr(Call&& call) -> decltype(call()) {
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc == -1 && errno == EINTR);
    return rc;
}

struct FileCloser {
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// getline's buffer, released on destruction. read() gives the next line with its line feed (the
// last line may lack one), of any length, NUL bytes included; -1 at the end or on an error.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(data_); }

    ssize_t read(std::FILE* file) { return ::getline(&data_, &size_, file); }
    char* data() const noexcept { return data_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Opens path without following a symbolic link in its last component. Opening succeeds only on a
// regular file with a single link (directories too when allowDirectory); anything else gives an
// invalid descriptor with errno ELOOP (a link), EINVAL (another kind of file) or EMLINK (a second
// hard link). O_TRUNC in flags takes effect only after these checks, so a refused file is
// never truncated. The descriptor does not survive exec.
UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode = 0,
                      bool allowDirectory = false);

// Writes all of data, repeating partial writes. False with errno on failure.
bool writeAll(int fd, const void* data, std::size_t size);

// Reads up to size bytes, retrying on EINTR; the count, 0 at end of file, -1 with errno.
ssize_t readSome(int fd, void* data, std::size_t size);

} // namespace zavik

extern "C" {

// Creates path or truncates it to nothing, mode 0644 (less the umask). 0 or -1.
int create_empty_file(const char* path);

// Gives path to user's uid and primary gid and sets mode, on the open file: a symbolic link or a
// second hard link at path is refused, never followed. 0 or -1.
int file_set_user_mode(const char* path, const char* user, mode_t mode);

// Copies the first line of path, trimmed of white space on both sides, into buffer (zeroed
// first). 0, or -1 when the file cannot be read or the text does not fit with its terminator.
int get_string_from_file(char* buffer, size_t size, const char* path);

// The user's primary gid when want_gid is not 0, else the uid; 0 for an unknown user.
uid_t zavik_ugid(const char* user, int want_gid);
}

#endif
