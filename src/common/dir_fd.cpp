// Directories opened by descriptor. The open is a single openat with O_DIRECTORY | O_NOFOLLOW,
// which Linux answers with ENOTDIR for a symbolic link at the name; only when the caller wants
// ELOOP for a link is the name examined again, and that fstatat only chooses the error number.
#include "common/dir_fd.h"

#include "common/libfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace zavik {

namespace {

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

UniqueFd openDirectoryAt(int parentFd, const char* name, LinkRefusal link) {
    UniqueFd fd(retryOnEintr([&] {
        return ::openat(parentFd, name,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat st {};
    if (!fd.valid() && errno == ENOTDIR && link == LinkRefusal::loop &&
        ::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    return fd;
}

DirPtr streamDirectory(UniqueFd& fd) {
    DirPtr dir(fd.valid() ? ::fdopendir(fd.get()) : nullptr);
    if (dir) {
        (void)fd.release(); // the stream owns it now
    }
    return dir;
}

DirPtr listDirectory(int dirFd) {
    UniqueFd fd = openDirectoryAt(dirFd, ".");
    return streamDirectory(fd);
}

const dirent* nextEntry(DIR* dir) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr || !isDotOrDotDot(entry->d_name)) {
            return entry;
        }
    }
}

void removeDeadWritersFiles(int dirFd,
                            const std::function<bool(const char* name, pid_t& pid)>& writerOf) {
    const DirPtr entries = listDirectory(dirFd);
    if (!entries)
        return;
    const pid_t self = getpid();
    while (const dirent* entry = nextEntry(entries.get())) {
        pid_t pid = 0;
        struct stat st {};
        if (!writerOf(entry->d_name, pid) || pid == self || kill(pid, 0) == 0 || errno != ESRCH ||
            fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(st.st_mode))
            continue;
        (void)unlinkat(dirFd, entry->d_name, 0);
    }
}

SavedWorkingDir::SavedWorkingDir()
    : fd_(retryOnEintr([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); })) {}

int SavedWorkingDir::restore() const noexcept {
    return fd_.valid() ? ::fchdir(fd_.get()) : -1;
}

} // namespace zavik
