// Directory trees.
//
// rm_tree works on descriptors: every directory is opened relative to its parent's descriptor
// with O_NOFOLLOW and O_DIRECTORY and its entries are examined and removed relative to its own,
// so a directory replaced by a symbolic link between the examination and the opening is refused
// instead of followed, and the process's working directory is never changed. make_dir_rec sets
// the owner with lchown, which cannot reach through a link swapped in for the new directory.
#include "common/libtree.h"

#include "common/UniqueFd.h"
#include "common/dir_fd.h"
#include "common/liblog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

void makeOneDir(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    if (mkdir(path.c_str(), mode) < 0) {
        if (errno == EEXIST) {
            return;
        }
        messlog2(1, 1, "Cannot create directory %s: %s", path.c_str(), std::strerror(errno));
    }
    if (lchown(path.c_str(), uid, gid) < 0) {
        messlog2(0, 1, "Cannot chown %s: %s", path.c_str(), std::strerror(errno));
    }
}

int makeDirTree(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    // The parts before each "/" but a leading one, innermost first.
    std::vector<std::string> parents;
    std::string::size_type slash = path.rfind('/');
    while (slash != std::string::npos && slash != 0) {
        parents.push_back(path.substr(0, slash));
        slash = path.rfind('/', slash - 1);
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        makeOneDir(*it, uid, gid, mode & 0777);
    }
    makeOneDir(path, uid, gid, mode);
    return 0;
}

// 1 when prefix is (now) a directory, else 0 with errno set.
int ensureDirectory(const std::string& prefix) {
    struct stat st {};
    if (stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 1;
        }
        errno = ENOTDIR;
        return 0;
    }
    if (errno != ENOENT) {
        return 0;
    }
    return mkdir(prefix.c_str(), 0755) == 0 ? 1 : 0;
}

// Empties the directory name (relative to parentFd; shown is its path for messages) and removes
// it when removeSelf.
void removeDirectory(int parentFd, const char* name, const std::string& shown, bool removeSelf) {
    zavik::UniqueFd fd = zavik::openDirectoryAt(parentFd, name);
    zavik::DirPtr dir = zavik::streamDirectory(fd);
    if (!dir) {
        messlog2(1, 1, "Unable to open dir %s: %s\n", shown.c_str(), std::strerror(errno));
    }
    const int dfd = dirfd(dir.get());

    while (const dirent* entry = zavik::nextEntry(dir.get())) {
        const std::string entryPath = shown + "/" + entry->d_name;
        struct stat st {};
        if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno == ENOENT) {
                continue;
            }
            messlog2(1, 1, "Unable to check directory entry %s: %s\n", entryPath.c_str(),
                     std::strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            removeDirectory(dfd, entry->d_name, entryPath, true);
        } else if (unlinkat(dfd, entry->d_name, 0) < 0 && errno != ENOENT) {
            messlog2(1, 1, "Unable to unlink directory entry %s: %s\n", entryPath.c_str(),
                     std::strerror(errno));
        }
    }
    if (errno != 0) {
        messlog2(1, 1, "Unable to check directory entry %s: %s\n", shown.c_str(),
                 std::strerror(errno));
    }

    if (closedir(dir.release()) < 0) {
        messlog2(1, 1, "Unable to close dir %s: %s\n", shown.c_str(), std::strerror(errno));
    }
    if (removeSelf && unlinkat(parentFd, name, AT_REMOVEDIR) < 0 && errno != ENOENT) {
        messlog2(1, 1, "Unable to remove dir %s: %s\n", shown.c_str(), std::strerror(errno));
    }
}

} // namespace

extern "C" {

int make_dir_rec(char* path, uid_t uid, gid_t gid, mode_t mode) {
    return makeDirTree(path, uid, gid, mode);
}

int make_dir_p(const char* path, uid_t uid, gid_t gid, mode_t mode) {
    return makeDirTree(path, uid, gid, mode);
}

int createNestedDirectory(const char* path) {
    const std::string whole(path);
    for (std::string::size_type i = 1; i < whole.size(); ++i) {
        if (whole[i] == '/' && ensureDirectory(whole.substr(0, i)) == 0) {
            return 0;
        }
    }
    return ensureDirectory(whole);
}

void rm_tree(const char* path, int remove_top) {
    struct stat st {};
    if (lstat(path, &st) < 0) {
        if (errno == ENOENT) {
            return;
        }
        messlog2(1, 1, "Unable to check directory entry %s: %s\n", path, std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
        if (unlink(path) < 0 && errno != ENOENT) {
            messlog2(1, 1, "Unable to unlink entry %s: %s\n", path, std::strerror(errno));
        }
        return;
    }
    removeDirectory(AT_FDCWD, path, path, remove_top != 0);
}
}
