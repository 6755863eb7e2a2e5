// Process look-up through /proc. Every read is of a file the kernel generates on demand, so a
// process may end between the directory walk and the read: that process is simply skipped.
#include "process/process_status.h"

#include "common/libfile.h"
#include "common/product_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Lets the /proc directory handle close itself on every return from iterateProcesses.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Reads a /proc file to its end in 4096-byte pieces; false when it cannot be opened or a read
// fails, in which case text may hold part of the file.
bool readWhole(const std::string& path, std::string& text) {
    zavik::UniqueFd fd(
        zavik::retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) {
        return false;
    }
    // Cleared only after a successful open; fillInfo reuses one string for stat and status, and
    // this clear keeps the two readings apart.
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = zavik::readSome(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// "pid (name) state ppid ...": the name may hold blanks and parentheses, so it ends at the last
// ")".
bool parseStat(const std::string& text, process_info& info) {
    // With "42 (a) b) S 1 ...", the first "(" and the last ")" give the name "a) b", and the rest
    // yields state 'S' and ppid 1.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // close < open rejects a text whose last ")" comes before its first "(".
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    info.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    long ppid = 0;
    if (!(rest >> info.state >> ppid)) {
        return false;
    }
    info.ppid = static_cast<pid_t>(ppid);
    return true;
}

// The "Uid:" and "Gid:" lines: real, effective, saved and file-system ids.
bool parseStatus(const std::string& text, process_info& info) {
    bool haveUid = false;
    bool haveGid = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        unsigned long real = 0;
        unsigned long effective = 0;
        // Lines without two numbers after the label, such as the "Name:" line, are skipped; only
        // the first two of the four ids are kept.
        if (!(fields >> label >> real >> effective)) {
            continue;
        }
        if (label == "Uid:") {
            info.uid = static_cast<uid_t>(real);
            info.euid = static_cast<uid_t>(effective);
            haveUid = true;
        } else if (label == "Gid:") {
            info.gid = static_cast<gid_t>(real);
            info.egid = static_cast<gid_t>(effective);
            haveGid = true;
        }
    }
    // Both lines are required, so missing either makes fillInfo skip the process.
    return haveUid && haveGid;
}

bool fillInfo(int flags, process_info& info) {
    const std::string base = "/proc/" + std::to_string(info.pid);
    std::string text;
    if ((flags & PROCESS_INFO_EXE) != 0) {
        char target[PATH_MAX];
        // readlink adds no NUL; a result that fills the whole buffer may be truncated, so it
        // counts as a failure and the process is skipped.
        const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) {
            return false;
        }
        info.exe.assign(target, static_cast<std::size_t>(n));
    }
    // The checks run in the order exe, cmdline, stat, status, and the first failure skips the
    // process; fields whose flag is absent keep their defaults.
    if ((flags & PROCESS_INFO_CMDLINE) != 0 && !readWhole(base + "/cmdline", info.cmdline)) {
        return false;
    }
    if ((flags & PROCESS_INFO_STAT) != 0 &&
        !(readWhole(base + "/stat", text) && parseStat(text, info))) {
        return false;
    }
    if ((flags & PROCESS_INFO_STATUS) != 0 &&
        !(readWhole(base + "/status", text) && parseStatus(text, info))) {
        return false;
    }
    return true;
}

bool isPid(const char* name) {
    // Only names made wholly of digits are processes, so an empty name, ".", ".." and named
    // entries such as "self" are rejected.
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (!std::isdigit(static_cast<unsigned char>(*name))) {
            return false;
        }
    }
    return true;
}

struct PathSearch {
    const char* path;
    pid_t found;
};

int matchPath(const process_info& info, void* context) {
    auto* search = static_cast<PathSearch*>(context);
    // Returning 0 ends the walk at the first exact match, and 1 continues it.
    if (info.exe == search->path) {
        search->found = info.pid;
        return 0;
    }
    return 1;
}

} // namespace

int iterateProcesses(int flags, process_callback callback, void* context) {
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc) {
        zavik_log(ZAVIK_LOG_ERR, "unable to open /proc filesystem: %s\n", std::strerror(errno));
        return -1;
    }
    int result = 1;
    while (const dirent* entry = readdir(proc.get())) {
        if (!isPid(entry->d_name)) {
            continue;
        }
        process_info info;
        // isPid has already checked that the name is all digits, so strtol reads the whole name.
        info.pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (!fillInfo(flags, info)) {
            continue;
        }
        result = callback(info, context);
        // A result of 0 or below is returned at once, so a negative callback result comes back
        // unchanged, just as -1 does for /proc.
        if (result <= 0) {
            return result;
        }
    }
    return result;
}

pid_t findProcessByPath(const char* path) {
    PathSearch search{path, -1};
    // The walk's result is not needed: found stays -1 when /proc cannot be opened or nothing
    // matches.
    iterateProcesses(PROCESS_INFO_EXE, matchPath, &search);
    return search.found;
}
