// The plain fork/exec family. The child between fork and exec writes only with unbuffered calls
// and ends with _exit, so the parent's unwritten stdio buffers are never written twice.
#include "process/forkexec.h"

#include "common/liblog.h"
#include "process/FdOwner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Each growth of a read buffer adds this many bytes; a buffer of 4096 bytes holding 4095 grows to
// 8192 before the next read.
constexpr std::size_t bufferStep = 4096;
// How long the capture loop waits for output before it checks whether the child has already ended.
constexpr int pollTimeoutMs = 1000;
// The status the child ends with when moving a descriptor or execv fails.
constexpr int childFailure = 255;

// A NUL-terminated text growing on the malloc heap, handed to the caller at the end.
struct Capture {
    // Allocated through the malloc family so the caller can free it; size counts the allocated
    // bytes and length the bytes read, without the terminating NUL.
    std::unique_ptr<char, zavik::FreeDeleter> text;
    std::size_t size = 0;
    std::size_t length = 0;

    // Hands ownership to the caller; when nothing was ever read it allocates one zeroed byte, so
    // the caller gets an empty string rather than null.
    char* take() {
        if (!text) {
            text.reset(static_cast<char*>(std::calloc(1, 1)));
        }
        return text.release();
    }
};

void closeEnd(zavik::FdOwner& fd) {
    fd.closeQuietly();
}

} // namespace

extern "C" {

pid_t fork_execv_pipes(int in, int out, int err, const char* path, char* const argv[]) {
    const pid_t pid = zavik::retryOnEintr([] { return ::fork(); });
    // A failed fork ends the process inside messlog2, as the library's contract has it, so a
    // negative pid never reaches the child code below.
    if (pid < 0) {
        messlog2(1, 1, "fork_execv_pipes: fork() failed");
    }
    if (pid > 0) {
        return pid;
    }
    const int wanted[3] = {in, out, err};
    // Targets are handled in the order 0, 1, 2, and a descriptor already equal to its target is
    // left alone, so fork_execv_pipes(0, 1, 2, ...) keeps all three inherited streams.
    for (int target = 0; target < 3; ++target) {
        int source = wanted[target];
        if (source == target) {
            continue;
        }
        if (source == -1) {
            // open returns the lowest free descriptor, which can be the target itself when that
            // stream was closed; dup2 then has nothing to move.
            source = zavik::retryOnEintr([] { return ::open("/dev/null", O_RDWR | O_NOCTTY); });
        }
        if (source < 0 || zavik::retryOnEintr([&] { return ::dup2(source, target); }) < 0) {
            (void)std::fprintf(stderr, "fork_execv: dup() failed: %s\n", std::strerror(errno));
            ::_exit(childFailure);
        }
        // Closing only when the numbers differ keeps a /dev/null descriptor that landed on its own
        // target open.
        if (source != target) {
            ::close(source);
        }
    }
    zavik::closeDescriptorsFrom(3, -1);
    ::execv(path, argv);
    (void)std::fprintf(stderr, "fork_execv: execv(\"%s\") failed: %s\n", path,
                       std::strerror(errno));
    ::_exit(childFailure);
}

ssize_t read_to_buf(int fd, char** buf, size_t* size, size_t* len) {
    // Grows when fewer than two bytes are free, because the read needs at least one byte and the
    // terminating NUL needs one more.
    if (*buf == nullptr || *size - *len < 2) {
        char* grown = static_cast<char*>(std::realloc(*buf, *size + bufferStep));
        if (grown == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *buf = grown;
        *size += bufferStep;
    }
    // Reads at most the free space minus one, so the NUL written below always fits; with size 4096
    // and length 0, up to 4095 bytes are read.
    const ssize_t n =
        zavik::retryOnEintr([&] { return ::read(fd, *buf + *len, *size - *len - 1); });
    // On 0 or -1 the length stays as it was, but the NUL is still written, so the buffer remains a
    // valid string.
    if (n > 0) {
        *len += static_cast<std::size_t>(n);
    }
    (*buf)[*len] = '\0';
    return n;
}

int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]) {
    zavik::PipeOwner outPipe;
    zavik::PipeOwner errPipe;
    try {
        outPipe = zavik::openPipe("pipe");
        errPipe = zavik::openPipe("pipe");
    } catch (...) {
        messlog2(1, 1, "fork_execv_getouterr: pipe() failed");
    }
    try {
        // Non-blocking read ends let a pass of the loop read a ready pipe without stalling; EAGAIN
        // is therefore not treated as an error below.
        zavik::setNonBlocking(outPipe.read.get(), "fcntl");
        zavik::setNonBlocking(errPipe.read.get(), "fcntl");
    } catch (...) {
        messlog2(1, 1, "fork_execv_getouterr: fcntl(O_NONBLOCK) failed");
    }

    // Standard input stays inherited (0), and the write ends become the child's descriptors 1 and
    // 2.
    const pid_t pid = fork_execv_pipes(0, outPipe.write.get(), errPipe.write.get(), path, argv);
    // The parent drops its own write ends; otherwise its reads would never see end of file after
    // the child exits.
    outPipe.write.closeQuietly();
    errPipe.write.closeQuietly();

    Capture captured[2];
    zavik::FdOwner* ends[2] = {&outPipe.read, &errPipe.read};
    bool reaped = false;
    int status = 0;
    bool waitFailed = false;
    // Runs until both read ends are closed, whether by end of file, a read error, a poll error or
    // the child being reaped.
    while (ends[0]->valid() || ends[1]->valid()) {
        pollfd polled[2];
        nfds_t count = 0;
        // Maps each slot of polled back to its stream, since a closed stream leaves no slot; with
        // only standard error open, polled[0] is stream 1.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (ends[i]->valid()) {
                polled[count] = {ends[i]->get(), POLLIN, 0};
                which[count++] = i;
            }
        }
        const int ready = ::poll(polled, count, pollTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            (void)std::fprintf(stderr, "fork_exec*: poll() failed: %s\n", std::strerror(errno));
            closeEnd(*ends[0]);
            closeEnd(*ends[1]);
            break;
        }
        if (ready == 0) {
            // Quiet for a second: a grandchild may hold the pipes after the program has ended.
            const pid_t done =
                zavik::retryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
            // A failed waitpid also ends the loop; it skips the final blocking wait and makes the
            // result -1.
            if (done == pid || done < 0) {
                reaped = true;
                waitFailed = done < 0;
                closeEnd(*ends[0]);
                closeEnd(*ends[1]);
            }
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            // Any set revents, POLLHUP included, leads to a read; end of file then shows as 0 and
            // closes that end.
            if (polled[k].revents == 0) {
                continue;
            }
            Capture& into = captured[which[k]];
            // read_to_buf works on a raw pointer that realloc may move, so ownership is taken out
            // and put back around the call.
            char* raw = into.text.release();
            const ssize_t n = read_to_buf(polled[k].fd, &raw, &into.size, &into.length);
            into.text.reset(raw);
            if (n == 0) {
                closeEnd(*ends[which[k]]);
            } else if (n < 0 && errno != EAGAIN) {
                (void)std::fprintf(stderr, "fork_exec*: read(pipe) failed: %s\n",
                                   std::strerror(errno));
                closeEnd(*ends[which[k]]);
            }
        }
    }
    // When both streams ended by end of file, the child has not been waited for yet, and this wait
    // blocks until it ends.
    if (!reaped) {
        waitFailed = zavik::retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0;
    }

    if (out != nullptr) {
        *out = captured[0].take();
    }
    if (err != nullptr) {
        *err = captured[1].take();
    }
    // A child killed by a signal, or one whose wait failed, gives -1; otherwise its exit code is
    // returned, which is 255 when its own exec failed.
    if (waitFailed || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int fork_execv_log(const char* path, char* const argv[], int quiet) {
    char* rawOut = nullptr;
    char* rawErr = nullptr;
    const int result = fork_execv_getouterr(&rawOut, &rawErr, path, argv);
    std::unique_ptr<char, zavik::FreeDeleter> out(rawOut);
    std::unique_ptr<char, zavik::FreeDeleter> err(rawErr);
    // Nothing is logged on success or when quiet is set; the captured texts are freed by the
    // owners in every case.
    if (quiet == 0 && result != 0) {
        (void)std::fputs(out.get(), stderr);
        (void)std::fflush(stderr);
        // The failure is the program's, not a system call's: no stale errno suffix.
        errno = 0;
        // An empty captured standard error selects the no-output message.
        if (err.get()[0] != '\0') {
            messlog2(0, 1, "%s execution failed:\n%s", path, err.get());
        } else {
            messlog2(0, 1, "%s execution failed (no output)", path);
        }
    }
    return result;
}
}
