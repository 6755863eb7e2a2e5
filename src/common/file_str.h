// The line editor for small text files (delivery instruction files, handler parameter files):
// append lines, prepend lines, remove equal lines, remove lines by pattern.
//
// Each call holds the hashed lock of the path (op_locks.h) for its whole read-modify-write
// cycle, so concurrent runs, and the class-based writers that lock the same path string,
// serialise. The result is 0 on success and 1 on failure, after a message (messlog2); a failed
// write of the replacement file ends the process.
#ifndef MAILVANE_COMMON_FILE_STR_H
#define MAILVANE_COMMON_FILE_STR_H

// Actions.
constexpr int FILE_STR_ADD = 0;            // with FILE_STR_PREPEND or FILE_STR_APPEND
constexpr int FILE_STR_REMOVE = 1;         // every line equal to a given line
constexpr int FILE_STR_REMOVE_PATTERN = 2; // with FILE_STR_PREFIX, _SUFFIX or _SUBSTRING

// Modes of FILE_STR_ADD.
constexpr int FILE_STR_PREPEND = 0;
constexpr int FILE_STR_APPEND = 1;

// Modes of FILE_STR_REMOVE_PATTERN.
constexpr int FILE_STR_PREFIX = 0;
constexpr int FILE_STR_SUFFIX = 1;
constexpr int FILE_STR_SUBSTRING = 2;

extern "C" {

// lines is a null-terminated array; a line may end in a line feed, which is ignored when lines
// are compared and supplied when lines are written.
//
// Appending creates a missing file (owner: the process, mode from the umask). Removing and
// prepending replace the file through a temporary sibling renamed over it, and need the file to
// exist. A changed file keeps its owner, group and mode. The target must be a regular file with a
// single link: a symbolic or hard link at path makes the call fail without touching what it
// leads to. Any other action, or FILE_STR_ADD with another mode, changes nothing and succeeds.
int file_strings(const char* path, const char** lines, int action, int mode);
int file_str(const char* path, const char* line, int action, int mode);
}

#endif
