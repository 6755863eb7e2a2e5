// Directory trees on real directories: creation with owner and mode, nested creation, and
// removal that never follows a symbolic link.
#include "common/libtree.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace mailvane_test;

namespace {

// The test expects to run as root: first is made by the test process and must keep uid 0, while
// the levels created below it must belong to nobody.
TEST(MakeDirRec, CreatesMissingLevelsOutermostFirst) {
    TempDir dir;
    const Nobody who = nobody();
    const std::string first = dir / "first";
    const std::string second = first + "/second";
    const std::string third = second + "/third";
    mkdir(first.c_str(), 0700); // exists, owned by root

    // Both entry points run over the same layout. second and third are removed before each pass,
    // so every pass creates them again while first already exists.
    for (bool privateCopy : {false, true}) {
        rmdir(third.c_str());
        rmdir(second.c_str());
        auto c = runCaptured([&] {
            umask(0);
            // make_dir_rec takes a plain char pointer, so it gets its own writable, NUL-terminated
            // copy of the path; make_dir_p takes the const string.
            std::vector<char> path(third.begin(), third.end());
            path.push_back('\0');
            // The sticky bit is a non-permission bit: only the last level gets it.
            return privateCopy ? make_dir_p(third.c_str(), who.uid, who.gid, 01750)
                               : make_dir_rec(path.data(), who.uid, who.gid, 01750);
        });
        EXPECT_EQ(c.status, 0) << c.err;
        const struct stat top = lstatOf(first);
        EXPECT_EQ(top.st_uid, 0u) << "an existing directory keeps its owner";
        EXPECT_EQ(top.st_mode & 07777, 0700u);
        // second is an intermediate level, so it gets 0750, which is 01750 without the sticky bit.
        for (const auto& [path, mode] : {std::pair{second, 0750u}, std::pair{third, 01750u}}) {
            const struct stat st = lstatOf(path);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
            EXPECT_EQ(st.st_uid, who.uid) << path;
            EXPECT_EQ(st.st_gid, who.gid) << path;
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
        }
    }
}

// mkdir under a regular file fails with ENOTDIR, and make_dir_p then exits with status 1, so the
// lambda's return 0 is never reached.
TEST(MakeDirRec, UncreatableDirectoryEndsTheProcess) {
    TempDir dir;
    const std::string file = dir / "file";
    writeFile(file, "");
    const std::string path = file + "/sub";
    auto c = runCaptured([&] {
        make_dir_p(path.c_str(), 0, 0, 0755);
        return 0;
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(
        startsWith(c.err, "Cannot create directory " + path + ": " + std::strerror(ENOTDIR)));
}

// Success is 1 even when every level already exists, as the second call shows; with umask 0 each
// level comes out 0755.
TEST(CreateNestedDirectory, CreatesEveryLevelOrReportsWhy) {
    TempDir dir;
    const std::string deep = dir / "a/b/c";
    auto c = runCaptured([&] {
        umask(0);
        return createNestedDirectory(deep.c_str()) == 1 && createNestedDirectory(deep.c_str()) == 1
                   ? 0
                   : 1;
    });
    EXPECT_EQ(c.status, 0);
    for (const std::string& level : {dir / "a", dir / "a/b", deep}) {
        const struct stat st = lstatOf(level);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << level;
    }

    writeFile(dir / "file", "");
    // errno is cleared so the check sees only what the failing call set. The function returns 0
    // whether the regular file sits in the middle of the path or is its last component.
    errno = 0;
    EXPECT_EQ(createNestedDirectory((dir / "file/sub").c_str()), 0);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(createNestedDirectory((dir / "file").c_str()), 0);
    EXPECT_EQ(errno, ENOTDIR);
}

// A tree holding a link to a directory outside it, and a link at the top: links go, what they
// lead to stays.
TEST(RmTree, RemovesTreesButNeverFollowsLinks) {
    TempDir dir;
    const std::string outside = dir / "outside";
    mkdir(outside.c_str(), 0755);
    writeFile(outside + "/keep", "precious\n");

    const std::string tree = dir / "tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0700);
    mkdir((tree + "/sub/deeper").c_str(), 0755);
    writeFile(tree + "/file", "x");
    writeFile(tree + "/sub/deeper/file", "y");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

    const std::string topLink = dir / "top-link";
    ASSERT_EQ(symlink(outside.c_str(), topLink.c_str()), 0);

    // rm_tree ends the process on failure, so each call runs in a child.
    const auto remove = [](const std::string& path, int removeTop) {
        const Captured c = runCaptured([&] {
            rm_tree(path.c_str(), removeTop);
            return 0;
        });
        EXPECT_EQ(c.status, 0) << path << ": " << c.err;
    };
    // Removing a link at the top removes only the link; the file in the directory it points to
    // must survive.
    remove(topLink, 1);
    EXPECT_FALSE(exists(topLink));
    EXPECT_EQ(readFile(outside + "/keep"), "precious\n");

    // With removeTop 0 the fifo, the nested link and the subdirectories all go, but outside,
    // reachable through sub/link, keeps its file.
    remove(tree, 0);
    EXPECT_TRUE(exists(tree)) << "remove_top 0 keeps the top directory";
    EXPECT_EQ(listDir(tree), "");
    EXPECT_EQ(readFile(outside + "/keep"), "precious\n");

    writeFile(tree + "/again", "z");
    remove(tree, 1);
    EXPECT_FALSE(exists(tree));

    // A plain file is removed even with removeTop 0, and a path that never existed still ends the
    // child with status 0.
    const std::string file = dir / "plain-file";
    writeFile(file, "");
    remove(file, 0);
    EXPECT_FALSE(exists(file));
    remove(dir / "never-existed", 1);
    // After all removals only the directory the links pointed to remains.
    EXPECT_EQ(listDir(dir.path()), "outside");
}

// An entry that cannot be removed ends the process; shown by a user without rights on the tree.
TEST(RmTree, FailureEndsTheProcess) {
    TempDir dir;
    const Nobody who = nobody();
    const std::string tree = dir / "tree";
    mkdir(tree.c_str(), 0755);
    writeFile(tree + "/root-file", "x");
    auto c = runCaptured([&] {
        // The group is dropped before the user, because after setuid the process could no longer
        // change its group; 99 marks a failed drop. As nobody, the child cannot write in the
        // root-owned 0755 tree, hence EACCES.
        if (setgid(who.gid) != 0 || setuid(who.uid) != 0)
            return 99;
        rm_tree(tree.c_str(), 1);
        return 0;
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(startsWith(c.err, "Unable to unlink directory entry " + tree +
                                      "/root-file: " + std::strerror(EACCES)));
    EXPECT_EQ(readFile(tree + "/root-file"), "x");
}

} // namespace
