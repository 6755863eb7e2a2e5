/* Preloaded into a benchmarked program (LD_PRELOAD=libself_rss.so): when a process of it ends
 * through exit(), it appends "COMM PID PEAK_KB" to the file named by SELF_RSS_LOG, where PEAK_KB
 * is the process's own peak resident set size with its children's excluded. The environment is
 * inherited, so the programs the utility starts (postmap) report as well; a benchmark script
 * picks the lines it wants by name. Without SELF_RSS_LOG it does nothing. A process that ends
 * through _exit() or a signal writes nothing, so a missing line means "not measured". */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

__attribute__((destructor)) static void self_rss_report(void) {
    const char* log = getenv("SELF_RSS_LOG");
    if (log == NULL || *log == '\0')
        return;

    char comm[64] = "?";
    const int commFd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (commFd >= 0) {
        const ssize_t n = read(commFd, comm, sizeof comm - 1);
        if (n > 0) {
            comm[n] = '\0';
            comm[strcspn(comm, "\n")] = '\0';
        }
        (void)close(commFd);
    }

    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    char line[128];
    const int length =
        snprintf(line, sizeof line, "%s %ld %ld\n", comm, (long)getpid(), usage.ru_maxrss);
    if (length <= 0 || (size_t)length >= sizeof line)
        return;

    /* One write on an O_APPEND descriptor: lines of concurrent processes do not interleave. */
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!write(fd, line, (size_t)length);
    (void)close(fd);
}
