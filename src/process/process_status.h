// Look-up of running processes through /proc.
//
// iterateProcesses logs at ZAVIK_LOG_ERR and returns -1 when /proc cannot be opened; processes
// whose requested entries cannot be read (they ended, or the kernel hides them) are skipped.
#ifndef MAILVANE_PROCESS_PROCESS_STATUS_H
#define MAILVANE_PROCESS_PROCESS_STATUS_H

#include <sys/types.h>

#include <string>

// What iterateProcesses fills besides the pid, by flag.
enum ProcessInfoFlags : int {
    PROCESS_INFO_STAT = 1,    // name, state and ppid from "/proc/<pid>/stat"
    PROCESS_INFO_STATUS = 2,  // the "Uid:" and "Gid:" lines of "/proc/<pid>/status"
    PROCESS_INFO_EXE = 4,     // the target of "/proc/<pid>/exe"
    PROCESS_INFO_CMDLINE = 8, // "/proc/<pid>/cmdline", arguments separated by NUL bytes
};

struct process_info {
    pid_t pid = 0;
    std::string name; // the command name, without the parentheses
    char state = '\0';
    pid_t ppid = 0;
    uid_t uid = 0; // real and effective ids
    uid_t euid = 0;
    gid_t gid = 0;
    gid_t egid = 0;
    std::string exe;
    std::string cmdline;
};

// Called once per process; a positive result continues the walk, anything else ends it.
typedef int (*process_callback)(const process_info& info, void* context);

// Walks the processes in /proc with the fields that flags ask for. The result of the last
// callback (1 when there was none), or -1 when /proc cannot be opened.
int iterateProcesses(int flags, process_callback callback, void* context);

// The pid of the first process whose executable is exactly path, or -1.
pid_t findProcessByPath(const char* path);

#endif
