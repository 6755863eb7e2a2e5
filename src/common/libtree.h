// Directory trees: creation with owner and mode, creation along a path, and removal.
//
// make_dir_rec / make_dir_p and rm_tree end the process (status 1, after the message) on a
// failure they cannot get past; createNestedDirectory only reports through its result and errno.
// rm_tree never follows a symbolic link: a link is removed, never what it points to, also when a
// directory in the tree is swapped for a link while the removal runs.
#ifndef MAILVANE_COMMON_LIBTREE_H
#define MAILVANE_COMMON_LIBTREE_H

#include <sys/types.h>

extern "C" {

// Creates path and its missing parents, outermost first: the parents with mode & 0777, path with
// mode (both less the umask); each directory created is given uid:gid. An existing directory is
// left as it is. Returns 0; a directory that cannot be created ends the process.
int make_dir_rec(char* path, uid_t uid, gid_t gid, mode_t mode);
int make_dir_p(const char* path, uid_t uid, gid_t gid, mode_t mode);

// Creates every missing directory along path, the last component included, with mode 0755 and
// the process's owner. 1 on success, 0 on failure with errno set (ENOTDIR when a component
// exists and is not a directory).
int createNestedDirectory(const char* path);

// Removes the file or link at path, or the directory tree at path: its content, and the
// directory itself when remove_top is not 0. A missing path is fine.
void rm_tree(const char* path, int remove_top);
}

#endif
