// Lock primitives between real processes, on lock files in temporary directories (direct mode)
// and, in a private mount namespace, under the hashed lock directory.
#include "common/op_locks.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace mailvane_test;

namespace {

// Tries the lock from another process; that process's view: 0 held elsewhere, 1 got it, 2 error.
int tryFromOtherProcess(const std::string& path, int hashed) {
    const pid_t pid = fork();
    if (pid == 0) {
        op_lock* lock = mk_nonblock_lock(path.c_str(), hashed);
        const int seen = lock == nullptr ? 2 : lock->fd == 0 ? 0 : is_locked(lock) ? 1 : 2;
        rm_lock(lock);
        _exit(seen);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(LockFilePath, HashedNameIsMd5OfThePathString) {
    EXPECT_EQ(zavik::lockFilePath("abc", true), "/var/lock/files/900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(zavik::lockFilePath("/etc/postfix/main.cf", true),
              "/var/lock/files/7963c3b4b0754641744c1ae241e19575");
    // Another spelling of the same file is another lock.
    EXPECT_NE(zavik::lockFilePath("/etc/postfix//main.cf", true),
              zavik::lockFilePath("/etc/postfix/main.cf", true));
    EXPECT_EQ(zavik::lockFilePath("/some/file", false), "/some/file");
}

TEST(OpLocks, DirectLockExcludesOtherProcessesUntilReleased) {
    TempDir dir;
    const std::string path = dir / "lockfile";
    writeFile(path, "content that locking truncates");

    op_lock* held = mk_lock(path.c_str(), 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(is_locked(held), 1);
    EXPECT_EQ(held->path, path);
    EXPECT_EQ(readFile(path), "");

    EXPECT_EQ(tryFromOtherProcess(path, 0), 0) << "non-blocking attempt must see the holder";
    EXPECT_EQ(rm_lock(held), 0);
    EXPECT_EQ(tryFromOtherProcess(path, 0), 1) << "released lock must be free";
}

TEST(OpLocks, NewLockFileHasMode0644) {
    TempDir dir;
    const std::string path = dir / "new-lock";
    auto c = runCaptured([&] {
        umask(0);
        op_lock* lock = mk_lock(path.c_str(), 0);
        return is_locked(lock) && rm_lock(lock) == 0 ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(lstatOf(path).st_mode & 07777, 0644u);
}

TEST(OpLocks, UnopenableLockFileGivesMinusOne) {
    TempDir dir;
    const std::string path = dir / "no-such-dir/lock";
    auto c = runCaptured([&] {
        op_lock* lock = mk_lock(path.c_str(), 0);
        const bool ok = lock != nullptr && lock->fd == -1 && !is_locked(lock);
        return ok && rm_lock(lock) == 0 ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(
        startsWith(c.err, "Unable to open file \"" + path + "\": " + std::strerror(ENOENT) + "."));
    EXPECT_EQ(rm_lock(nullptr), -1);
    EXPECT_EQ(is_locked(nullptr), 0);
}

// With standard input closed the lock file lands on the lowest free descriptor, 0, which the
// handle reserves for "held elsewhere": the lock must still count as held and be released.
TEST(OpLocks, LockTakenWithStandardInputClosed) {
    TempDir dir;
    const std::string path = dir / "lockfile";
    auto c = runCaptured([&] {
        close(0);
        op_lock* lock = mk_lock(path.c_str(), 0);
        if (!is_locked(lock))
            return 1;
        if (tryFromOtherProcess(path, 0) != 0)
            return 2;
        if (rm_lock(lock) != 0)
            return 3;
        return tryFromOtherProcess(path, 0) == 1 ? 0 : 4;
    });
    EXPECT_EQ(c.status, 0) << c.err;
}

TEST(OpLocks, HashedLockUsesTheLockDirectoryAndThePathString) {
    TempDir dir;
    const std::string path = dir / "protected";
    const std::string other = dir.path() + "//protected";
    auto c = runInLockSandbox([&] {
        op_lock* lock = mk_lock(path.c_str(), 1);
        if (!is_locked(lock) || lock->path != zavik::lockFilePath(path, true))
            return 1;
        struct stat st {};
        if (lstat(lock->path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0644)
            return 2;
        if (exists(path))
            return 3; // the protected file itself is not touched
        if (tryFromOtherProcess(path, 1) != 0)
            return 4;
        if (tryFromOtherProcess(other, 1) != 1)
            return 5; // another string for the same file is another lock
        return rm_lock(lock) == 0 && tryFromOtherProcess(path, 1) == 1 ? 0 : 6;
    });
    SKIP_WITHOUT_LOCK_SANDBOX(c);
    EXPECT_EQ(c.status, 0) << c.err;
}

} // namespace
