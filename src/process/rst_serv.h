// Control of system services through their start-up scripts.
//
// The functions return 0 on success and -1 on failure, with a message through messlog2 (to
// standard error and standard output). A script path that cannot be examined, or that is not a
// regular file, ends the process with status 1.
#ifndef MAILVANE_PROCESS_RST_SERV_H
#define MAILVANE_PROCESS_RST_SERV_H

extern "C" {

// Runs action on the service's start-up script, found by rcd_ctrl, with QUIET=yes in the
// environment. Does nothing and returns 0 when the runtime configuration sets NO_RESTART_DAEMON.
// The web and application server services are not controlled here: -1 with a message.
int restart_daemon(const char* service, const char* action);

// Runs action on the first existing script of "/etc/init.d/<service>",
// "/etc/init.d/<service>.sh" and "/etc/init.d<service>".
int rcd_ctrl(const char* service, const char* action);

// Runs script (as argument 0: name) with the action word ("graceful" is passed as "reload") in
// the script's directory, in a new session, with standard input and output on "/dev/null" and
// standard error inherited. 0 when it exits 0. Otherwise -1; a failure to carry out an action
// other than "status" is reported when report is not 0.
int rc_script_gen(const char* script, const char* name, const char* action, int report);

// Writes "is stopped" or "is running" and a line feed to standard output.
void print_status(int stopped);
}

#endif
