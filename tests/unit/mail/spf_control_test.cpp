// One SPF setting file written on real files in a temporary directory: the exact bytes, the
// owner and mode a replaced and a new file get, a link at the name, and the failures, after
// which the old value is still there whole and no temporary file is left. The fixed files of
// update_spf are tested in the sandbox (spf_control_sandbox_test.cpp).
#include "mail/spf_control.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace mailvane_test;

namespace {

Captured update(const std::string& path, const char* value) {
    return runCaptured([&] { return update_spf_file_and_parameter(path.c_str(), value) & 0xff; });
}

TEST(SpfFile, HoldsExactlyTheValue) {
    TempDir dir;
    const std::string file = dir / "spfrules";
    const struct {
        const char* value;
        std::string content;
    } cases[] = {
        {"include:_spf.example.test", "include:_spf.example.test"},
        {"a\nb\n", "a\nb\n"},
        {"", ""},
        {nullptr, ""},
        {"\xc3\xa9 \t%s%n", "\xc3\xa9 \t%s%n"},
    };
    writeFile(file, "a much longer old value that must not shine through\n");
    for (const auto& c : cases) {
        const Captured run = update(file, c.value);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(file), c.content);
        EXPECT_EQ(listDir(dir.path()), "spfrules");
    }
}

// A replaced file keeps its owner and mode; a new one is root's with mode 0644 whatever the
// umask.
TEST(SpfFile, OwnerAndMode) {
    TempDir dir;
    const Nobody who = nobody();
    const std::string kept = dir / "spfguess";
    writeFile(kept, "old");
    ASSERT_EQ(chown(kept.c_str(), who.uid, who.gid), 0);
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    const std::string fresh = dir / "spfexp";
    const Captured run = runCaptured([&] {
        umask(077);
        return update_spf_file_and_parameter(kept.c_str(), "new") |
               update_spf_file_and_parameter(fresh.c_str(), "new");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st = lstatOf(kept);
    EXPECT_EQ(st.st_uid, who.uid);
    EXPECT_EQ(st.st_gid, who.gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    st = lstatOf(fresh);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(kept) + readFile(fresh), "newnew");
}

// A link at the name is replaced by the new file; what it led to keeps its text and mode.
TEST(SpfFile, ALinkAtTheNameIsReplacedNotWrittenThrough) {
    TempDir dir;
    for (const PlantedLink& planted : plantLinks(dir)) {
        const Captured run = update(planted.path, "v=spf1 -all");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(planted.path), "v=spf1 -all");
        EXPECT_EQ(readFile(planted.victim), "secret\n");
        EXPECT_EQ(lstatOf(planted.victim).st_mode & 07777, 0600u);
    }
}

TEST(SpfFile, FailuresLeaveTheOldValue) {
    TempDir dir;
    const std::string missingDir = dir / "missing/spfrules";
    const Captured noDir = update(missingDir, "x");
    EXPECT_EQ(noDir.status, 255);
    EXPECT_TRUE(startsWith(noDir.err, "Unable to open file " + missingDir +
                                          " for writing: " + std::strerror(ENOENT)));

    // A directory at the name cannot be replaced by the new file.
    const std::string directory = dir / "spfexp";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const Captured busy = update(directory, "x");
    EXPECT_EQ(busy.status, 255);
    EXPECT_TRUE(
        startsWith(busy.err, "Unable to close file " + directory + ": " + std::strerror(EISDIR)));
    EXPECT_TRUE(S_ISDIR(lstatOf(directory).st_mode));
    EXPECT_EQ(listDir(dir.path()), "spfexp");

    // No room for the new value: the old one stays whole. The small file system exists only in
    // the child's mount namespace, so the child checks what it left.
    const std::string mnt = dir / "small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string file = mnt + "/spfrules";
    const std::string old(40000, 'o');
    const Captured full = runCaptured([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
            return kNoLockSandbox;
        writeFile(file, old);
        const int rc = update_spf_file_and_parameter(file.c_str(), std::string(40000, 'n').c_str());
        if (readFile(file) != old || listDir(mnt) != "spfrules")
            return 2;
        return rc == -1 ? 0 : 3;
    });
    SKIP_WITHOUT_LOCK_SANDBOX(full);
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_TRUE(
        startsWith(full.err, "Unable to close file " + file + ": " + std::strerror(ENOSPC)));
}

} // namespace
