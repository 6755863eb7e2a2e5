// Test support for the mail storage units in the sandboxed mail host: an empty mail-names root
// per test, a tree listing with owners and modes, and a child process in a private mount
// namespace where the host is broken in one way (popuser missing from /etc/passwd, or the
// mail-names root read-only), so that failure paths run against the real system.
#ifndef MAILVANE_TESTS_UNIT_MAIL_MAIL_STORAGE_SUPPORT_H
#define MAILVANE_TESTS_UNIT_MAIL_MAIL_STORAGE_SUPPORT_H

#include "support/files.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mailvane_test {

const std::string kMailnamesRoot = "/var/qmail/mailnames";

// Removes everything below the mail-names root, links not followed.
inline void emptyMailnamesRoot() {
    for (const auto& entry : std::filesystem::directory_iterator(kMailnamesRoot))
        std::filesystem::remove_all(entry.path());
}

inline std::string userName(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

inline std::string groupName(gid_t gid) {
    const group* gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// "owner:group mode" of path, links not followed, e.g. "popuser:popuser 0700".
inline std::string ownership(const std::string& path) {
    const struct stat st = lstatOf(path);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return userName(st.st_uid) + ":" + groupName(st.st_gid) + " " + mode;
}

// Every path below dir, relative to it, with its ownership ("d/m popuser:popuser 0700"); a
// symbolic link shows as "-> target". Sorted.
inline std::vector<std::string> treeOf(const std::string& dir) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string path = entry.path().string();
        const std::string relative = entry.path().lexically_relative(dir).string();
        lines.push_back(entry.is_symlink()
                            ? relative + " -> " + std::filesystem::read_symlink(path).string()
                            : relative + " " + ownership(path));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Exit status of a child whose broken host could not be set up.
constexpr int kNoBrokenHost = 98;

// Runs body like runCaptured, in a private mount namespace prepared by breakHost (false: the
// child exits with kNoBrokenHost, which a test treats as its own failure).
inline Captured runInBrokenHost(const std::function<bool()>& breakHost,
                                const std::function<int()>& body) {
    return runCaptured([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !breakHost())
            return kNoBrokenHost;
        return body();
    });
}

// For runInBrokenHost: /etc/passwd without popuser, through a bind mount of a filtered copy.
inline bool withoutPopuser() {
    char copy[] = "/tmp/mailvane-passwd-XXXXXX";
    const int fd = mkstemp(copy);
    if (fd < 0)
        return false;
    close(fd);
    std::ifstream in("/etc/passwd");
    std::ofstream out(copy);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("popuser:", 0) != 0)
            out << line << '\n';
    out.close();
    const bool mounted = out && mount(copy, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    unlink(copy); // the mount keeps the file alive
    return mounted && getpwnam("popuser") == nullptr;
}

// For runInBrokenHost: the mail-names root, with what it holds, read-only.
inline bool withReadOnlyMailnames() {
    const char* root = kMailnamesRoot.c_str();
    return mount(root, root, nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, root, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

} // namespace mailvane_test

#endif
