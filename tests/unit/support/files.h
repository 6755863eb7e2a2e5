// Fixtures for tests of the file utilities: a temporary directory removed with its content, small
// file helpers, the ids of the unprivileged user "nobody", and a child process in a private mount
// namespace whose /var/lock is a fresh tmpfs, so that hashed locks (LOCK_FILES_DIR) can be taken
// without creating or changing anything on the host.
#ifndef MAILVANE_TESTS_UNIT_SUPPORT_FILES_H
#define MAILVANE_TESTS_UNIT_SUPPORT_FILES_H

#include "support/captured.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mailvane_test {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/mailvane-files-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
        // Traversable, so that tests may act in it as an unprivileged user.
        chmod(name, 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline struct stat lstatOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot lstat " + path);
    return st;
}

// Names in dir, sorted, "." and ".." left out.
inline std::string listDir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : " ") + name;
    return out;
}

// Whether text starts with prefix; the failure shows both.
inline testing::AssertionResult startsWith(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << '"' << text << "\" does not start with \"" << prefix << '"';
}

// A link planted by another user where root is about to work, and the file of root's it leads
// to. Each link has a target of its own, so that the symbolic link's target has a single link.
struct PlantedLink {
    std::string path;   // the link
    std::string victim; // root's file, "secret\n", mode 0600
    int err;            // what a refusal reports: ELOOP (symbolic) or EMLINK (hard)
};

// Plants "symlinked" and "hardlinked" in dir, with their victims "symlinked-victim" and
// "hardlinked-victim".
inline std::vector<PlantedLink> plantLinks(const TempDir& dir) {
    std::vector<PlantedLink> links = {{dir / "symlinked", dir / "symlinked-victim", ELOOP},
                                      {dir / "hardlinked", dir / "hardlinked-victim", EMLINK}};
    for (const PlantedLink& l : links) {
        writeFile(l.victim, "secret\n");
        const bool planted = chmod(l.victim.c_str(), 0600) == 0 &&
                             (l.err == ELOOP ? symlink(l.victim.c_str(), l.path.c_str())
                                             : link(l.victim.c_str(), l.path.c_str())) == 0;
        if (!planted)
            throw std::runtime_error("cannot plant " + l.path);
    }
    return links;
}

// The victim still holds its content, owner and mode, and the link is still a link.
inline testing::AssertionResult untouched(const PlantedLink& l) {
    const struct stat victim = lstatOf(l.victim);
    const struct stat link = lstatOf(l.path);
    if (readFile(l.victim) != "secret\n" || victim.st_uid != 0 || victim.st_gid != 0 ||
        (victim.st_mode & 07777) != 0600)
        return testing::AssertionFailure() << l.victim << " was changed through " << l.path;
    if (l.err == ELOOP ? !S_ISLNK(link.st_mode) : link.st_ino != victim.st_ino)
        return testing::AssertionFailure() << l.path << " is no longer the planted link";
    return testing::AssertionSuccess();
}

struct Nobody {
    uid_t uid;
    gid_t gid;
};

inline Nobody nobody() {
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr)
        throw std::runtime_error("no user nobody");
    return {pw->pw_uid, pw->pw_gid};
}

// Waits until some process is blocked in flock on lockFile, as /proc/locks shows (a "->" line
// for the file's inode). This orders the steps of a lock test without assuming any timing; the
// bound only keeps a broken test from hanging. False when no waiter showed up.
inline bool waitForLockWaiter(const std::string& lockFile) {
    const std::string inode = ":" + std::to_string(lstatOf(lockFile).st_ino) + " ";
    for (int attempt = 0; attempt < 20000; ++attempt) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line))
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        usleep(1000);
    }
    return false;
}

// Exit status of a child whose lock sandbox could not be set up.
constexpr int kNoLockSandbox = 99;

// Runs body like runCaptured, in a private mount namespace where /var/lock is an empty tmpfs
// holding the lock directory (or not, with withLockDir false).
inline Captured runInLockSandbox(const std::function<int()>& body, bool withLockDir = true) {
    return runCaptured([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var/lock", "tmpfs", 0, "mode=0755") != 0 ||
            (withLockDir && mkdir("/var/lock/files", 0755) != 0))
            return kNoLockSandbox;
        return body();
    });
}

} // namespace mailvane_test

#define SKIP_WITHOUT_LOCK_SANDBOX(captured)                                                        \
    if ((captured).status == mailvane_test::kNoLockSandbox)                                        \
    GTEST_SKIP() << "no privilege for a private mount namespace"

#endif
