// Service start-up scripts. The script runs detached from the caller's session and descriptors
// and is judged by its exit status alone. The child between fork and exec ends with _exit so the
// parent's unwritten output is not written twice. Messages that report no failed system call
// are written with errno cleared, so messlog2 adds no stale "System error" line to them.
#include "process/rst_serv.h"

#include "common/liblog.h"
#include "common/read_configuration.h"
#include "process/FdOwner.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Application server names that restart_daemon refuses, compared without regard to case.
constexpr const char* appServices[] = {"tomcat5", "coldfusion", "jrun"};

bool isWebService(const char* service) {
    // The configured web server name is checked first when there is one; a null default skips that
    // comparison.
    const char* httpd = vopConfGetDefaultByIndex(HTTPD_SERVICE);
    if (httpd != nullptr && strcasecmp(service, httpd) == 0) {
        return true;
    }
    for (const char* name : appServices) {
        if (strcasecmp(service, name) == 0) {
            return true;
        }
    }
    return false;
}

// Runs only in the child and never returns. It exits with 1 when the directory cannot be entered,
// 3 when setsid fails, and with the exec's errno when the script cannot start, and the parent
// reports each of these as a failed action.
[[noreturn]] void runScript(const std::string& directory, const char* script, const char* name,
                            const char* action) {
    if (::chdir(directory.c_str()) < 0) {
        (void)std::fprintf(stderr, "Unable to change directory to %s: %s\n", directory.c_str(),
                           std::strerror(errno));
        ::_exit(1);
    }
    // A new session detaches the script from the caller's controlling terminal and process group,
    // so signals sent to the caller's group do not reach it.
    if (::setsid() < 0) {
        std::perror("setsid() failed");
        ::_exit(3);
    }
    zavik::closeDescriptorsFrom(3, -1);
    // Opened after the other descriptors are closed, so it gets the lowest free one; when that is
    // 0, 1 or 2 it is kept as a standard stream. If the open fails, standard input and output stay
    // inherited.
    const int devNull = zavik::retryOnEintr([] { return ::open("/dev/null", O_RDWR | O_NOCTTY); });
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        if (devNull > 2) {
            ::close(devNull);
        }
    }
    ::execlp(script, name, action, static_cast<char*>(nullptr));
    ::_exit(errno);
}

} // namespace

extern "C" {

int restart_daemon(const char* service, const char* action) {
    // QUIET is set before the NO_RESTART_DAEMON check, so it stays in this process's environment
    // even when nothing is run.
    setenv("QUIET", "yes", 1);
    if (vopConfGet("NO_RESTART_DAEMON") != nullptr) {
        return 0;
    }
    if (service == nullptr || service[0] == '\0') {
        errno = 0;
        messlog2(0, 1, "Unknown service\n");
        return -1;
    }
    if (isWebService(service)) {
        errno = 0;
        messlog2(0, 1, "Service %s is not controlled by the mail back-end\n", service);
        return -1;
    }
    return rcd_ctrl(service, action);
}

int rcd_ctrl(const char* service, const char* action) {
    // The candidates are tried in order, and the first path that exists in any form is used; a
    // directory found here therefore reaches rc_script_gen, which ends the process because it is
    // not a regular file.
    const std::string candidates[] = {std::string("/etc/init.d/") + service,
                                      std::string("/etc/init.d/") + service + ".sh",
                                      std::string("/etc/init.d") + service};
    for (const std::string& script : candidates) {
        struct stat st {};
        if (::stat(script.c_str(), &st) == 0) {
            // The script path also serves as its argument 0, and failures are reported.
            return rc_script_gen(script.c_str(), script.c_str(), action, 1);
        }
    }
    errno = 0;
    messlog2(0, 1, "Unable to find start/stop script for '%s'\n", service);
    return -1;
}

int rc_script_gen(const char* script, const char* name, const char* action, int report) {
    // For "graceful" the script gets "reload" while the messages say "gracefully restart"; any
    // other action is passed and shown unchanged.
    const bool graceful = std::strcmp(action, "graceful") == 0;
    const char* passed = graceful ? "reload" : action;
    const char* shown = graceful ? "gracefully restart" : action;

    struct stat st {};
    // The ENOENT message ends the process first, so the general message covers every other stat
    // error.
    if (::stat(script, &st) < 0) {
        if (errno == ENOENT) {
            messlog2(1, 1, "No such file '%s': %s", script, std::strerror(errno));
        }
        messlog2(1, 1, "Error during access to '%s': %s", script, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        messlog2(1, 1, "Not a regular file: '%s'", script);
    }

    std::string directory(script);
    const std::size_t slash = directory.rfind('/');
    // Worked cases: "/etc/init.d/mail" runs in "/etc/init.d", "/mail" runs in "/", and a bare
    // "mail" runs in the current directory.
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);

    (void)std::fflush(nullptr);
    // The flush just before the fork makes what the parent has buffered appear ahead of anything
    // the script writes.
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int saved = errno;
        messlog2(0, 1, "fork: %s for %s: %s\n", shown, name, std::strerror(saved));
        return -1;
    }
    if (pid == 0) {
        runScript(directory, script, name, passed);
    }

    int status = 0;
    // WUNTRACED also returns for a child stopped by a signal, which is then reported as a failure
    // and left stopped.
    if (zavik::retryOnEintr([&] { return ::waitpid(pid, &status, WUNTRACED); }) < 0) {
        messlog2(0, 1, "Error occured during %s service %s: %s\n", shown, name,
                 std::strerror(errno));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        errno = 0;
        messlog2(0, 1, "Unable to %s service %s: daemon killed by signal %i\n", shown, name,
                 WTERMSIG(status));
        return -1;
    }
    if (WIFSTOPPED(status)) {
        errno = 0;
        messlog2(0, 1, "Unable to %s service %s: daemon stopped by signal %i\n", shown, name,
                 WSTOPSIG(status));
        return -1;
    }
    // Only exit status 0 counts as success; any other, including the child's own setup exit codes,
    // gives -1.
    if (WEXITSTATUS(status) == 0) {
        return 0;
    }
    // A failed "status" action is never reported, whatever report says.
    if (std::strcmp(action, "status") != 0 && report != 0) {
        errno = 0;
        messlog2(0, 1, "Service %s failed to %s\n", name, shown);
    }
    return -1;
}

void print_status(int stopped) {
    (void)std::fputs(stopped != 0 ? "is stopped\n" : "is running\n", stdout);
}
}
