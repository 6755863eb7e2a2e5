// One child program, started so that any failure between fork and a successful exec comes back
// to the parent as an exception of the type the child caught.
//
// The child reports over a private close-on-exec control pipe: a record of NUL-ended fields
// ("ET: " type, "EM: " message, "EC: " errno for a SystemError), then it ends with status 67
// (SystemError), 66 (another standard exception) or 65 (anything else). When exec succeeds the
// pipe closes with nothing written. The parent reads the pipe in waitExec() and rethrows.
//
// Failures in the parent throw before the child exists (zavik::SystemError with the step's name,
// std::invalid_argument for a bad descriptor code); descriptors created so far are released.
// The launcher never waits for or signals the child on its own: waitExit() reaps it, and a child
// whose waitExec() threw still has to be reaped by the caller.
#ifndef MAILVANE_PROCESS_PROCESSLAUNCH_H
#define MAILVANE_PROCESS_PROCESSLAUNCH_H

#include "process/FdOwner.h"

#include <sys/types.h>

#include <functional>

namespace zavik {
namespace process {

// Codes for a child's standard streams; a code of 0 or more is a descriptor the caller keeps.
constexpr int fdUnset = -1;        // rejected by the launcher; "not set" in pipe settings
constexpr int fdInherit = -2;      // the parent's descriptor, unchanged
constexpr int fdDevNull = -3;      // "/dev/null", read-only for stdin, write-only otherwise
constexpr int fdPipe = -4;         // a new pipe; the launcher keeps the parent's end
constexpr int fdSameAsStdout = -5; // stderr only: wherever stdout goes

// Child exit statuses after a failure before exec.
constexpr int exitSystemError = 67;
constexpr int exitStdException = 66;
constexpr int exitUnknownError = 65;

class ProcessLaunch {
public:
    // argv is null-terminated; path is the program; cwd null keeps the directory; envp null
    // inherits the environment (searchPath is ignored when envp is given). beforeExec, when not
    // empty, runs in the child just before exec. Returns once the child exists.
    ProcessLaunch(const char* const* argv, const char* path, const char* cwd,
                  const char* const* envp, bool closeOtherFds, bool searchPath, bool newSession,
                  const std::function<void()>& beforeExec, int stdinCode, int stdoutCode,
                  int stderrCode);
    ProcessLaunch(const ProcessLaunch&) = delete;
    ProcessLaunch& operator=(const ProcessLaunch&) = delete;
    // Closes what is still owned. A failed close throws SystemError("close") unless an
    // exception is already propagating; holders that cannot let a destructor throw call
    // close() first.
    ~ProcessLaunch() noexcept(false);

    // Waits until the child has executed its program or reported a failure, which is rethrown:
    // zavik::SystemError (an "EC: " that is not a decimal number counts as 0, and 0 means the
    // current errno), std::runtime_error, std::exception, or std::bad_exception for an unknown
    // type. Call it once.
    void waitExec();
    // Reaps the child; the raw wait status. SystemError("unable to wait for child process exit").
    int waitExit();
    // Closes every descriptor still owned; SystemError("close") after trying them all.
    void close();

    pid_t pid() const noexcept { return pid_; }
    int stdinFd() const noexcept { return stdin_.get(); }
    int stdoutFd() const noexcept { return stdout_.get(); }
    int stderrFd() const noexcept { return stderr_.get(); }
    // The parent's ends of the stream pipes, for callers that close or hand them on early.
    FdOwner& stdinEnd() noexcept { return stdin_; }
    FdOwner& stdoutEnd() noexcept { return stdout_; }
    FdOwner& stderrEnd() noexcept { return stderr_; }

private:
    pid_t pid_ = -1;
    FdOwner stdin_;
    FdOwner stdout_;
    FdOwner stderr_;
    FdOwner controlRead_;
    FdOwner controlWrite_;
};

// Child side: writes the ET and EM fields to fd; nothing when fd is negative.
void writeException(int fd, const char* type, const char* message) noexcept;

// Child side: writes ET, EM and "EC: " errorNumber, then ends the process with status 67.
[[noreturn]] void throwSystemError(int fd, const char* type, const char* message,
                                   int errorNumber) noexcept;

} // namespace process
} // namespace zavik

#endif
