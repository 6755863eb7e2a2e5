// The Postfix service through its init script; see ServiceManager.h.
#include "postfix/ServiceManager.h"

#include "process/ProcessLaunch.h"
#include "process/process_status.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zavik {
namespace mail {
namespace postfix {

const char* const ServiceManager::initScript = "/etc/init.d/postfix";
const char* const ServiceManager::pidFile = "/var/spool/postfix/pid/master.pid";

namespace {

const char* const queueManager = "qmgr";
// Pauses of one second after a start or restart before it counts as failed.
constexpr int startPauses = 5;

struct QueueManagerSearch {
    pid_t master;
    bool found;
};

// Callback of iterateProcesses; it returns 0 once a child of the master named qmgr is seen, and 1
// for any other process.
int lookForQueueManager(const process_info& info, void* context) {
    auto* search = static_cast<QueueManagerSearch*>(context);
    if (info.ppid == search->master && info.name == queueManager) {
        search->found = true;
        return 0;
    }
    return 1;
}

// Running means the pid file names a master and a qmgr process has it as parent; the scan's own
// result is ignored, so a failed scan reads as not running.
bool running() {
    const int master = getMasterPid();
    if (master == -1)
        return false;
    QueueManagerSearch search{master, false};
    (void)iterateProcesses(PROCESS_INFO_STAT, lookForQueueManager, &search);
    return search.found;
}

// After the script started Postfix: running now, or within the pauses.
int runningAfterStart() {
    // With startPauses 5 this checks six times over about five seconds before returning 1.
    for (int pause = 0;; ++pause) {
        if (running())
            return 0;
        if (pause == startPauses)
            return 1;
        ::sleep(1);
    }
}

} // namespace

int getMasterPid() {
    std::FILE* file = std::fopen(ServiceManager::pidFile, "re");
    if (file == nullptr)
        return -1;
    // Zeroed and read one byte short, so the text stays terminated for strtol.
    char text[64] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    (void)std::fclose(file);
    // Postfix pads the number with blanks.
    const char* p = text;
    while (p < text + got && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // An empty or blank-only file stops on the terminating zero and fails this digit test.
    if (*p < '0' || *p > '9')
        return -1;
    errno = 0;
    const long pid = std::strtol(p, nullptr, 10);
    // Rejects overflow, zero and anything past INT_MAX, so "2147483648" gives -1.
    if (errno != 0 || pid <= 0 || pid > INT_MAX)
        return -1;
    return static_cast<int>(pid);
}

int ServiceManager::rcCommand(const char* action) {
    const char* const argv[] = {initScript, action, nullptr};
    const char* const envp[] = {"LANG=C", nullptr};
    process::ProcessLaunch script(argv, initScript, nullptr, envp, true, false, false, {},
                                  process::fdDevNull, process::fdInherit, process::fdSameAsStdout);
    try {
        // When the exec fails, waitExit still runs before the error propagates.
        script.waitExec();
    } catch (...) {
        (void)script.waitExit();
        throw;
    }
    const int status = script.waitExit();
    // A script that ends without exiting, as on a signal, gives 255, a failure to callers like any
    // nonzero code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

int ServiceManager::statusServer(long seconds) {
    for (long pause = 0;; ++pause) {
        if (running())
            return 0;
        // A seconds value of 0 checks once and 3 checks up to four times.
        if (pause >= seconds)
            return 1;
        ::sleep(1);
    }
}

int ServiceManager::startServer() {
    if (running())
        return 0;
    if (const int status = rcCommand("start"); status != 0)
        return status;
    // A zero exit from the script is not enough; Postfix must also be seen running.
    return runningAfterStart();
}

int ServiceManager::stopServer() {
    if (!running())
        return 0;
    return rcCommand("stop");
}

int ServiceManager::restartServer() {
    if (const int status = rcCommand("restart"); status != 0)
        return status;
    return runningAfterStart();
}

int ServiceManager::reloadServer() {
    return rcCommand("reload");
}

} // namespace postfix
} // namespace mail
} // namespace zavik
