// The sibling replacement file. The descriptor is close-on-exec, and discard() keeps errno, so a
// caller can report the error of the step that failed after the file is gone.
#include "common/SiblingTempFile.h"

#include "common/dir_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zavik {

namespace {

// Whether name is base + "." + a pid + "." + six characters of mkstemp's alphabet, alone or
// as a derived name; the pid.
bool leftoverOf(const std::string& base, std::string_view name, SiblingTempFile::Derived derived,
                pid_t& pid) {
    const std::string_view prefix = derived.prefix;
    const std::string_view suffix = derived.suffix;
    if (!suffix.empty() && name.size() > suffix.size() &&
        name.substr(name.size() - suffix.size()) == suffix) {
        name.remove_suffix(suffix.size());
        if (!prefix.empty() && name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
        }
    }
    const std::size_t length = name.size();
    if (length < base.size() + 9 || name.substr(0, base.size()) != base ||
        name[base.size()] != '.' || name[length - 7] != '.') {
        return false;
    }
    for (std::size_t i = length - 6; i < length; ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) {
            return false;
        }
    }
    unsigned long long value = 0;
    for (std::size_t i = base.size() + 1; i < length - 7; ++i) {
        if (name[i] < '0' || name[i] > '9' || value > 100000000) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    pid = static_cast<pid_t>(value);
    return pid > 0;
}

// Removes the temporary files of writers of target that were killed before their rename.
// Best effort: nothing here fails the replacement.
void removeLeftovers(const std::string& target, SiblingTempFile::Derived derived) noexcept {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) {
        return;
    }
    removeDeadWritersFiles(dirFd.get(), [&](const char* name, pid_t& pid) {
        return leftoverOf(base, name, derived, pid);
    });
}

} // namespace

SiblingTempFile::SiblingTempFile(const std::string& target, Derived derived)
    : target_(target), name_(target + "." + std::to_string(getpid()) + ".XXXXXX") {
    const int saved = errno;
    removeLeftovers(target, derived);
    errno = saved;
    fd_ = UniqueFd(mkostemp(&name_[0], O_CLOEXEC));
    present_ = fd_.valid();
}

int SiblingTempFile::close() noexcept {
    if (fsync(fd_.get()) < 0) {
        const int saved = errno;
        fd_.close();
        errno = saved;
        return -1;
    }
    return fd_.close();
}

int SiblingTempFile::commit() noexcept {
    if (::rename(name_.c_str(), target_.c_str()) < 0) {
        return -1;
    }
    present_ = false;
    return 0;
}

int SiblingTempFile::remove() noexcept {
    (void)fd_.close();
    if (present_ && ::unlink(name_.c_str()) < 0) {
        return -1;
    }
    present_ = false;
    return 0;
}

void SiblingTempFile::discard() noexcept {
    const int saved = errno;
    fd_.close();
    if (present_) {
        (void)::unlink(name_.c_str());
        present_ = false;
    }
    errno = saved;
}

} // namespace zavik
