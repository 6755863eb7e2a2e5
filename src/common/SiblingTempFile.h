// zavik::SiblingTempFile: the replacement of a file, written beside it and renamed over it.
//
// The temporary file is target + "." + the writer's pid + ".XXXXXX", created by mkstemp (O_EXCL,
// mode 0600), so a name planted in the directory by another user is never opened, and it lies in
// the target's own directory, so the rename that puts it in place is atomic: readers see the old
// file or the new one, never a part, and a link standing at the target is replaced, not written
// through.
//
// A writer killed before its rename leaves its temporary file behind; the pid in the name says
// whose it was. Before making its own, a writer removes the regular files of that form beside
// the same target whose writer no longer runs, so the next replacement of a file clears what a
// killed one left. A live writer's file (its pid runs) is never touched.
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
    // derived: a program makes files of the temporary file's name with this prefix and suffix
    // (a table built from a source, and that program's own temporary file); what a killed
    // writer left under the name plus the suffix, or the prefix, the name and the suffix, is
    // removed too.
    struct Derived {
        const char* prefix;
        const char* suffix;
    };
    explicit SiblingTempFile(const std::string& target)
        : SiblingTempFile(target, Derived{"", ""}) {}
    SiblingTempFile(const std::string& target, Derived derived);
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
    // Closes and removes the file now: 0, or -1 with errno (the file is then still ours).
    int remove() noexcept;

private:
    std::string target_;
    std::string name_;
    UniqueFd fd_;
    bool present_ = false;
};

} // namespace zavik

#endif
