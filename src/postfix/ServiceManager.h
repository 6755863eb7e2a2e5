// The Postfix mail system as a service: started, stopped, restarted and reloaded through its init
// script, and found running or not by the system itself. Postfix runs when the master process
// named in its pid file is alive and has a child called "qmgr" (the queue manager); what the
// script says about it is not trusted for that.
//
// The operations report by value (0: success or running) and never throw for a script's failure;
// a script that cannot be started at all raises the process launcher's exception. An unreadable
// or nonsensical pid file (text, nothing, a dead process) means that Postfix is not running.
#ifndef MAILVANE_POSTFIX_SERVICEMANAGER_H
#define MAILVANE_POSTFIX_SERVICEMANAGER_H

namespace zavik {
namespace mail {
namespace postfix {

// The pid in Postfix's master pid file (leading blanks allowed), or -1.
int getMasterPid();

class ServiceManager {
public:
    ServiceManager() = delete;

    static const char* const initScript; // "/etc/init.d/postfix"
    static const char* const pidFile;    // "/var/spool/postfix/pid/master.pid"

    // 0 when running, within seconds pauses of one second; 1 otherwise.
    static int statusServer(long seconds);
    // 0 when running afterwards (the script is not run when it already is); else the script's
    // status, or 1 when it exited 0 but no queue manager showed within five seconds.
    static int startServer();
    // 0 when it was not running (the script is not run); else the script's status.
    static int stopServer();
    // As startServer, with the script run whether Postfix is running or not.
    static int restartServer();
    // The script's status for "reload".
    static int reloadServer();
    // Runs the init script with action, environment "LANG=C" only, standard input from
    // /dev/null and standard error where standard output goes: its exit status, or 255 when a
    // signal ended it.
    static int rcCommand(const char* action);
};

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
