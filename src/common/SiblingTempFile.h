// zavik::SiblingTempFile: the replacement of a file, written beside it and renamed over it.
//
// The temporary file is target + ".XXXXXX", created by mkstemp (O_EXCL, mode 0600), so a name
// planted in the directory by another user is never opened, and it lies in the target's own
// directory, so the rename that puts it in place is atomic: readers see the old file or the new
// one, never a part, and a link standing at the target is replaced, not written through.
//
// Nothing here ends the process or throws; each step reports 0 or -1 with errno. Destruction
// removes the temporary file unless commit() has renamed it over the target, so a half-written
// replacement is never put in place by accident.
#ifndef MAILVANE_COMMON_SIBLINGTEMPFILE_H
#define MAILVANE_COMMON_SIBLINGTEMPFILE_H

#include "common/UniqueFd.h"

#include <string>

namespace zavik {

class SiblingTempFile {
public:
    explicit SiblingTempFile(const std::string& target);
    SiblingTempFile(const SiblingTempFile&) = delete;
    SiblingTempFile& operator=(const SiblingTempFile&) = delete;
    ~SiblingTempFile() { discard(); }

    // False when mkstemp failed (errno tells why).
    bool valid() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    const std::string& name() const noexcept { return name_; }

    // Makes the content durable and closes the file: 0, or -1 with errno.
    int close() noexcept;
    // Renames the closed file over the target: 0, or -1 with errno (the file is then still ours).
    int commit() noexcept;
    // Closes and removes the file unless it was committed, keeping errno.
    void discard() noexcept;

private:
    std::string target_;
    std::string name_;
    UniqueFd fd_;
    bool present_ = false;
};

} // namespace zavik

#endif
