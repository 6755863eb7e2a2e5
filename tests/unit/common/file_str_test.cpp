// The line editor on real files, each call in a child process whose hashed lock directory is a
// private tmpfs: every action and mode with the awkward inputs (missing file, empty file, no
// final line feed, long lines), owners and modes kept, planted links, lock exclusion and failures.
#include "common/MKLock.h"
#include "common/file_str.h"
#include "common/op_locks.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace mailvane_test;

namespace {

// Runs file_strings in the lock sandbox; its result becomes the exit status.
Captured edit(const std::string& path, std::vector<std::string> lines, int action, int mode) {
    // The lambda runs in the sandboxed child, so lines is taken by reference; its strings outlive
    // array, which only points into them.
    return runInLockSandbox([&] {
        std::vector<const char*> array;
        for (const std::string& line : lines)
            array.push_back(line.c_str());
        // A null pointer marks the end of the list for file_strings.
        array.push_back(nullptr);
        return file_strings(path.c_str(), array.data(), action, mode);
    });
}

std::optional<std::string> contentOf(const std::string& path) {
    if (!exists(path))
        return std::nullopt;
    return readFile(path);
}

// Quoting keeps an empty file and a missing one apart in failure messages.
std::string show(const std::optional<std::string>& text) {
    return text ? '"' + *text + '"' : "missing";
}

TEST(FileStrings, EveryActionAndMode) {
    const std::string x4094(4094, 'x');
    const std::string x5000(5000, 'x');
    // before nullopt means no file is written first, result is the child's exit status, and after
    // nullopt means the file must not exist afterwards.
    struct Case {
        std::optional<std::string> before;
        std::vector<std::string> lines;
        int action;
        // For pattern removal 3 is none of the prefix, suffix or substring modes and removes
        // nothing; for adding, 2 is neither append nor prepend and leaves the file, or its
        // absence, as it was, with result 0.
        int mode;
        int result;
        std::optional<std::string> after;
    };
    // Removal matches whole lines, with or without the given line feed: "a" leaves "ab" alone, and
    // removing the unterminated last line of "a\nb" leaves "a\n" while removing the first leaves
    // "b". Appending to a file without a final line feed adds one first, while prepending keeps
    // the file's ending, so "a" becomes "x\na". A missing file makes removal and prepending return
    // 1 but is created by appending.
    const Case cases[] = {
        // Removing equal lines.
        {std::nullopt, {"x"}, FILE_STR_REMOVE, 0, 1, std::nullopt},
        {"a\nb\n", {"absent"}, FILE_STR_REMOVE, 0, 0, "a\nb\n"},
        {"a\nb\nc\nb\n", {"b\n"}, FILE_STR_REMOVE, 0, 0, "a\nc\n"},
        {"a\nb\nc\nb\n", {"b"}, FILE_STR_REMOVE, 0, 0, "a\nc\n"},
        {"a\nb\nc\n", {"a", "c"}, FILE_STR_REMOVE, 0, 0, "b\n"},
        {"a\nb", {"b"}, FILE_STR_REMOVE, 0, 0, "a\n"},
        {"a\nb", {"a"}, FILE_STR_REMOVE, 0, 0, "b"},
        {"", {"a"}, FILE_STR_REMOVE, 0, 0, ""},
        {"a\n\nb\n", {""}, FILE_STR_REMOVE, 0, 0, "a\nb\n"},
        {"ab\nb\n", {"a"}, FILE_STR_REMOVE, 0, 0, "ab\nb\n"},
        // Long lines are compared whole: the tail of a long line is not a line of its own.
        {x4094 + "TAIL\nTAIL\n", {"TAIL"}, FILE_STR_REMOVE, 0, 0, x4094 + "TAIL\n"},
        {"keep\n" + x5000 + "\n", {x5000}, FILE_STR_REMOVE, 0, 0, "keep\n"},
        // Appending.
        {std::nullopt, {"x"}, FILE_STR_ADD, FILE_STR_APPEND, 0, "x\n"},
        {"a\n", {"x", "y\n"}, FILE_STR_ADD, FILE_STR_APPEND, 0, "a\nx\ny\n"},
        {"a", {"x"}, FILE_STR_ADD, FILE_STR_APPEND, 0, "a\nx\n"},
        {"", {"x"}, FILE_STR_ADD, FILE_STR_APPEND, 0, "x\n"},
        {"a", {}, FILE_STR_ADD, FILE_STR_APPEND, 0, "a"},
        // Prepending.
        {"a\n", {"x", "y\n"}, FILE_STR_ADD, FILE_STR_PREPEND, 0, "x\ny\na\n"},
        {"a", {"x"}, FILE_STR_ADD, FILE_STR_PREPEND, 0, "x\na"},
        {"", {"x"}, FILE_STR_ADD, FILE_STR_PREPEND, 0, "x\n"},
        {std::nullopt, {"x"}, FILE_STR_ADD, FILE_STR_PREPEND, 1, std::nullopt},
        // Removing by pattern.
        {"foo1\nbar2\nxfoo\nbar",
         {"foo"},
         FILE_STR_REMOVE_PATTERN,
         FILE_STR_PREFIX,
         0,
         "bar2\nxfoo\nbar"},
        {"foo1\nbar2\nxfoo\nbar",
         {"foo"},
         FILE_STR_REMOVE_PATTERN,
         FILE_STR_SUFFIX,
         0,
         "foo1\nbar2\nbar"},
        {"foo1\nbar2\nxfoo\nbar",
         {"foo"},
         FILE_STR_REMOVE_PATTERN,
         FILE_STR_SUBSTRING,
         0,
         "bar2\nbar"},
        {"foo1\nbar2\nxfoo\nbar",
         {"foo", "r2"},
         FILE_STR_REMOVE_PATTERN,
         FILE_STR_SUBSTRING,
         0,
         "bar"},
        {"foo1\nbar2\n", {"foo"}, FILE_STR_REMOVE_PATTERN, 3, 0, "foo1\nbar2\n"},
        {std::nullopt, {"foo"}, FILE_STR_REMOVE_PATTERN, FILE_STR_PREFIX, 1, std::nullopt},
        // Nothing to do.
        {"a\n", {"x"}, 3, 0, 0, "a\n"},
        {"a\n", {"x"}, FILE_STR_ADD, 2, 0, "a\n"},
        {std::nullopt, {"x"}, FILE_STR_ADD, 2, 0, std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A fresh directory per case, so the listing below can only show what this edit left.
        TempDir dir;
        const std::string path = dir / "target";
        if (c.before)
            writeFile(path, *c.before);
        const Captured run = edit(path, c.lines, c.action, c.mode);
        // Checked before any expectation, so a run where the sandbox was unavailable is skipped
        // rather than read as a result.
        SKIP_WITHOUT_LOCK_SANDBOX(run);
        const std::string where = "case " + std::to_string(index++) + ", before " + show(c.before);
        EXPECT_EQ(run.status, c.result) << where << ": " << run.err;
        EXPECT_EQ(show(contentOf(path)), show(c.after)) << where;
        // listDir joins names with spaces; only the target, or nothing when it must be absent, may
        // remain.
        EXPECT_EQ(listDir(dir.path()), c.after ? "target" : "") << where << ": nothing left over";
    }
}

TEST(FileStrings, PrependingToAMissingFileSaysWhy) {
    TempDir dir;
    const std::string path = dir / "target";
    const Captured run = edit(path, {"x"}, FILE_STR_ADD, FILE_STR_PREPEND);
    SKIP_WITHOUT_LOCK_SANDBOX(run);
    EXPECT_EQ(run.status, 1);
    // The message names the path and ENOENT's text; startsWith allows more after it.
    EXPECT_TRUE(startsWith(run.err, "Unable to open file " + path + ": " + std::strerror(ENOENT)));
}

TEST(FileStrings, ChangedFileKeepsOwnerGroupAndMode) {
    TempDir dir;
    // Owning the file by nobody, and the uid 0 check below, need the tests to run as root.
    const Nobody who = nobody();
    const std::string path = dir / ".qmail";
    writeFile(path, "| true\n");
    ASSERT_EQ(chown(path.c_str(), who.uid, who.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    struct Step {
        const char* line;
        int action;
        int mode;
    };
    const Step steps[] = {{"&a@example.com", FILE_STR_ADD, FILE_STR_APPEND},
                          {"| true", FILE_STR_REMOVE, 0},
                          {"./Maildir/", FILE_STR_ADD, FILE_STR_PREPEND},
                          {"./Mail", FILE_STR_REMOVE_PATTERN, FILE_STR_PREFIX}};
    for (const Step& step : steps) {
        const Captured run = edit(path, {step.line}, step.action, step.mode);
        SKIP_WITHOUT_LOCK_SANDBOX(run);
        EXPECT_EQ(run.status, 0) << step.line << ": " << run.err;
        const struct stat st = lstatOf(path);
        EXPECT_EQ(st.st_uid, who.uid) << step.line;
        EXPECT_EQ(st.st_gid, who.gid) << step.line;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << step.line;
    }
    EXPECT_EQ(readFile(path), "&a@example.com\n");

    // A file the edit creates belongs to the process, with the umask's mode.
    const std::string fresh = dir / "fresh";
    const Captured created = runInLockSandbox([&] {
        // Umask 027 clears group write and every bit for others; the expected 0640 is what the
        // creation mode keeps under it.
        umask(027);
        return file_str(fresh.c_str(), "line", FILE_STR_ADD, FILE_STR_APPEND);
    });
    EXPECT_EQ(created.status, 0) << created.err;
    // Uid 0: the created file belongs to the process, which runs as root here.
    EXPECT_EQ(lstatOf(fresh).st_uid, 0u);
    EXPECT_EQ(lstatOf(fresh).st_mode & 07777, 0640u);
}

// Links planted at the target make every action fail; the file they lead to is neither read
// into the target nor written, truncated or re-owned.
TEST(FileStrings, PlantedLinksAtTheTargetAreRefused) {
    TempDir dir;
    const int actions[][2] = {{FILE_STR_REMOVE, 0},
                              {FILE_STR_ADD, FILE_STR_APPEND},
                              {FILE_STR_ADD, FILE_STR_PREPEND},
                              {FILE_STR_REMOVE_PATTERN, FILE_STR_PREFIX}};
    // Each planted link carries the errno expected from opening it, which the message check below
    // uses.
    for (const PlantedLink& planted : plantLinks(dir)) {
        for (const auto& action : actions) {
            const Captured run = edit(planted.path, {"secret"}, action[0], action[1]);
            SKIP_WITHOUT_LOCK_SANDBOX(run);
            const std::string where = planted.path + " action " + std::to_string(action[0]);
            EXPECT_EQ(run.status, 1) << where;
            EXPECT_TRUE(startsWith(run.err, "Unable to open file " + planted.path + ": " +
                                                std::strerror(planted.err)))
                << where;
            EXPECT_TRUE(untouched(planted)) << where;
        }
    }
    EXPECT_EQ(listDir(dir.path()), "hardlinked hardlinked-victim symlinked symlinked-victim")
        << "no temporary file left";
}

// A link planted at the name a fixed-name editor would use for its temporary file is ignored.
TEST(FileStrings, PlantedLinkAtAWouldBeTemporaryNameIsNotUsed) {
    TempDir dir;
    const std::string victim = dir / "victim";
    writeFile(victim, "secret\n");
    const std::string path = dir / ".qmail";
    writeFile(path, "| true\n&a@example.com\n");
    // The link sits at the target's name plus ".tmp" and leads to the victim.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);

    for (int action : {FILE_STR_REMOVE, FILE_STR_REMOVE_PATTERN}) {
        const Captured run = edit(path, {"| true"}, action, FILE_STR_PREFIX);
        SKIP_WITHOUT_LOCK_SANDBOX(run);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // Prepending puts "| true" back in front, so the file ends as it began while the victim keeps
    // its own text.
    const Captured prepend = edit(path, {"| true"}, FILE_STR_ADD, FILE_STR_PREPEND);
    EXPECT_EQ(prepend.status, 0) << prepend.err;
    EXPECT_EQ(readFile(path), "| true\n&a@example.com\n");
    EXPECT_EQ(readFile(victim), "secret\n");
    EXPECT_TRUE(S_ISLNK(lstatOf(path + ".tmp").st_mode));
    EXPECT_EQ(listDir(dir.path()), ".qmail .qmail.tmp victim");
}

// The editor takes the same hashed lock as the class-based writers: while another process holds
// MKLock on the path, an edit waits, and it lands once the lock is let go.
TEST(FileStrings, WaitsForTheHashedLockOfThePath) {
    TempDir dir;
    const std::string path = dir / ".qmail";
    writeFile(path, "| true\n");
    const Captured run = runInLockSandbox([&] {
        int locked[2];
        int release[2];
        // locked tells the parent the holder has the lock; release tells the holder to let it go.
        if (pipe(locked) != 0 || pipe(release) != 0)
            return 10;
        const pid_t holder = fork();
        if (holder == 0) {
            zavik::MKLock lock(path);
            char byte = 0;
            // The holder keeps the MKLock until a byte arrives on release, then exits, with 0 only
            // if both the write and the read succeeded.
            _exit(write(locked[1], "L", 1) == 1 && read(release[0], &byte, 1) == 1 ? 0 : 1);
        }
        char byte = 0;
        // The editor is forked only after the holder reports the lock, so it is certain to find it
        // held.
        if (read(locked[0], &byte, 1) != 1)
            return 11;
        const pid_t editor = fork();
        if (editor == 0)
            _exit(file_str(path.c_str(), "&b@example.com", FILE_STR_ADD, FILE_STR_APPEND));
        // Waits until the editor is waiting on the lock file lockFilePath gives for path, so the
        // content read next is taken while it is blocked.
        if (!waitForLockWaiter(zavik::lockFilePath(path, true)))
            return 12;
        const bool untouchedWhileHeld = readFile(path) == "| true\n";
        if (write(release[1], "R", 1) != 1)
            return 13;
        int holderStatus = 0;
        int editorStatus = 0;
        waitpid(holder, &holderStatus, 0);
        waitpid(editor, &editorStatus, 0);
        // This check comes only after both children are reaped.
        if (!untouchedWhileHeld)
            return 14;
        return WIFEXITED(editorStatus) && WEXITSTATUS(editorStatus) == 0 ? 0 : 15;
    });
    SKIP_WITHOUT_LOCK_SANDBOX(run);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(path), "| true\n&b@example.com\n");
}

TEST(FileStrings, NoLockNoEdit) {
    TempDir dir;
    const std::string path = dir / "target";
    writeFile(path, "a\n");
    const Captured run =
        runInLockSandbox([&] { return file_str(path.c_str(), "a", FILE_STR_REMOVE, 0); }, false);
    SKIP_WITHOUT_LOCK_SANDBOX(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error occurred while locking the file " + path + ": " +
                           std::strerror(ENOENT) + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(path), "a\n");
}

// On a full file system the replacement cannot be written: removing ends the process, prepending
// fails; either way the file stays as it was and no temporary file is left. The small file
// system exists only in the child's mount namespace, so the child checks the outcome itself.
TEST(FileStrings, FullFileSystemLeavesTheFileAsItWas) {
    TempDir dir;
    const std::string mnt = dir / "small";
    mkdir(mnt.c_str(), 0755);
    const std::string path = mnt + "/target";
    // Worked numbers: the content is 20000 + 1 + 20000 + 1 = 40002 bytes, so the original fits in
    // the 64k file system but a second full copy beside it, about 80000 bytes in all, does not.
    const std::string content = std::string(20000, 'a') + "\n" + std::string(20000, 'b') + "\n";

    struct Case {
        int action;
        int mode;
        int status;
        std::string message;
    };
    // The child exits with 40 plus file_str's result: a removal that ends the process inside
    // file_str exits 1 directly, so 40 is never added, while a prepend returning 1 yields 41.
    const Case cases[] = {{FILE_STR_REMOVE, 0, 1, "cannot write a line to " + path + "."},
                          {FILE_STR_ADD, FILE_STR_PREPEND, 41, "Unable to fputs to file " + path}};
    for (const Case& c : cases) {
        const Captured run = runInLockSandbox([&] {
            // Without the right to mount, the case reports kNoLockSandbox and is skipped.
            if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
                return kNoLockSandbox;
            writeFile(path, content);
            // A further fork keeps a file_str that ends its process from ending this child before
            // it checks the file.
            const int pid = fork();
            if (pid == 0)
                _exit(40 + file_str(path.c_str(), "zzz", c.action, c.mode));
            int status = 0;
            waitpid(pid, &status, 0);
            // 2 when the content changed or anything but target is left on the small file system;
            // 3 when the editor did not exit normally.
            if (readFile(path) != content || listDir(mnt) != "target")
                return 2;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
        });
        SKIP_WITHOUT_LOCK_SANDBOX(run);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

} // namespace
