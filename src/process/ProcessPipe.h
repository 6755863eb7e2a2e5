// A program, or a chain of programs joined stdout to stdin like a shell pipeline, run to the end
// in one thread. The first program's input can come from a producer, the last one's output and
// each program's error output go to receivers, and every termination is reported.
//
// All channels are non-blocking and served by one poll loop, so a child that floods its output
// or never reads its input cannot stall the run. A child that stops reading its input ends the
// feeding; it is no error. A program that exits non-zero is no error of the pipe either: run()
// returns the raw wait status of the last process, and statuses() holds every process's.
//
// Failures throw: std::logic_error for a pipe that is empty or has run before, the exceptions of
// ProcessLaunch when a program cannot be started (those already started keep running), and
// zavik::SystemError for a failed poll, read or write. Whatever a callback throws propagates.
// During run() SIGCHLD is taken by the pipe's catcher and SIGPIPE is ignored; both are put back
// when run() ends, and no child sees either change.
#ifndef MAILVANE_PROCESS_PROCESSPIPE_H
#define MAILVANE_PROCESS_PROCESSPIPE_H

#include "process/ProcessUtils.h"

namespace zavik {
namespace process {

class Pipe : public PipeFlags {
public:
    Pipe() = default;
    explicit Pipe(const Parameters<PipeProcessFlags>& process);

    // Appends a process to the end of the chain; std::logic_error once the pipe has run.
    Pipe& append(const Parameters<PipeProcessFlags>& process);

    int run();

    const std::vector<Parameters<PipeProcessFlags>>& processes() const noexcept {
        return processes_;
    }
    const std::vector<ProcessStatus>& statuses() const noexcept { return statuses_; }

private:
    std::vector<Parameters<PipeProcessFlags>> processes_;
    std::vector<ProcessStatus> statuses_;
};

} // namespace process
} // namespace zavik

#endif
