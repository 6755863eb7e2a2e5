/* The reader side of bench/reader_stall.sh: looks KEY up in hash:TABLE with "postmap -q", one
 * process after another as Postfix's own lookups come, while it runs COMMAND once, and prints how
 * long the readers went without an answer.
 *
 *   reader_stall_driver TABLE KEY VALUE -- COMMAND [ARG...]
 *
 * A child process runs the lookups and takes the time (CLOCK_MONOTONIC) of every one that
 * exited 0 and answered VALUE. Once it has answered for a while, COMMAND runs with its standard
 * output on standard error; the lookups go on until one has answered after COMMAND ended. Prints
 * "GAP_MS COMMAND_MS LOOKUPS": the longest time between two answers, from the last one before
 * COMMAND started to the first one after it ended, how long COMMAND ran, and how many lookups
 * answered while it ran. Exits 1 when a lookup fails or answers anything else, when the lookups
 * do not answer again within a minute of COMMAND's end, or when COMMAND fails; 2 on bad usage.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { max_lookups = 1 << 20 };
static const int64_t warmup_ns = 200000000;    /* answers before COMMAND starts */
static const int64_t recover_ns = 60000000000; /* the longest wait for an answer after it */

/* Shared between the lookup process and the one that runs COMMAND. */
struct lookups {
    atomic_int stop;
    atomic_size_t count;
    int64_t answered[max_lookups];
};

static int64_t now_ns(void) {
    struct timespec t;
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void pause_ms(long ms) {
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    (void)nanosleep(&t, NULL);
}

/* One "postmap -q KEY hash:TABLE"; returns 1 when it exited 0 and printed VALUE alone. */
static int lookup(char* const argv[], const char* value, char* answer, size_t size) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) {
        (void)snprintf(answer, size, "pipe: %s", strerror(errno));
        return 0;
    }
    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    (void)posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)close(out[1]);
    if (spawned != 0) {
        (void)close(out[0]);
        (void)snprintf(answer, size, "cannot run %s: %s", argv[0], strerror(spawned));
        return 0;
    }
    size_t length = 0;
    ssize_t n;
    while ((n = read(out[0], answer + length, size - 1 - length)) != 0) {
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0)
            length += (size_t)n;
        if (length == size - 1)
            break;
    }
    answer[length] = '\0';
    (void)close(out[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            (void)snprintf(answer, size, "waitpid: %s", strerror(errno));
            return 0;
        }
    }
    const size_t expected = strlen(value);
    const int right =
        length == expected + 1 && memcmp(answer, value, expected) == 0 && answer[expected] == '\n';
    if (length > 0 && answer[length - 1] == '\n')
        answer[--length] = '\0';
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        (void)snprintf(answer + length, size - length, "%s(exit status %d)", length > 0 ? " " : "",
                       code);
        return 0;
    }
    return right;
}

static void look_up_until_stopped(struct lookups* shared, char* const argv[], const char* value) {
    char answer[4096];
    while (!atomic_load(&shared->stop)) {
        if (!lookup(argv, value, answer, sizeof answer)) {
            (void)fprintf(stderr, "reader_stall_driver: lookup %zu of %s in %s: got \"%s\"\n",
                          atomic_load(&shared->count) + 1, argv[2], argv[3], answer);
            _exit(1);
        }
        const size_t n = atomic_load(&shared->count);
        if (n == max_lookups) {
            (void)fprintf(stderr, "reader_stall_driver: more than %d lookups\n", max_lookups);
            _exit(1);
        }
        shared->answered[n] = now_ns();
        atomic_store(&shared->count, n + 1);
    }
    _exit(0);
}

/* Returns 1 when the lookup process has ended, after saying so unless it ended well. */
static int lookups_ended(pid_t reader) {
    int status;
    if (waitpid(reader, &status, WNOHANG) != reader)
        return 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        (void)fprintf(stderr, "reader_stall_driver: the lookups failed\n");
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 6 || strcmp(argv[4], "--") != 0) {
        (void)fprintf(stderr, "usage: reader_stall_driver TABLE KEY VALUE -- COMMAND [ARG...]\n");
        return 2;
    }
    char table[4096];
    (void)snprintf(table, sizeof table, "hash:%s", argv[1]);
    char* postmap[] = {"/usr/sbin/postmap", "-q", argv[2], table, NULL};

    struct lookups* shared =
        mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("reader_stall_driver: mmap");
        return 1;
    }
    atomic_init(&shared->stop, 0);
    atomic_init(&shared->count, 0);
    const pid_t reader = fork();
    if (reader < 0) {
        perror("reader_stall_driver: fork");
        return 1;
    }
    if (reader == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        look_up_until_stopped(shared, postmap, argv[3]);
    }

    const int64_t warm = now_ns() + warmup_ns;
    while (now_ns() < warm || atomic_load(&shared->count) == 0) {
        if (lookups_ended(reader))
            return 1;
        pause_ms(1);
    }

    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    (void)posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const int64_t start = now_ns();
    pid_t writer;
    const int spawned = posix_spawnp(&writer, argv[5], &actions, NULL, argv + 5, environ);
    int written = 0;
    if (spawned == 0) {
        while (waitpid(writer, &written, 0) < 0 && errno == EINTR) {
        }
    }
    const int64_t end = now_ns();
    (void)posix_spawn_file_actions_destroy(&actions);

    size_t count = atomic_load(&shared->count);
    while (shared->answered[count - 1] < end) {
        if (lookups_ended(reader))
            return 1;
        if (now_ns() - end > recover_ns) {
            (void)fprintf(stderr, "reader_stall_driver: no answer within %lld s of the end\n",
                          (long long)(recover_ns / 1000000000));
            (void)kill(reader, SIGTERM);
            return 1;
        }
        pause_ms(1);
        count = atomic_load(&shared->count);
    }
    atomic_store(&shared->stop, 1);
    int read_status;
    if (waitpid(reader, &read_status, 0) != reader || !WIFEXITED(read_status) ||
        WEXITSTATUS(read_status) != 0) {
        (void)fprintf(stderr, "reader_stall_driver: the lookups failed\n");
        return 1;
    }
    if (spawned != 0) {
        (void)fprintf(stderr, "reader_stall_driver: cannot run %s: %s\n", argv[5],
                      strerror(spawned));
        return 1;
    }
    if (!WIFEXITED(written) || WEXITSTATUS(written) != 0) {
        (void)fprintf(stderr, "reader_stall_driver: %s failed (%s %d)\n", argv[5],
                      WIFEXITED(written) ? "exit status" : "signal",
                      WIFEXITED(written) ? WEXITSTATUS(written) : WTERMSIG(written));
        return 1;
    }

    /* From the last answer before COMMAND started to the first one after it ended. */
    size_t first = 0;
    while (shared->answered[first + 1] <= start)
        ++first;
    size_t last = first;
    int64_t gap = 0;
    while (shared->answered[last] < end) {
        const int64_t between = shared->answered[last + 1] - shared->answered[last];
        if (between > gap)
            gap = between;
        ++last;
    }
    (void)printf("%.3f %.3f %zu\n", (double)gap / 1e6, (double)(end - start) / 1e6,
                 last - first - 1);
    return 0;
}
