// Launch of pipeline processes and the string receiver.
#include "process/ProcessUtils.h"

#include "common/libfile.h"
#include "process/SigBlocker.h"

#include <sys/wait.h>

namespace zavik {
namespace process {

namespace {

// A child whose exec failed has already exited or is about to; reaping it here keeps it from
// lingering as a zombie after its exception has left the run.
void reapFailed(pid_t pid) noexcept {
    // Waits for this one child only; errno is put back so the reap leaves no trace on the
    // exception's path.
    const int saved = errno;
    int status = 0;
    retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
    errno = saved;
}

} // namespace

// Appends the raw bytes, NULs included.
void collectOutput(std::string& target, const std::vector<char>& chunk) {
    target.append(chunk.data(), chunk.size());
}

OutputReceiver makeStringReceiver(std::string& target) {
    // The receiver holds a reference, so target must outlive every call of it.
    return [&target](const std::vector<char>& chunk) { collectOutput(target, chunk); };
}

ChildSignals ChildSignals::current() {
    ChildSignals state{};
    // Takes the mask and SIGPIPE action as they are before run() ignores SIGPIPE and blocks
    // SIGCHLD, so children can get them back.
    sigprocmask(SIG_BLOCK, nullptr, &state.mask);
    sigaction(SIGPIPE, nullptr, &state.sigpipe);
    return state;
}

std::unique_ptr<ProcessLaunch> launchOne(const Parameters<PipeProcessFlags>& process, int stdinCode,
                                         int stdoutCode, const ChildSignals* childSignals) {
    std::vector<const char*> argv;
    argv.reserve(process.args.size() + 1);
    for (const std::string& arg : process.args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);

    std::vector<const char*> envp;
    if (process.environment) {
        for (const std::string& entry : *process.environment) {
            envp.push_back(entry.c_str());
        }
        envp.push_back(nullptr);
    }

    // at(0) throws std::out_of_range when neither path nor arguments are given. Only a bare name
    // is searched: "ls" is, "./ls", "/bin/ls" and an empty name are not.
    const std::string& program = process.path.empty() ? process.args.at(0) : process.path;
    const bool searchPath = !program.empty() && program[0] != '.' && program[0] != '/';

    BeforeExec beforeExec = process.beforeExec;
    if (childSignals != nullptr) {
        // The parent's original SIGPIPE action and mask come back before the caller's own hook, so
        // that hook and the program start with them.
        beforeExec = [signals = *childSignals, own = process.beforeExec] {
            sigaction(SIGPIPE, &signals.sigpipe, nullptr);
            sigprocmask(SIG_SETMASK, &signals.mask, nullptr);
            if (own) {
                own();
            }
        };
    }

    return std::make_unique<ProcessLaunch>(
        argv.data(), program.c_str(), process.cwd.empty() ? nullptr : process.cwd.c_str(),
        process.environment ? envp.data() : nullptr, process.closeOtherFds, searchPath, false,
        beforeExec, stdinCode, stdoutCode,
        process.stderrCode == fdUnset ? fdInherit : process.stderrCode);
}

void launchAll(const std::vector<Parameters<PipeProcessFlags>>& processes, int stdinCode,
               int stdoutCode, ProcessSetCatcher& catcher,
               std::vector<std::unique_ptr<ProcessLaunch>>& launches,
               std::vector<ProcessStatus>& statuses, const ChildSignals* childSignals) {
    SigBlocker blocker;
    // Blocked through install and every launch, so the handler cannot reap a child before add()
    // registers it, and reapFailed gets its child first.
    blocker.block(SIGCHLD);
    catcher.install();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        // With three processes, the second reads the first's pipe end and the third the second's;
        // only the third writes to stdoutCode, the others to new pipes.
        const int in = i == 0 ? stdinCode : launches[i - 1]->stdoutFd();
        const int out = i + 1 == processes.size() ? stdoutCode : fdPipe;
        launches.push_back(launchOne(processes[i], in, out, childSignals));
        if (i > 0) {
            // The next process holds its own copy; ours would keep it from ever seeing EOF.
            launches[i - 1]->stdoutEnd().close();
        }
        ProcessLaunch& launch = *launches.back();
        try {
            launch.waitExec();
        } catch (...) {
            reapFailed(launch.pid());
            throw;
        }
        // A child is registered only once its exec succeeded; statuses grows in step with
        // launches.
        catcher.add(launch.pid());
        statuses.push_back(ProcessStatus{});
    }
    // Any SIGCHLD held back arrives here, when every child is registered.
    blocker.restore();
}

} // namespace process
} // namespace zavik
