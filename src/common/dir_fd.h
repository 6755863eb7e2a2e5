// Directories opened by descriptor, one step at a time, never through a symbolic link.
//
// The promise: a directory descriptor handed out here stands for a real directory that was
// reached without following a symbolic link in its last component, and what lies below it is
// reached relative to that descriptor, never by its path again. openDirectoryAt opens a name
// relative to a directory that is already open, with O_DIRECTORY | O_NOFOLLOW, so the check
// ("is this a directory?") and the use (the open) are one system call with nothing in between.
//
// The race it defends against: below the mail-names root the mail user owns every directory and
// can, at any moment, replace one of them by a symbolic link to /etc or to another mailbox. A
// walk by path (lstat the name, find a directory, then open the path) would follow a link
// swapped in between the lstat and the open, and root would then read, re-own or remove what it
// leads to. Here the link is refused (ENOTDIR, or ELOOP where the caller asks for it), and a
// directory that is renamed or replaced after it was opened changes nothing for the walk: the
// descriptor still stands for the directory that was examined. Only the starting point is
// reached by path (AT_FDCWD, or the caller's own root), and the components of such a path
// before its last are trusted as the caller's.
//
// Nothing here prints, throws or ends the process: a failure is an invalid descriptor or a null
// stream with errno set, which each caller turns into its own message. Descriptors are
// close-on-exec; a FIFO or device planted at a name is refused before it is opened, never
// waited on.
#ifndef MAILVANE_COMMON_DIR_FD_H
#define MAILVANE_COMMON_DIR_FD_H

#include "common/UniqueFd.h"

#include <dirent.h>
#include <sys/types.h>

#include <functional>

#include <memory>

namespace zavik {

// What openDirectoryAt reports for a symbolic link at the name.
enum class LinkRefusal {
    notDirectory, // ENOTDIR, the same as for any other entry that is not a directory
    loop,         // ELOOP, so that a planted link can be told from a plain file
};

// Opens name below the open directory parentFd (AT_FDCWD: the working directory), only when it
// is a directory itself. Invalid with errno otherwise: ENOENT when nothing is there, ENOTDIR for
// an entry that is not a directory (a symbolic link, even one to a directory, included unless
// link is LinkRefusal::loop), or whatever else openat reports.
UniqueFd openDirectoryAt(int parentFd, const char* name,
                         LinkRefusal link = LinkRefusal::notDirectory);

struct DirCloser {
    void operator()(DIR* dir) const noexcept { (void)closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The entries of the directory fd stands for, as a stream that owns the descriptor from then on
// (fd is left empty). Null with errno when fd is invalid (errno is then left as the failed open
// set it) or when fdopendir fails (fd then keeps the descriptor).
DirPtr streamDirectory(UniqueFd& fd);

// A stream of its own, with its own descriptor and position, of the directory dirFd stands for;
// null with errno.
DirPtr listDirectory(int dirFd);

// The next entry of dir other than "." and ".."; null at the end (errno 0) or on an error (errno
// set).
const dirent* nextEntry(DIR* dir);

// Removes the regular files of the directory dirFd that a writer process left behind when it was
// killed before its rename: writerOf(name, pid) says whether a name is such a temporary file and
// of which process. A file of a process that still runs, or of this one, is left alone, as is
// anything but a regular file. Best effort: nothing here fails or reports.
void removeDeadWritersFiles(int dirFd,
                            const std::function<bool(const char* name, pid_t& pid)>& writerOf);

// The working directory of the moment, held open so that the process can return to it even when
// its path has changed meanwhile.
class SavedWorkingDir {
public:
    SavedWorkingDir(); // valid() is false, with errno set, when it cannot be opened
    bool valid() const noexcept { return fd_.valid(); }
    // Changes back: 0, or -1 with errno.
    int restore() const noexcept;

private:
    UniqueFd fd_;
};

} // namespace zavik

#endif
