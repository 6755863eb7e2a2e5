// The sibling replacement file. The descriptor is close-on-exec, and discard() keeps errno, so a
// caller can report the error of the step that failed after the file is gone.
#include "common/SiblingTempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zavik {

SiblingTempFile::SiblingTempFile(const std::string& target)
    : target_(target), name_(target + ".XXXXXX") {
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
