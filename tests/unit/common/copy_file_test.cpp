// Whole-file copies on real files: content across many blocks, modes and owners, standard
// output, planted links at the destination, a source swapped after it was opened, and every way
// a copy can fail. copy_file locks its destination, so its calls run in a child with a private
// hashed lock directory.
#include "common/copy_file.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace mailvane_test;

namespace {

// Bytes of every value, more than two 4096-byte blocks, not a multiple of the block size.
std::string sampleContent() {
    std::string text;
    for (int i = 0; i < 10007; ++i)
        text += static_cast<char>((i * 7 + i / 256) & 0xff);
    return text;
}

Captured copy(const std::string& source, const std::string& destination) {
    return runInLockSandbox([&] {
        umask(0);
        return copy_file(source.c_str(), destination.c_str());
    });
}

TEST(CopyFile, CopiesContentWithTheSourceMode) {
    TempDir dir;
    const std::string source = dir / "source";
    const std::string fresh = dir / "fresh";
    const std::string existing = dir / "existing";
    writeFile(source, sampleContent());
    chmod(source.c_str(), 0640);
    writeFile(existing, sampleContent() + sampleContent());
    chmod(existing.c_str(), 0600);

    for (const std::string& destination : {fresh, existing}) {
        const Captured run = copy(source, destination);
        SKIP_WITHOUT_LOCK_SANDBOX(run);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(destination), sampleContent()) << destination;
    }
    EXPECT_EQ(lstatOf(fresh).st_mode & 07777, 0640u) << "a new file gets the source's mode";
    EXPECT_EQ(lstatOf(existing).st_mode & 07777, 0600u) << "an existing file keeps its mode";
    EXPECT_EQ(readFile(source), sampleContent());
}

TEST(CopyFile, DashMeansStandardOutput) {
    TempDir dir;
    const std::string source = dir / "source";
    writeFile(source, sampleContent());
    const Captured run = copy(source, "-");
    SKIP_WITHOUT_LOCK_SANDBOX(run);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, sampleContent());
}

// The same string twice returns at once: it needs no lock and leaves the file alone.
TEST(CopyFile, SameNameIsANoOp) {
    TempDir dir;
    const std::string file = dir / "file";
    writeFile(file, "content\n");
    const Captured run =
        runInLockSandbox([&] { return copy_file(file.c_str(), file.c_str()); }, false);
    SKIP_WITHOUT_LOCK_SANDBOX(run);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(file), "content\n");
}

TEST(CopyFile, FailuresAreReported) {
    TempDir dir;
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";
    writeFile(source, "new\n");
    writeFile(destination, "old\n");

    const Captured missing = copy(dir / "missing", destination);
    SKIP_WITHOUT_LOCK_SANDBOX(missing);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(startsWith(missing.err, "Unable to open file " + dir / "missing" + ": " +
                                            std::strerror(ENOENT)));
    EXPECT_EQ(readFile(destination), "old\n");

    const Captured unreadable = copy(dir.path(), dir / "copy-of-dir");
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_TRUE(startsWith(unreadable.err, "Error while copying file " + dir.path() + " to " +
                                               dir / "copy-of-dir" + ": " + std::strerror(EISDIR)));

    const Captured unlocked =
        runInLockSandbox([&] { return copy_file(source.c_str(), destination.c_str()); }, false);
    EXPECT_EQ(unlocked.status, 1);
    EXPECT_NE(unlocked.err.find("Error occurred while locking the file " + destination + "\n"),
              std::string::npos)
        << unlocked.err;
    EXPECT_EQ(readFile(destination), "old\n");
}

// An attachment name planted as a link by the mail user: the copy fails and neither the file
// the link leads to nor the link changes.
TEST(CopyFile, PlantedLinksAtTheDestinationAreRefused) {
    TempDir dir;
    const std::string source = dir / "source";
    writeFile(source, "attacker's text\n");
    for (const PlantedLink& planted : plantLinks(dir)) {
        const Captured run = copy(source, planted.path);
        SKIP_WITHOUT_LOCK_SANDBOX(run);
        EXPECT_EQ(run.status, 1) << planted.path;
        EXPECT_TRUE(startsWith(run.err, "Unable to open file " + planted.path + ": " +
                                            std::strerror(planted.err)));
        EXPECT_TRUE(untouched(planted));
    }
}

TEST(CopyFileAtomic, ReplacesWithOwnerAndMode) {
    TempDir dir;
    const Nobody who = nobody();
    const std::string source = dir / "key";
    const std::string destination = dir / "default";
    writeFile(source, sampleContent());
    writeFile(destination, "old key\n");

    const Captured run = runCaptured([&] {
        copy_file_atomic(source.c_str(), destination.c_str(), 0, who.gid, 0440);
        return 0;
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(destination), sampleContent());
    const struct stat st = lstatOf(destination);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, who.gid);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    EXPECT_EQ(listDir(dir.path()), "default key");
}

// A link at the destination is replaced by the new file; the file it led to is not written.
TEST(CopyFileAtomic, LinkAtTheDestinationIsReplacedNotFollowed) {
    TempDir dir;
    const std::string source = dir / "key";
    const std::string victim = dir / "victim";
    const std::string destination = dir / "default";
    writeFile(source, "new key\n");
    writeFile(victim, "secret\n");
    ASSERT_EQ(symlink(victim.c_str(), destination.c_str()), 0);

    const Captured run = runCaptured([&] {
        copy_file_atomic(source.c_str(), destination.c_str(), 0, 0, 0400);
        return 0;
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(S_ISLNK(lstatOf(destination).st_mode));
    EXPECT_EQ(readFile(destination), "new key\n");
    EXPECT_EQ(readFile(victim), "secret\n");
    EXPECT_EQ(lstatOf(victim).st_mode & 07777, 0644u);
}

// Every failure ends the process with its message, leaves the destination as it was and no
// temporary file behind.
TEST(CopyFileAtomic, FailuresEndTheProcessAndLeaveNothingBehind) {
    TempDir dir;
    const std::string source = dir / "key";
    const std::string destination = dir / "default";
    writeFile(source, "new key\n");
    writeFile(destination, "old key\n");

    struct Case {
        std::string source;
        std::string destination;
        std::string step;
    };
    const Case cases[] = {
        {dir / "missing", destination, "open"},
        {source, dir / "missing-dir/default", "mkstemp"},
        {dir.path(), destination, "read"}, // a directory opens but cannot be read
    };
    for (const Case& c : cases) {
        const Captured run = runCaptured([&] {
            copy_file_atomic(c.source.c_str(), c.destination.c_str(), 0, 0, 0600);
            return 0;
        });
        EXPECT_EQ(run.status, 1) << c.step;
        EXPECT_TRUE(startsWith(run.err, "copy_file_atomic(" + c.source + " -> " + c.destination +
                                            "): " + c.step + " failed\n"));
        EXPECT_EQ(readFile(destination), "old key\n");
        EXPECT_EQ(listDir(dir.path()), "default key") << c.step;
    }
}

// A full file system: the write fails, the temporary file goes, the old file stays. The small
// file system exists only in the child's mount namespace, so the child checks the outcome.
TEST(CopyFileAtomic, WriteFailureOnAFullFileSystem) {
    TempDir dir;
    const std::string source = dir / "big";
    writeFile(source, std::string(200000, 'k'));
    const std::string mnt = dir / "small";
    mkdir(mnt.c_str(), 0755);
    const std::string destination = mnt + "/default";

    const Captured run = runCaptured([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
            return kNoLockSandbox;
        writeFile(destination, "old key\n");
        const pid_t pid = fork();
        if (pid == 0) {
            copy_file_atomic(source.c_str(), destination.c_str(), 0, 0, 0600);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (readFile(destination) != "old key\n" || listDir(mnt) != "default")
            return 2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    });
    SKIP_WITHOUT_LOCK_SANDBOX(run);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(startsWith(run.err, "copy_file_atomic(" + source + " -> " + destination +
                                        "): write failed\nSystem error " + std::to_string(ENOSPC)));
}

// The descriptor form copies the file that was opened, not what the name means by the time of
// the copy: a source name swapped for a link to a root-only file after the open is never read.
// It copies from the descriptor's position on and leaves the descriptor open.
TEST(CopyFileAtomicFd, CopiesTheOpenFileNotTheNameAndLeavesTheDescriptorOpen) {
    TempDir dir;
    const Nobody who = nobody();
    const std::string source = dir / "upload";
    const std::string victim = dir / "victim";
    const std::string destination = dir / "default";
    writeFile(source, sampleContent());
    writeFile(victim, "secret\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(source.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), source.c_str()), 0);
    ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);

    const Captured run = runCaptured([&] {
        copy_file_atomic_fd(fd, source.c_str(), destination.c_str(), 0, who.gid, 0440);
        // Still open and at its end: nothing more to read.
        char byte = 0;
        return read(fd, &byte, 1) == 0 ? 0 : 2;
    });
    close(fd);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(destination), sampleContent().substr(10));
    const struct stat st = lstatOf(destination);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, who.gid);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    EXPECT_EQ(readFile(victim), "secret\n");
    EXPECT_EQ(listDir(dir.path()), "default upload victim");
}

// Failures end the process with copy_file_atomic's messages, naming the source as given.
TEST(CopyFileAtomicFd, FailuresEndTheProcessAndLeaveNothingBehind) {
    TempDir dir;
    const std::string destination = dir / "default";
    writeFile(destination, "old key\n");
    struct Case {
        std::string source; // opened as the descriptor
        std::string destination;
        std::string step;
    };
    const Case cases[] = {
        {destination, dir / "missing-dir/default", "mkstemp"},
        {dir.path(), destination, "read"},
    };
    for (const Case& c : cases) {
        const int fd = open(c.source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.source;
        const Captured run = runCaptured([&] {
            copy_file_atomic_fd(fd, "shown-name", c.destination.c_str(), 0, 0, 0600);
            return 0;
        });
        close(fd);
        EXPECT_EQ(run.status, 1) << c.step;
        EXPECT_TRUE(startsWith(run.err, "copy_file_atomic(shown-name -> " + c.destination +
                                            "): " + c.step + " failed\n"));
        EXPECT_EQ(readFile(destination), "old key\n");
        EXPECT_EQ(listDir(dir.path()), "default") << c.step;
    }
}

} // namespace
