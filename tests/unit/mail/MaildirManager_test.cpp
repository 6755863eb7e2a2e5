// backupRename on real directories in a temporary directory: the inode name, a missing source,
// a source that cannot be examined, and a rename that fails.
#include "mail/MaildirManager.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <string>

using namespace mailvane_test;

namespace {

namespace bfs = boost::filesystem;
using zavik::mail::backupRename;

// The backup sits beside the source as its path plus ".ZavikSaved." plus the decimal inode number;
// for example, inode 1234 turns dir/john into dir/john.ZavikSaved.1234. The inode is read before
// the call because a rename keeps it, so the new name can be checked against it afterwards.
TEST(BackupRenameTest, MovesTheDirectoryBesideItselfUnderItsInodeNumber) {
    TempDir dir;
    const std::string home = dir / "john";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    writeFile(home + "/1.msg", "mail\n");
    const ino_t inode = lstatOf(home).st_ino;

    bfs::path to;
    EXPECT_TRUE(backupRename(home, to));
    EXPECT_EQ(to.string(), home + ".ZavikSaved." + std::to_string(inode));
    EXPECT_EQ(listDir(dir.path()), "john.ZavikSaved." + std::to_string(inode));
    EXPECT_EQ(readFile(to.string() + "/1.msg"), "mail\n");
}

TEST(BackupRenameTest, NothingToBackUpIsSuccessWithAnEmptyTarget) {
    TempDir dir;
    writeFile(dir / "file", "x\n");
    // A name that does not exist and a name below a regular file both mean there is nothing to
    // back up: the call returns true and clears to from "stale".
    for (const std::string& missing : {dir / "gone", dir / "file/below"}) {
        bfs::path to = "stale";
        EXPECT_TRUE(backupRename(missing, to)) << missing;
        EXPECT_TRUE(to.empty()) << missing;
    }
    EXPECT_EQ(listDir(dir.path()), "file");
}

TEST(BackupRenameTest, AnUnexaminableSourceIsFalseAndAFailedRenameThrows) {
    TempDir dir;
    const std::string loop = dir / "loop";
    // The link "loop" points at itself, so examining the source through it fails with ELOOP.
    // Unlike the missing cases, this gives false, leaves ELOOP in errno and leaves to as it was.
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    bfs::path to = "unchanged";
    // errno is cleared so that the check after the call sees only what the call set.
    errno = 0;
    EXPECT_FALSE(backupRename(loop, to));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(to.string(), "unchanged");

    // The backup name no longer fits in a directory entry.
    const std::string longName = dir / std::string(250, 'm');
    // 250 characters plus ".ZavikSaved." and the inode digits go past the usual 255-byte limit on
    // a name, so the rename fails with ENAMETOOLONG in a filesystem_error that names the source.
    ASSERT_EQ(mkdir(longName.c_str(), 0700), 0);
    try {
        backupRename(longName, to);
        ADD_FAILURE() << "no error";
    } catch (const bfs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
        EXPECT_EQ(e.path1().string(), longName);
    }
    // After the failed rename the source directory is still in place.
    EXPECT_TRUE(exists(longName));
}

} // namespace
