// Nudging a running program by its path: the one process that runs it gets SIGINT, and a path
// nobody runs is only reported.
#include "mailvane/DomainCommands.h"
#include "process/process_status.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using zavik::mail::postfix::mailvane_commands::killproc;

namespace {

// A copy of sleep under a name of its own, so that no other process runs that path.
std::string sleeperCopy(const mailvane_test::TempDir& dir) {
    const std::string copy = dir / "mailvane-rewrite-standin";
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy;
}

// Starts path with the arguments of sleep and waits until /proc shows it as the running program.
pid_t startAndWaitForExec(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && findProcessByPath(path.c_str()) != child; ++i)
        usleep(10000);
    return child;
}

} // namespace

TEST(Killproc, InterruptsTheProcessRunningThePath) {
    mailvane_test::TempDir dir;
    const std::string copy = sleeperCopy(dir);

    const pid_t child = startAndWaitForExec(copy);
    ASSERT_GT(child, 0);
    ASSERT_EQ(findProcessByPath(copy.c_str()), child);

    EXPECT_EQ(killproc(copy.c_str()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(Killproc, APathNobodyRunsIsReportedAndSignalsNothing) {
    mailvane_test::TempDir dir;
    const std::string copy = sleeperCopy(dir);
    const pid_t child = startAndWaitForExec(copy);
    ASSERT_GT(child, 0);

    // A sibling path and a path that does not exist at all: the running copy is left alone.
    EXPECT_EQ(killproc((copy + "x").c_str()), -1);
    EXPECT_EQ(killproc("/nonexistent/mailvane/trivial-rewrite"), -1);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
