// Whole-file copies.
//
// copy_file writes the destination in place under the hashed lock of the destination path; the
// destination may lie in a directory that the mail user can write (attachments), so a symbolic
// or hard link planted there makes the copy fail instead of being followed. copy_file_atomic
// writes a mkstemp sibling, gives it owner and mode on its descriptor and renames it over the
// destination, so readers see the old file or the new one, never a part; a link at the
// destination is replaced, not followed. copy_file_atomic_fd copies from a descriptor the caller
// has opened and examined, so a source name swapped for a link after that check is never read.
#ifndef MAILVANE_COMMON_COPY_FILE_H
#define MAILVANE_COMMON_COPY_FILE_H

#include <sys/types.h>

extern "C" {

// Copies source to destination ("-": standard output); a new destination gets the source's
// permission bits (less the umask). 0 on success (also when both name the same string),
// 1 on failure after a message.
int copy_file(const char* source, const char* destination);

// Replaces destination by a copy of source owned by uid:gid with mode. Every failure ends the
// process with status 1 after a message; the temporary file is removed first.
void copy_file_atomic(const char* source, const char* destination, uid_t uid, gid_t gid,
                      mode_t mode);

// The same from the open descriptor source_fd: copies what is left to read from it (source only
// names it in messages) and leaves it open. Steps, messages and endings are copy_file_atomic's.
void copy_file_atomic_fd(int source_fd, const char* source, const char* destination, uid_t uid,
                         gid_t gid, mode_t mode);
}

#endif
