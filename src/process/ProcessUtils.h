// Building blocks of a pipeline: the callback types, the settings shared by a pipe and its
// processes, the description of one process, the string receiver, and the launch of a chain of
// processes connected stdout to stdin.
//
// launchAll registers every child with the catcher before SIGCHLD can reach it. When a launch
// fails, the failed child is reaped, the exception propagates, and the processes started before
// it keep running. Launch failures are the exceptions of ProcessLaunch.
#ifndef MAILVANE_PROCESS_PROCESSUTILS_H
#define MAILVANE_PROCESS_PROCESSUTILS_H

#include "process/ProcessLaunch.h"
#include "process/ProcessSetCatcher.h"

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavik {
namespace process {

// Called with each chunk read from a child's output.
using OutputReceiver = std::function<void(const std::vector<char>&)>;
// Fills the (empty) vector with the next input; false when no further input will follow. The
// input given on that last call is still written.
using InputProducer = std::function<bool(std::vector<char>&)>;
// Called once per process after it has terminated: its index in the pipe from 0, the raw wait
// status.
using ExitCallback = std::function<void(unsigned long, int)>;
using BeforeExec = std::function<void()>;

// Settings shared by a pipe and its processes; a process's own values win over the pipe's.
struct CommonFlags {
    virtual ~CommonFlags() = default;

    std::string cwd;                                     // empty: unchanged
    std::optional<std::vector<std::string>> environment; // "NAME=value" entries; none: inherit
    bool closeOtherFds = false;
    BeforeExec beforeExec;
    int stderrCode = fdUnset; // the ProcessLaunch codes
    OutputReceiver stderrReceiver;
    ExitCallback exitCallback;
};

struct PipeFlags : CommonFlags {
    int stdinCode = fdUnset;
    InputProducer producer;
    int stdoutCode = fdUnset;
    OutputReceiver stdoutReceiver;
};

struct PipeProcessFlags : CommonFlags {};

template <class Flags> struct Parameters : Flags {
    // The program and up to nine arguments; the list ends at the first empty one after the
    // program.
    explicit Parameters(
        const std::string& a0, const std::string& a1 = std::string(),
        const std::string& a2 = std::string(), const std::string& a3 = std::string(),
        const std::string& a4 = std::string(), const std::string& a5 = std::string(),
        const std::string& a6 = std::string(), const std::string& a7 = std::string(),
        const std::string& a8 = std::string(), const std::string& a9 = std::string())
        : args{a0} {
        for (const std::string* arg : {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9}) {
            if (arg->empty()) {
                break;
            }
            args.push_back(*arg);
        }
    }

    std::string path;              // empty: the first argument
    std::vector<std::string> args; // args[0] is passed as argument 0
};

// Appends chunk to target.
void collectOutput(std::string& target, const std::vector<char>& chunk);
// A receiver that appends every chunk to target, which must outlive the run.
OutputReceiver makeStringReceiver(std::string& target);

// The signal state a child of a pipe gets back before exec, taken before the run blocked
// SIGCHLD and ignored SIGPIPE for its own sake.
struct ChildSignals {
    sigset_t mask;
    struct sigaction sigpipe;

    static ChildSignals current();
};

// Starts one process (searchPath unless the program starts with "." or "/"; an unset stderr
// code inherits). childSignals, when given, is put back in the child before its own beforeExec.
std::unique_ptr<ProcessLaunch> launchOne(const Parameters<PipeProcessFlags>& process, int stdinCode,
                                         int stdoutCode,
                                         const ChildSignals* childSignals = nullptr);

// Starts the chain: process 0 reads stdinCode, the last writes stdoutCode, the others are joined
// by pipes. Installs catcher, and registers each child with it and in statuses as it starts.
void launchAll(const std::vector<Parameters<PipeProcessFlags>>& processes, int stdinCode,
               int stdoutCode, ProcessSetCatcher& catcher,
               std::vector<std::unique_ptr<ProcessLaunch>>& launches,
               std::vector<ProcessStatus>& statuses, const ChildSignals* childSignals = nullptr);

} // namespace process
} // namespace zavik

#endif
