// Plain file utilities (empty files, owner and mode, first-line reads, user look-ups) and the
// descriptor helpers shared by the file units.
//
// Root works here on paths inside directories that the mail user owns. Such a path is opened
// with O_NOFOLLOW and O_NONBLOCK (a planted FIFO cannot stall the process), then checked on the
// descriptor: a regular file with one link, so that neither a symbolic nor a hard link planted by
// that user makes root truncate, write or re-own another file. Owner and mode are set on the
// descriptor, never by name, so the name cannot be swapped in between.
#include "common/libfile.h"

#include "common/liblog.h"
#include "common/string.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace zavik {

UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode, bool allowDirectory) {
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), openFlags, mode); }));
    if (!fd.valid()) {
        return fd;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) < 0) {
        return UniqueFd();
    }
    int refusal = 0;
    if (S_ISDIR(st.st_mode)) {
        refusal = allowDirectory ? 0 : EINVAL;
    } else if (!S_ISREG(st.st_mode)) {
        refusal = EINVAL;
    } else if (st.st_nlink > 1) {
        refusal = EMLINK;
    }
    if (refusal != 0) {
        fd.close();
        errno = refusal;
        return UniqueFd();
    }
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd.get(), F_SETFL, openFlags & ~O_NONBLOCK) < 0) {
        return UniqueFd();
    }
    if ((flags & O_TRUNC) != 0 && retryOnEintr([&] { return ftruncate(fd.get(), 0); }) < 0) {
        return UniqueFd();
    }
    return fd;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = retryOnEintr([&] { return ::write(fd, p, size); });
        if (n < 0) {
            return false;
        }
        // A write of 0 bytes is simply tried again.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t readSome(int fd, void* data, std::size_t size) {
    return retryOnEintr([&] { return ::read(fd, data, size); });
}

} // namespace zavik

using zavik::UniqueFd;

extern "C" {

int create_empty_file(const char* path) {
    UniqueFd fd(zavik::retryOnEintr(
        [&] { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644); }));
    if (!fd.valid() || fd.close() < 0) {
        messlog2(0, 1, "Unable to truncate or create file %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int file_set_user_mode(const char* path, const char* user, mode_t mode) {
    errno = 0;
    const passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        messlog2(0, 1, "user %s not found", user);
        return -1;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    UniqueFd fd = zavik::openNoFollow(path, O_RDONLY, 0, true);
    if (!fd.valid() || fchown(fd.get(), uid, gid) < 0) {
        messlog2(0, 1, "ERROR: unable to chown %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    if (fchmod(fd.get(), mode) < 0) {
        messlog2(0, 1, "ERROR: unable to chmod %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int get_string_from_file(char* buffer, size_t size, const char* path) {
    zavik::FilePtr file(std::fopen(path, "re"));
    if (!file) {
        messlog2(0, 1, "Unable to open file %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::memset(buffer, 0, size);

    zavik::LineBuffer line;
    errno = 0;
    if (line.read(file.get()) < 0) {
        if (std::ferror(file.get()) != 0 || errno == ENOMEM) {
            messlog2(0, 1, "Unable to read line from file: %s\n", path);
            return -1;
        }
        return 0; // an empty file
    }

    const char* text = zavik_trim(line.data());
    const std::size_t textLength = std::strlen(text);
    if (textLength >= size) {
        messlog2(0, 1, "The buffer too short\n");
        return -1;
    }
    std::memcpy(buffer, text, textLength + 1);
    return 0;
}

uid_t zavik_ugid(const char* user, int want_gid) {
    errno = 0; // the message then carries a system error only when the look-up itself failed
    const passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        messlog2(0, 1, "Unable to getpwnam for user %s", user);
        return 0;
    }
    return want_gid != 0 ? pw->pw_gid : pw->pw_uid;
}
}
