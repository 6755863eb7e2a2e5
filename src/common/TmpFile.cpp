// Temporary output files. The stream buffer of TmpFile owns the mkstemp descriptor from the
// moment it is built (it closes it even when its own construction fails part-way).
#include "common/TmpFile.h"

#include "common/ExSystemError.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace zavik {

namespace {

constexpr std::size_t kBufferSize = 2048;

// Creates the file; name is the template and receives the final name.
UniqueFd createTemporary(std::string& name) {
    UniqueFd fd(mkostemp(&name[0], O_CLOEXEC));
    if (!fd.valid()) {
        throwSystemError("mkstemp() failed: ", errno);
    }
    return fd;
}

} // namespace

TmpFileBase::TmpFileBase(const std::string& prefix)
    : name_(prefix + "XXXXXX"),
      buf_(createTemporary(name_).release(), std::ios_base::out, kBufferSize) {}

TmpFile::TmpFile(const std::string& prefix, bool autoclean)
    : TmpFileBase(prefix), std::ostream(&buf_), autoclean_(autoclean) {}

TmpFile::~TmpFile() {
    if (autoclean_ && ::unlink(name_.c_str()) < 0) {
        std::cerr << "TmpFile autoclean failed: " << std::strerror(errno) << std::endl;
    }
    (void)buf_.close();
}

void TmpFile::close() {
    if (!buf_.is_open()) {
        setstate(std::ios_base::failbit);
        return;
    }
    const bool flushed = buf_.pubsync() == 0 && ::fsync(buf_.fd()) == 0;
    const bool closed = buf_.close() != nullptr;
    if (!flushed || !closed) {
        setstate(std::ios_base::failbit);
    }
}

AutocleanOFStream::AutocleanOFStream(const std::string& fileName, std::ios_base::openmode mode)
    : std::ofstream(fileName, mode), fileName_(fileName) {}

AutocleanOFStream::~AutocleanOFStream() {
    const int saved = errno;
    (void)::unlink(fileName_.c_str());
    errno = saved;
    close();
}

} // namespace zavik
