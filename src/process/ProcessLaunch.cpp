// Process launch with exec-failure reporting.
//
// Between fork and exec the child runs only this file's code and ends with _exit: exit() would
// run the parent's atexit handlers and static destructors and flush the parent's unwritten stdio
// buffers a second time, so the caller's pending output would appear twice.
#include "process/ProcessLaunch.h"

#include "common/ExSystemError.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace zavik {
namespace process {

namespace {

// Size of each read from the control pipe; the messages are gathered in a string, so this only
// bounds one read and not the message length.
constexpr std::size_t controlChunk = 1024;
// Every control field begins with a four-character tag such as "ET: ", which waitExec splits off
// by this length.
constexpr std::size_t tagLength = 4;

// Everything the child needs, prepared in the parent before fork.
struct ChildPlan {
    const char* const* argv;
    const char* path;
    const char* cwd;
    const char* const* envp;
    bool closeOtherFds;
    bool searchPath;
    bool newSession;
    // A pointer to the constructor's argument, called only in the child before exec; an empty
    // function is skipped.
    const std::function<void()>* beforeExec;
    int controlRead;
    int controlWrite;
    // Closed first in the child so that the child holds only its own ends.
    int parentEnds[3]; // the parent's ends of the stream pipes, -1 when none
    int sources[3];    // what goes onto descriptors 0, 1 and 2; -1 leaves it alone
    bool created[3];   // the source was opened by the launcher and is closed after dup2
};

// One control-pipe field: tag, value, NUL, as a single write where the pipe allows it.
void writeField(int fd, const char* tag, const char* value) noexcept {
    char nul = '\0';
    iovec parts[3] = {{const_cast<char*>(tag), std::strlen(tag)},
                      {const_cast<char*>(value), std::strlen(value)},
                      {&nul, 1}};
    // Partial writes are resumed. For example, with a 4-byte tag, a 10-byte value and the NUL, a
    // write of 6 bytes skips the tag and then continues at offset 2 of the value with 8 bytes
    // left. An error or a zero-byte write gives up silently, since the child exits right after.
    int first = 0;
    while (first < 3) {
        const ssize_t n = retryOnEintr([&] { return ::writev(fd, parts + first, 3 - first); });
        if (n <= 0) {
            return;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < 3 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < 3) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

// Raises the SystemError that runChild catches and forwards over the control pipe.
[[noreturn]] void failInChild(const char* what) {
    zavik::throwSystemError(what, errno);
}

void closeInChild(int fd) {
    // EINTR from close counts as success, and the descriptor is not closed a second time.
    if (fd >= 0 && ::close(fd) < 0 && errno != EINTR) {
        failInChild("close");
    }
}

void runChildSteps(const ChildPlan& plan) {
    closeInChild(plan.controlRead);
    for (int fd : plan.parentEnds) {
        closeInChild(fd);
    }
    static const char* const dupNames[3] = {"stdin dup2", "stdout dup2", "stderr dup2"};
    // Targets go in the order 0, 1, 2, so a stderr source of 1 (same as stdout) copies the stdout
    // that is already in place.
    for (int target = 0; target < 3; ++target) {
        const int source = plan.sources[target];
        if (source < 0 || source == target) {
            continue;
        }
        if (retryOnEintr([&] { return ::dup2(source, target); }) < 0) {
            failInChild(dupNames[target]);
        }
        // Only descriptors the launcher opened are closed after the copy; a descriptor the caller
        // passed stays open in the child as well.
        if (plan.created[target]) {
            closeInChild(source);
        }
    }
    if (plan.cwd != nullptr && retryOnEintr([&] { return ::chdir(plan.cwd); }) < 0) {
        failInChild("cwd chdir");
    }
    if (plan.closeOtherFds) {
        // The control write end is spared so that a later failure can still be reported; being
        // close-on-exec, it closes by itself on a successful exec.
        closeDescriptorsFrom(3, plan.controlWrite);
    }
    if (plan.newSession && ::setsid() < 0) {
        failInChild("setsid");
    }
    // Runs last, after the streams, working directory and descriptors are set; anything it throws
    // is reported like any other child failure.
    if (*plan.beforeExec) {
        (*plan.beforeExec)();
    }
    auto argv = const_cast<char* const*>(plan.argv);
    // An explicit environment uses path as given with execve, so searchPath has no effect then;
    // searchPath alone searches PATH with the inherited environment.
    if (plan.envp != nullptr) {
        retryOnEintr(
            [&] { return ::execve(plan.path, argv, const_cast<char* const*>(plan.envp)); });
        failInChild("execve");
    }
    if (plan.searchPath) {
        retryOnEintr([&] { return ::execvp(plan.path, argv); });
        failInChild("execvp");
    }
    retryOnEintr([&] { return ::execv(plan.path, argv); });
    failInChild("execv");
}

// Every path out of here ends in _exit: a SystemError goes out as type, message and error code,
// and other exceptions as type and message only.
[[noreturn]] void runChild(const ChildPlan& plan) noexcept {
    const int control = plan.controlWrite;
    try {
        runChildSteps(plan);
    } catch (const SystemError& e) {
        throwSystemError(control, "SystemError", e.what(), e.error());
    } catch (const std::runtime_error& e) {
        writeException(control, "std::runtime_error", e.what());
        ::_exit(exitStdException);
    } catch (const std::exception& e) {
        writeException(control, "std::exception", e.what());
        ::_exit(exitStdException);
    } catch (...) {
        // An unknown exception is reported as a runtime_error "unknown error", but its exit status
        // stays distinct.
        writeException(control, "std::runtime_error", "unknown error");
        ::_exit(exitUnknownError);
    }
    ::_exit(exitUnknownError); // runChildSteps returns only by exec
}

// Prepares one standard stream of the child: returns the descriptor to put onto it (-1 leaves
// it alone) and fills the parent's and the child's new ends.
int prepareStream(int code, bool input, const char* name, FdOwner& parentEnd, FdOwner& childEnd) {
    // The name prefixes every error message, for example "stdout pipe".
    const std::string prefix(name);
    switch (code) {
    case fdInherit:
        return -1;
    case fdDevNull:
        childEnd = openDevNull(input ? O_RDONLY : O_WRONLY, (prefix + " /dev/null open").c_str());
        return childEnd.get();
    case fdPipe: {
        PipeOwner ends = openPipe((prefix + " pipe").c_str());
        // For input the parent keeps the write end and the child reads, and for output the other
        // way round.
        parentEnd = std::move(input ? ends.write : ends.read);
        childEnd = std::move(input ? ends.read : ends.write);
        return childEnd.get();
    }
    // A non-negative code is a descriptor of the caller, used directly; childEnd stays empty, so
    // it is never closed here.
    default:
        if (code < 0) {
            throw std::invalid_argument("invalid FD for " + prefix);
        }
        return code;
    }
}

// "EC: " values are written with "%d"; anything else counts as 0, which selects the errno in
// force when the error is rethrown. errno is left untouched here for that reason.
int parseErrorCode(const std::string& text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        ++i;
    }
    if (i == text.size()) {
        return 0;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 admits INT_MIN's magnitude and keeps a long digit string from
        // overflowing. For example, "-2147483648" gives INT_MIN, while "2147483648" passes here
        // and becomes 0 below.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return 0;
        }
    }
    value = negative ? -value : value;
    return value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}

} // namespace

void writeException(int fd, const char* type, const char* message) noexcept {
    if (fd < 0) {
        return;
    }
    writeField(fd, "ET: ", type);
    writeField(fd, "EM: ", message);
}

// Never returns: it writes the type, message and "%d" error code fields, then ends the process
// with _exit. Twenty-four bytes hold any int.
void throwSystemError(int fd, const char* type, const char* message, int errorNumber) noexcept {
    writeException(fd, type, message);
    if (fd >= 0) {
        char number[24];
        (void)std::snprintf(number, sizeof number, "%d", errorNumber);
        writeField(fd, "EC: ", number);
    }
    ::_exit(exitSystemError);
}

ProcessLaunch::ProcessLaunch(const char* const* argv, const char* path, const char* cwd,
                             const char* const* envp, bool closeOtherFds, bool searchPath,
                             bool newSession, const std::function<void()>& beforeExec,
                             int stdinCode, int stdoutCode, int stderrCode) {
    FdOwner childEnds[3];
    ChildPlan plan{argv, path, cwd, envp, closeOtherFds, searchPath, newSession, &beforeExec, -1,
                   -1,   {},   {},  {}};
    // The streams are prepared before fork; a failure here throws in the parent with no child
    // started, and the ends already opened are closed by their owners.
    plan.sources[0] = prepareStream(stdinCode, true, "stdin", stdin_, childEnds[0]);
    plan.sources[1] = prepareStream(stdoutCode, false, "stdout", stdout_, childEnds[1]);
    if (stderrCode == fdSameAsStdout) {
        // Descriptor 1 of the child already is whatever stdout was prepared as.
        plan.sources[2] = stdoutCode == fdInherit ? -1 : 1;
    } else {
        plan.sources[2] = prepareStream(stderrCode, false, "stderr", stderr_, childEnds[2]);
    }
    for (int i = 0; i < 3; ++i) {
        plan.created[i] = childEnds[i].valid();
    }
    plan.parentEnds[0] = stdin_.get();
    plan.parentEnds[1] = stdout_.get();
    plan.parentEnds[2] = stderr_.get();

    // The control pipe is opened last, so the child's streams never land on it.
    PipeOwner control = openPipe("pipe");
    controlRead_ = std::move(control.read);
    controlWrite_ = std::move(control.write);
    plan.controlRead = controlRead_.get();
    plan.controlWrite = controlWrite_.get();

    const pid_t pid = retryOnEintr([] { return ::fork(); });
    if (pid < 0) {
        zavik::throwSystemError("fork", errno);
    }
    if (pid == 0) {
        runChild(plan);
    }
    pid_ = pid;
    // The parent's copy of the write end must go, or waitExec would never see end of file. Closing
    // the child's ends here lets the parent see end of file once the child closes its stream.
    controlWrite_.close();
    for (FdOwner& end : childEnds) {
        end.close();
    }
}

ProcessLaunch::~ProcessLaunch() noexcept(false) {
    // While an exception is unwinding, a throwing close would terminate the program, so everything
    // is closed quietly; otherwise close() may throw, hence noexcept(false).
    if (std::uncaught_exceptions() > 0) {
        for (FdOwner* slot : {&stdin_, &stdout_, &stderr_, &controlRead_, &controlWrite_}) {
            slot->closeQuietly();
        }
        return;
    }
    close();
}

void ProcessLaunch::close() {
    int failure = 0;
    // All five slots are closed even after a failure; the first failure's errno is the one raised.
    for (FdOwner* slot : {&stdin_, &stdout_, &stderr_, &controlRead_, &controlWrite_}) {
        try {
            slot->close();
        } catch (const SystemError& e) {
            if (failure == 0) {
                failure = e.error();
            }
        }
    }
    if (failure != 0) {
        zavik::throwSystemError("close", failure);
    }
}

void ProcessLaunch::waitExec() {
    // An invalid control read end means waitExec has already run, so a second call returns at
    // once.
    if (!controlRead_.valid()) {
        return;
    }
    std::string bytes;
    char chunk[controlChunk];
    // End of file comes when the child's write end closes, either by a successful exec or by the
    // child's exit.
    for (;;) {
        const ssize_t n =
            retryOnEintr([&] { return ::read(controlRead_.get(), chunk, sizeof chunk); });
        if (n < 0) {
            zavik::throwSystemError("control pipe read", errno);
        }
        if (n == 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    controlRead_.closeQuietly();

    std::string type;
    std::string message;
    int code = 0;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        const std::string record = bytes.substr(start, end - start);
        start = end + 1;
        const std::string tag = record.substr(0, tagLength);
        // A record that is only a tag carries an empty value.
        const std::string value = record.size() > tagLength ? record.substr(tagLength) : "";
        if (tag == "ET: ") {
            type = value;
        } else if (tag == "EM: ") {
            message = value;
        } else if (tag == "EC: ") {
            code = parseErrorCode(value);
        } else {
            // A record with no known tag is not an error; it goes to the log.
            std::clog << "child output: " << record << std::endl;
        }
    }
    // No type field means exec succeeded.
    if (type.empty()) {
        return;
    }
    if (message.empty()) {
        message = "an error in child process";
    }
    if (type == "SystemError") {
        zavik::throwSystemError(message, code);
    }
    if (type == "std::runtime_error") {
        throw std::runtime_error(message);
    }
    if (type == "std::exception") {
        // The child's message is not carried over for this type.
        throw std::exception();
    }
    throw std::bad_exception();
}

int ProcessLaunch::waitExit() {
    int status = 0;
    // Returns the raw wait status; a caller decodes it with the W macros.
    const pid_t rc = retryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
    if (rc <= 0) {
        zavik::throwSystemError("unable to wait for child process exit", errno);
    }
    return status;
}

} // namespace process
} // namespace zavik
