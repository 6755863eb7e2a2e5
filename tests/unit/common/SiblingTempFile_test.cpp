// The replacement of a file through a sibling, on real files: the sibling's name, place and mode,
// the replacement in one rename, links standing at the target, and that nothing is left behind
// on any way out but a commit.
#include "common/SiblingTempFile.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using namespace mailvane_test;
using zavik::SiblingTempFile;

namespace {

// The fatal assertion returns from put only, so a short or failed write marks the test failed
// while the test body goes on.
void put(const SiblingTempFile& file, const std::string& text) {
    ASSERT_EQ(write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(SiblingTempFile, ReplacesTheTargetFromBesideIt) {
    TempDir dir;
    const std::string target = dir / "target";
    // The first pass runs with no target (the unlink removes nothing then) and commits one. The
    // second pass overwrites that file with old content and replaces it again.
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "over an existing file" : "a new file");
        if (existed)
            writeFile(target, "old content\n");
        else
            unlink(target.c_str());
        SiblingTempFile file(target);
        ASSERT_TRUE(file.valid());
        // For pid 4242 the prefix is ".../target.4242.", and the name is that prefix plus six more
        // characters.
        const std::string ownPrefix = target + "." + std::to_string(getpid()) + ".";
        EXPECT_EQ(file.name().size(), ownPrefix.size() + 6);
        EXPECT_TRUE(startsWith(file.name(), ownPrefix));
        // Masking with 07777 keeps the permission and special bits, so the sibling must be created
        // 0600 whatever the umask.
        EXPECT_EQ(lstatOf(file.name()).st_mode & 07777, 0600u);
        put(file, "new content\n");
        EXPECT_EQ(file.close(), 0);
        if (existed) {
            // The new content is already closed in the sibling, so only the commit can make it
            // visible at the target.
            EXPECT_EQ(readFile(target), "old content\n") << "nothing is seen before the commit";
        }
        EXPECT_EQ(file.commit(), 0);
        EXPECT_EQ(readFile(target), "new content\n");
        // The directory holds only the target, so the commit moved the sibling in place rather
        // than copying it.
        EXPECT_EQ(listDir(dir.path()), "target");
    }
}

TEST(SiblingTempFile, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
    TempDir dir;
    // Each planted link must come out as a regular file with one link that holds the new text. The
    // file it led to keeps "secret\n", so the link itself was replaced and nothing was written
    // through it.
    for (const PlantedLink& l : plantLinks(dir)) {
        SCOPED_TRACE(l.path);
        SiblingTempFile file(l.path);
        ASSERT_TRUE(file.valid());
        put(file, "replacement\n");
        ASSERT_EQ(file.close(), 0);
        ASSERT_EQ(file.commit(), 0);
        EXPECT_TRUE(S_ISREG(lstatOf(l.path).st_mode));
        EXPECT_EQ(lstatOf(l.path).st_nlink, 1u);
        EXPECT_EQ(readFile(l.path), "replacement\n");
        EXPECT_EQ(readFile(l.victim), "secret\n");
    }
}

// Three ways out are checked in turn: destroyed after a write, destroyed after a close, and an
// explicit discard. None of them may touch the target or leave a sibling behind.
TEST(SiblingTempFile, EveryWayOutButACommitLeavesNothing) {
    TempDir dir;
    const std::string target = dir / "target";
    writeFile(target, "kept\n");

    {
        SiblingTempFile written(target);
        put(written, "abandoned\n");
    }
    {
        SiblingTempFile closed(target);
        put(closed, "abandoned\n");
        EXPECT_EQ(closed.close(), 0);
    }
    {
        SiblingTempFile discarded(target);
        // The errno is set just before the discard so the check after it shows the discard
        // restored the caller's value.
        errno = EIO;
        discarded.discard();
        EXPECT_EQ(errno, EIO) << "the caller's error survives the clean-up";
        EXPECT_FALSE(exists(discarded.name()));
        // After a discard there is no sibling to rename, and the commit reports ENOENT instead of
        // touching the target.
        EXPECT_EQ(discarded.commit(), -1) << "nothing is left to put in place";
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(readFile(target), "kept\n");
    EXPECT_EQ(listDir(dir.path()), "target");
}

// A pid that ran and is gone.
pid_t endedPid() {
    // The child exits at once and waitpid reaps it, so the returned pid belongs to no running
    // process.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(SiblingTempFile, WhatAKilledWriterLeftBesideTheTargetIsRemovedAndNothingElse) {
    TempDir dir;
    const std::string target = dir / "target";
    writeFile(target, "old\n");
    const std::string gone = std::to_string(endedPid());
    // The test's parent is certainly alive, so a file under its pid stands for a writer still at
    // work.
    const std::string running = std::to_string(getppid());
    // This is the only name in the exact leftover form: target, a dot, a dead pid, a dot and six
    // characters.
    writeFile(dir / ("target." + gone + ".Ab3xYz"), "half written");
    // Kept: a running writer's file, another target's leftover, names of another form, and a
    // directory or a link in the leftover's form.
    const char* kept[] = {"other.", "target.", "target.x", "target.1.abc", "target.1.abcde!"};
    writeFile(dir / ("target." + running + ".Qq1234"), "in progress");
    writeFile(dir / ("other." + gone + ".Ab3xYz"), "");
    for (const char* name : kept)
        writeFile(dir / name, "");
    // A directory and a link in the leftover form must survive, so only regular files qualify for
    // removal.
    mkdir((dir / ("target." + gone + ".dirdir")).c_str(), 0755);
    ASSERT_EQ(symlink(target.c_str(), (dir / ("target." + gone + ".linkln")).c_str()), 0);

    // What a program made from a killed writer's file goes with it.
    const std::string derived[] = {"target." + gone + ".Ab3xYz.db",
                                   "__db.target." + gone + ".Ab3xYz.db"};
    for (const std::string& name : derived)
        writeFile(dir / name, "");

    // Derived gives a prefix and a suffix. With the leftover "target.<pid>.Ab3xYz" the derived
    // names are that name plus ".db" and "__db." plus it plus ".db". The test checks they are all
    // gone once the commit has returned.
    SiblingTempFile file(target, SiblingTempFile::Derived{"__db.", ".db"});
    ASSERT_TRUE(file.valid());
    put(file, "new\n");
    ASSERT_EQ(file.close(), 0);
    ASSERT_EQ(file.commit(), 0);
    EXPECT_EQ(readFile(target), "new\n");
    for (const std::string& name : derived)
        EXPECT_FALSE(exists(dir / name)) << name;
    EXPECT_FALSE(exists(dir / ("target." + gone + ".Ab3xYz")));
    EXPECT_TRUE(exists(dir / ("target." + running + ".Qq1234")));
    EXPECT_TRUE(exists(dir / ("other." + gone + ".Ab3xYz")));
    for (const char* name : kept)
        EXPECT_TRUE(exists(dir / name)) << name;
    EXPECT_TRUE(S_ISDIR(lstatOf(dir / ("target." + gone + ".dirdir")).st_mode));
    EXPECT_TRUE(S_ISLNK(lstatOf(dir / ("target." + gone + ".linkln")).st_mode));
}

TEST(SiblingTempFile, FailuresReportTheirErrorAndKeepTheTarget) {
    TempDir dir;

    // No directory to make the sibling in.
    const SiblingTempFile nowhere(dir / "missing/target");
    EXPECT_FALSE(nowhere.valid());
    EXPECT_EQ(errno, ENOENT);

    // A rename that cannot replace the target leaves the sibling for the owner to remove.
    const std::string target = dir / "target";
    // A non-empty directory at the target makes the rename of the regular sibling onto it fail
    // with EISDIR.
    mkdir(target.c_str(), 0755);
    writeFile(target + "/inside", "");
    std::string sibling;
    {
        SiblingTempFile file(target);
        ASSERT_TRUE(file.valid());
        sibling = file.name();
        ASSERT_EQ(file.close(), 0);
        // The errno is cleared first so EISDIR can only come from the commit.
        errno = 0;
        EXPECT_EQ(file.commit(), -1);
        EXPECT_EQ(errno, EISDIR);
        EXPECT_TRUE(exists(sibling));
    }
    // The failed commit kept the sibling until its owner went out of scope; the destructor then
    // removed it.
    EXPECT_FALSE(exists(sibling));
    EXPECT_TRUE(S_ISDIR(lstatOf(target).st_mode));
    EXPECT_EQ(listDir(target), "inside");
}

} // namespace
