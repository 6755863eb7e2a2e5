// The plain fork/exec functions: run one program with its standard streams on given
// descriptors, or with its standard output and standard error captured.
//
// Setup failures in the parent (fork, pipe) end the process through messlog2; failures of the
// child before exec end the child with status 255 and a message on its standard error. Results
// are the program's exit code, -1 when it was killed by a signal or could not be waited for.
// Captured text is NUL-terminated, allocated with malloc and freed by the caller.
#ifndef MAILVANE_PROCESS_FORKEXEC_H
#define MAILVANE_PROCESS_FORKEXEC_H

#include <sys/types.h>

#include <cstddef>

extern "C" {

// Starts path with argv; in, out and err become its descriptors 0, 1 and 2: a descriptor equal
// to the stream's own number stays, -1 is "/dev/null" (read-write), any other descriptor is
// moved there. Every other descriptor is closed in the child. The child's pid.
pid_t fork_execv_pipes(int in, int out, int err, const char* path, char* const argv[]);

// Runs path with argv, standard input inherited, and waits for it. *out and *err receive the
// captured streams (either pointer may be null to discard that stream). The exit code, or -1.
int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]);

// Runs path like fork_execv_getouterr. When quiet is 0 and the result is not 0, the captured
// standard output goes to standard error unchanged, then "<path> execution failed:" and the
// captured standard error (or "<path> execution failed (no output)") through messlog2.
int fork_execv_log(const char* path, char* const argv[], int quiet);

// Reads one chunk from fd into *buf at *len, growing *buf (size *size, NUL-terminated) in steps
// of 4096 bytes. The bytes read, 0 at end of file, -1 with errno (also when memory runs out).
ssize_t read_to_buf(int fd, char** buf, size_t* size, size_t* len);
}

#endif
