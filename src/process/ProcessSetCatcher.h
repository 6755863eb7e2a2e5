// The SIGCHLD catcher of a pipeline run. While installed, its handler reaps every child of the
// process (waitpid(-1, WNOHANG)), records the wait status of the registered ones and wakes the
// run's loop by writing a byte to a non-blocking self-pipe. Children it does not know are reaped
// and forgotten, so nothing else may wait for a child while a catcher is installed.
//
// At most one catcher is installed at a time. install() throws std::logic_error when one already
// is, zavik::SystemError when a step fails (nothing stays installed then). Destruction always
// uninstalls and swallows errors.
#ifndef MAILVANE_PROCESS_PROCESSSETCATCHER_H
#define MAILVANE_PROCESS_PROCESSSETCATCHER_H

#include "process/FdOwner.h"

#include <csignal>
#include <map>
#include <sys/types.h>

namespace zavik {
namespace process {

struct ProcessStatus {
    int finished = 0; // 1 once the child has terminated
    int status = -1;  // raw wait status, -1 until known
};

class ProcessSetCatcher {
public:
    ProcessSetCatcher() noexcept = default;
    ProcessSetCatcher(const ProcessSetCatcher&) = delete;
    ProcessSetCatcher& operator=(const ProcessSetCatcher&) = delete;
    ~ProcessSetCatcher();

    void install();
    // Uninstalls and forgets every child. Unless force is set, refuses with std::logic_error
    // ("there're some child processes still running") while a registered child has not finished;
    // the catcher then stays installed. "restore sigaction" when the old action cannot be put
    // back.
    void remove(bool force);
    bool installed() const noexcept { return installed_; }

    // Registers a child as (0, -1). Call it with SIGCHLD blocked, so that the handler cannot
    // reap the child before it is known.
    void add(pid_t pid);
    // The recorded status; std::out_of_range("no such pid") for an unregistered pid.
    ProcessStatus status(pid_t pid) const;
    // Reads the self-pipe empty; the number of bytes read.
    int clear_control();
    // The self-pipe's read end, readable after a registered child has terminated.
    int controlFd() const noexcept { return control_.read.get(); }
    unsigned long finishedCount() const noexcept { return finished_; }

private:
    static void childHandler(int signal, siginfo_t* info, void* context);

    std::map<pid_t, ProcessStatus> children_;
    volatile sig_atomic_t finished_ = 0;
    volatile sig_atomic_t reaped_ = 0;
    struct sigaction oldAction_ {};
    PipeOwner control_;
    bool installed_ = false;
};

} // namespace process
} // namespace zavik

#endif
