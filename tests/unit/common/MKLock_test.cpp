// zavik::MKLock between real processes: a non-blocking attempt on a held lock throws, a blocking
// one waits for the holder. Direct mode runs on temporary files; hashed mode in a private mount
// namespace whose lock directory is a fresh tmpfs.
#include "common/ExSystemError.h"
#include "common/MKLock.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace mailvane_test;
using zavik::MKLock;

namespace {

void appendLine(const std::string& path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << '\n';
}

// In another process: 0 when MKLock(path, NonBlocking) threw exactly the "already locked"
// error, 1 when it locked, 2 on anything else.
int nonBlockingFromOtherProcess(const std::string& path, MKLock::FilenameFlag flag) {
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            MKLock lock(path, flag, MKLock::NonBlocking);
            _exit(1);
        } catch (const zavik::SystemError&) {
            _exit(2);
        } catch (const std::runtime_error& e) {
            _exit(std::string(e.what()) == "lock(" + path + ") failed: file is already locked" ? 0
                                                                                               : 2);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(MKLock, NonBlockingAttemptOnHeldLockThrows) {
    TempDir dir;
    const std::string path = dir / "protected";
    {
        MKLock held(path, MKLock::DirectName, MKLock::Blocking);
        EXPECT_EQ(nonBlockingFromOtherProcess(path, MKLock::DirectName), 0);
    }
    EXPECT_EQ(nonBlockingFromOtherProcess(path, MKLock::DirectName), 1)
        << "the destructor must release the lock";
}

// The holder is a process of its own, so the waiter (forked from the test, not from the holder)
// shares no descriptor with it. The waiter is seen blocked in flock before the holder logs and
// lets go, so its line can only follow the holder's if it really waited.
TEST(MKLock, BlockingAttemptWaitsForTheHolder) {
    TempDir dir;
    const std::string path = dir / "protected";
    const std::string log = dir / "log";
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);

    const pid_t holder = fork();
    if (holder == 0) {
        char byte = 0;
        {
            MKLock lock(path, MKLock::DirectName, MKLock::Blocking);
            if (write(locked[1], "L", 1) != 1 || read(release[0], &byte, 1) != 1)
                _exit(1);
            appendLine(log, "holder releases");
        }
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(locked[0], &byte, 1), 1);

    const pid_t waiter = fork();
    if (waiter == 0) {
        try {
            MKLock lock(path, MKLock::DirectName, MKLock::Blocking);
            appendLine(log, "waiter locked");
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    const bool blocked = waitForLockWaiter(path);
    EXPECT_EQ(write(release[1], "R", 1), 1);
    int holderStatus = 0;
    int waiterStatus = 0;
    waitpid(holder, &holderStatus, 0);
    waitpid(waiter, &waiterStatus, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]})
        close(fd);

    EXPECT_TRUE(blocked) << "the waiter never blocked on the lock";
    EXPECT_TRUE(WIFEXITED(holderStatus) && WEXITSTATUS(holderStatus) == 0);
    EXPECT_TRUE(WIFEXITED(waiterStatus) && WEXITSTATUS(waiterStatus) == 0);
    EXPECT_EQ(readFile(log), "holder releases\nwaiter locked\n");
}

TEST(MKLock, UnopenableLockFileThrowsSystemError) {
    TempDir dir;
    const std::string path = dir / "missing-dir/protected";
    auto c = runCaptured([&] {
        try {
            MKLock lock(path, MKLock::DirectName, MKLock::NonBlocking);
        } catch (const zavik::ExSystemError<ENOENT>& e) {
            return std::string(e.what()) == std::string("lock() failed: ") + std::strerror(ENOENT)
                       ? 0
                       : 1;
        } catch (...) {
            return 2;
        }
        return 3;
    });
    EXPECT_EQ(c.status, 0) << c.err;
}

TEST(MKLock, HashedLocksExcludeByPathString) {
    TempDir dir;
    const std::string path = dir / "main.cf";
    auto c = runInLockSandbox([&] {
        MKLock held(path); // hashed and blocking by default
        if (nonBlockingFromOtherProcess(path, MKLock::HashedName) != 0)
            return 1;
        if (exists(path))
            return 2; // hashed mode never creates or truncates the protected file
        return nonBlockingFromOtherProcess(dir.path() + "/./main.cf", MKLock::HashedName) == 1 ? 0
                                                                                               : 3;
    });
    SKIP_WITHOUT_LOCK_SANDBOX(c);
    EXPECT_EQ(c.status, 0) << c.err;

    // Without the lock directory no hashed lock can be taken.
    auto missing = runInLockSandbox(
        [&] {
            try {
                MKLock lock(path);
            } catch (const zavik::ExSystemError<ENOENT>&) {
                return 0;
            }
            return 1;
        },
        false);
    EXPECT_EQ(missing.status, 0) << missing.err;
}

} // namespace
