// The SIGCHLD catcher. The handler touches only the map's status entries, the two counters and
// the self-pipe, and keeps errno. Everything that changes the map or the installation runs with
// SIGCHLD blocked, so the handler never sees the map half-changed or the catcher half-removed.
#include "process/ProcessSetCatcher.h"

#include "common/ExSystemError.h"
#include "process/SigBlocker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zavik {
namespace process {

namespace {

// The installed catcher, found by the signal handler.
ProcessSetCatcher* volatile installedCatcher = nullptr;

} // namespace

// A pending exception selects a forced removal, so unwinding never meets the logic_error for
// unfinished children; otherwise a plain removal comes first and a refusal falls back to a forced
// one.
ProcessSetCatcher::~ProcessSetCatcher() {
    if (!installed_) {
        return;
    }
    try {
        remove(std::uncaught_exceptions() > 0);
    } catch (...) {
        try {
            remove(true);
        } catch (...) {
            // The old action could not be restored; at least the handler no longer finds us.
            installedCatcher = nullptr;
        }
    }
}

void ProcessSetCatcher::install() {
    if (installedCatcher != nullptr || installed_) {
        throw std::logic_error("ProcessSetCatcher instance has been installed already");
    }
    // SIGCHLD stays blocked until the catcher is complete, so the handler cannot run against a
    // half-built pipe or map.
    SigBlocker blocker;
    blocker.block(SIGCHLD);

    struct sigaction action {};
    action.sa_sigaction = &ProcessSetCatcher::childHandler;
    action.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
    // The handler's mask is the current one, which already holds SIGCHLD through the blocker, so
    // the handler never interrupts itself; SA_NOCLDSTOP keeps stops from raising the signal.
    if (sigprocmask(SIG_BLOCK, nullptr, &action.sa_mask) < 0 ||
        sigaction(SIGCHLD, &action, &oldAction_) < 0) {
        zavik::throwSystemError("sigaction", errno);
    }
    try {
        control_ = openPipe("process set catcher control pipe", true);
    } catch (...) {
        sigaction(SIGCHLD, &oldAction_, nullptr);
        throw;
    }
    children_.clear();
    finished_ = 0;
    reaped_ = 0;
    installed_ = true;
    // Set last: until this pointer is set, the handler returns at once.
    installedCatcher = this;
}

void ProcessSetCatcher::remove(bool force) {
    if (!installed_) {
        return;
    }
    SigBlocker blocker;
    blocker.block(SIGCHLD);
    // finished_ counts terminations only; two registered children with one exited gives 1 < 2, and
    // a refusal.
    if (!force && static_cast<unsigned long>(finished_) < children_.size()) {
        throw std::logic_error("there're some child processes still running");
    }
    installedCatcher = nullptr;
    installed_ = false;
    control_.read.closeQuietly();
    control_.write.closeQuietly();
    children_.clear();
    finished_ = 0;
    reaped_ = 0;
    if (sigaction(SIGCHLD, &oldAction_, nullptr) < 0) {
        zavik::throwSystemError("restore sigaction", errno);
    }
}

void ProcessSetCatcher::add(pid_t pid) {
    children_[pid] = ProcessStatus{};
}

ProcessStatus ProcessSetCatcher::status(pid_t pid) const {
    // Blocked so that the copied entry is never torn by the handler writing finished and status.
    SigBlocker blocker;
    blocker.block(SIGCHLD);
    const auto found = children_.find(pid);
    if (found == children_.end()) {
        throw std::out_of_range("no such pid");
    }
    return found->second;
}

int ProcessSetCatcher::clear_control() {
    int total = 0;
    char buffer[64];
    // Reads until read gives 0 or fails, so an emptied non-blocking pipe ends the loop; more than
    // 64 pending bytes take several reads.
    for (;;) {
        const ssize_t n =
            retryOnEintr([&] { return ::read(control_.read.get(), buffer, sizeof buffer); });
        if (n <= 0) {
            return total;
        }
        total += static_cast<int>(n);
    }
}

void ProcessSetCatcher::childHandler(int, siginfo_t*, void*) {
    ProcessSetCatcher* catcher = installedCatcher;
    if (catcher == nullptr) {
        return;
    }
    // errno is saved because waitpid and write may change it while the interrupted code is about
    // to read it.
    const int saved = errno;
    // Loops until waitpid finds no more children, since several terminations can arrive as one
    // SIGCHLD.
    for (;;) {
        int status = 0;
        const pid_t pid = retryOnEintr([&] { return ::waitpid(-1, &status, WNOHANG); });
        if (pid <= 0) {
            break;
        }
        const auto found = catcher->children_.find(pid);
        // An unregistered child is reaped all the same and its status dropped.
        if (found == catcher->children_.end()) {
            continue;
        }
        catcher->reaped_ = catcher->reaped_ + 1;
        found->second.finished = 1;
        found->second.status = status;
        // A stopped status is stored but neither counts as finished nor wakes the loop; reaped_
        // counts both kinds.
        if (!WIFSTOPPED(status)) {
            catcher->finished_ = catcher->finished_ + 1;
            const char byte = 't';
            // The result is ignored: the run's loop also reads the recorded statuses on its
            // timeout.
            retryOnEintr([&] { return ::write(catcher->control_.write.get(), &byte, 1); });
        }
    }
    errno = saved;
}

} // namespace process
} // namespace zavik
