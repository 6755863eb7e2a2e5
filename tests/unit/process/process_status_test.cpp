// Process look-up through /proc: the fields of a known process, stopping the walk, and finding
// a running program by its executable.
#include "process/process_status.h"

#include "process_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

using mailvane_test::ProcessTest;

namespace {

// `wanted` is the pid to capture, and `calls` counts every callback.
struct Seen {
    pid_t wanted;
    process_info info;
    int calls = 0;
    bool found = false;
};

// Returning 1 keeps the walk going. The info is copied only for the wanted pid.
int remember(const process_info& info, void* context) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    if (info.pid == seen->wanted) {
        seen->info = info;
        seen->found = true;
    }
    return 1;
}

int stopAtSecond(const process_info&, void* context) {
    auto* seen = static_cast<Seen*>(context);
    // Returns 0 on the second call and 1 before it.
    return ++seen->calls == 2 ? 0 : 1;
}

} // namespace

class ProcessStatusTest : public ProcessTest {};

TEST_F(ProcessStatusTest, FillsTheRequestedFieldsOfThisProcess) {
    Seen seen{getpid(), {}};
    // The flags request all four field groups. The walk ran to its end, and its result here is 1.
    EXPECT_EQ(iterateProcesses(PROCESS_INFO_STAT | PROCESS_INFO_STATUS | PROCESS_INFO_EXE |
                                   PROCESS_INFO_CMDLINE,
                               remember, &seen),
              1);
    ASSERT_TRUE(seen.found);
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    ASSERT_GT(n, 0);
    EXPECT_EQ(seen.info.exe, std::string(exe, static_cast<std::size_t>(n)));
    EXPECT_EQ(seen.info.name,
              std::filesystem::path(seen.info.exe).filename().string().substr(0, 15));
    EXPECT_EQ(seen.info.ppid, getppid());
    // The process is reading its own entry, so it is running when its state is read.
    EXPECT_EQ(seen.info.state, 'R');
    EXPECT_EQ(seen.info.uid, getuid());
    EXPECT_EQ(seen.info.egid, getegid());
    // Only the first NUL-separated field of cmdline is compared with the invocation name.
    EXPECT_EQ(seen.info.cmdline.substr(0, seen.info.cmdline.find('\0')),
              std::string(program_invocation_name));
}

TEST_F(ProcessStatusTest, ANonPositiveCallbackResultEndsTheWalk) {
    Seen seen{0, {}};
    // With no fields requested, the walk stops after the second callback and returns 0.
    EXPECT_EQ(iterateProcesses(0, stopAtSecond, &seen), 0);
    EXPECT_EQ(seen.calls, 2);
}

TEST_F(ProcessStatusTest, FindsARunningProgramByItsExactPath) {
    mailvane_test::TempDir dir;
    const std::string copy = dir.path() + "/mailvane-sleeper";
    // A copy under a unique name keeps other sleep processes from matching.
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    EXPECT_EQ(findProcessByPath(copy.c_str()), -1);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(copy.c_str(), copy.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_t found = -1;
    // The search is retried up to 200 times, 10 ms apart (about 2 s), because the child may not
    // have reached exec yet.
    for (int i = 0; i < 200 && found == -1; ++i) { // until the exec has happened
        found = findProcessByPath(copy.c_str());
        if (found == -1) {
            usleep(10000);
        }
    }
    EXPECT_EQ(found, child);
    // A path that only extends the real one by a character must not match, so the match is exact.
    EXPECT_EQ(findProcessByPath((copy + "x").c_str()), -1);
    // The child is killed and reaped so the fixture sees no leftover child.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}
