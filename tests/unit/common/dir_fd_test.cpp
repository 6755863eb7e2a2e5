// Directories opened by descriptor, on real directories: what each kind of entry at a name
// gives, that a directory swapped for a link after it was opened changes nothing for the walk,
// the streams of entries and who owns their descriptor, and the way back to a working directory
// whose path has changed.
#include "common/dir_fd.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>

using namespace mailvane_test;
using zavik::DirPtr;
using zavik::LinkRefusal;
using zavik::UniqueFd;

namespace {

UniqueFd openPath(const std::string& path) {
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names a stream gives until its end; errno must be 0 there.
std::set<std::string> drain(DIR* dir) {
    std::set<std::string> names;
    while (const dirent* entry = zavik::nextEntry(dir))
        names.insert(entry->d_name);
    EXPECT_EQ(errno, 0) << "the end of a listing is not an error";
    return names;
}

bool sameFile(int fd, const std::string& path) {
    struct stat byFd {};
    const struct stat byName = lstatOf(path);
    return fstat(fd, &byFd) == 0 && byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
}

TEST(OpenDirectoryAt, OpensOnlyARealDirectory) {
    TempDir dir;
    mkdir((dir / "dir").c_str(), 0755);
    mkdir((dir / "elsewhere").c_str(), 0755);
    writeFile(dir / "file", "");
    symlink((dir / "elsewhere").c_str(), (dir / "link-to-dir").c_str());
    symlink((dir / "file").c_str(), (dir / "link-to-file").c_str());
    symlink((dir / "nothing").c_str(), (dir / "dangling").c_str());
    // Opening a FIFO for reading would wait for a writer; the test would hang there.
    mkfifo((dir / "fifo").c_str(), 0600);

    struct Case {
        const char* name;
        int asNotDirectory; // errno with LinkRefusal::notDirectory, 0 when it opens
        int asLoop;         // errno with LinkRefusal::loop
    };
    const Case cases[] = {
        {"dir", 0, 0},
        {"link-to-dir", ENOTDIR, ELOOP},
        {"link-to-file", ENOTDIR, ELOOP},
        {"dangling", ENOTDIR, ELOOP},
        {"file", ENOTDIR, ENOTDIR},
        {"fifo", ENOTDIR, ENOTDIR},
        {"missing", ENOENT, ENOENT},
    };
    const UniqueFd parent = openPath(dir.path());
    ASSERT_TRUE(parent.valid());
    for (const Case& c : cases) {
        for (const LinkRefusal link : {LinkRefusal::notDirectory, LinkRefusal::loop}) {
            const int expected = link == LinkRefusal::loop ? c.asLoop : c.asNotDirectory;
            // Below an open descriptor, and by a path from the working directory, whose last
            // component is held to the same rule.
            for (const bool byPath : {false, true}) {
                const std::string where = byPath ? dir / c.name : c.name;
                SCOPED_TRACE(where + (link == LinkRefusal::loop ? " (ELOOP for links)" : ""));
                errno = 0;
                const UniqueFd fd =
                    zavik::openDirectoryAt(byPath ? AT_FDCWD : parent.get(), where.c_str(), link);
                if (expected == 0) {
                    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
                    EXPECT_TRUE(sameFile(fd.get(), dir / c.name));
                    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << "no child inherits it";
                } else {
                    EXPECT_FALSE(fd.valid());
                    EXPECT_EQ(errno, expected) << std::strerror(errno);
                }
            }
        }
    }
}

TEST(OpenDirectoryAt, AnOpenDirectoryStaysTheOneExamined) {
    // The mail user renames a directory root has opened and plants a link to root's own
    // directory under the old name: what root opens next, below its descriptor, is still in the
    // directory it examined, and the name, opened again, is refused.
    TempDir dir;
    const std::string home = dir / "home";
    const std::string victim = dir / "victim";
    for (const std::string& path : {home, home + "/Maildir", victim, victim + "/Maildir"})
        mkdir(path.c_str(), 0755);
    const UniqueFd parent = openPath(dir.path());
    const UniqueFd homeFd = zavik::openDirectoryAt(parent.get(), "home");
    ASSERT_TRUE(homeFd.valid());

    ASSERT_EQ(rename(home.c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), home.c_str()), 0);

    const UniqueFd maildir = zavik::openDirectoryAt(homeFd.get(), "Maildir");
    ASSERT_TRUE(maildir.valid());
    EXPECT_TRUE(sameFile(maildir.get(), dir / "moved/Maildir"));
    EXPECT_FALSE(sameFile(maildir.get(), victim + "/Maildir"));

    errno = 0;
    EXPECT_FALSE(zavik::openDirectoryAt(parent.get(), "home").valid());
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(StreamDirectory, TakesTheDescriptorOnlyWhenItSucceeds) {
    TempDir dir;
    writeFile(dir / "file", "");
    mkdir((dir / "dir").c_str(), 0755);

    // A directory: the stream owns the descriptor from then on.
    UniqueFd fd = openPath(dir / "dir");
    const int number = fd.get();
    const DirPtr stream = zavik::streamDirectory(fd);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(dirfd(stream.get()), number);

    // Not a directory: fdopendir's error, and the descriptor is still the caller's.
    UniqueFd file(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    errno = 0;
    EXPECT_FALSE(zavik::streamDirectory(file));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(fcntl(file.get(), F_GETFD), FD_CLOEXEC) << "still open";

    // No descriptor at all: the error of the open that failed is kept for the message.
    UniqueFd missing = zavik::openDirectoryAt(AT_FDCWD, (dir / "missing").c_str());
    EXPECT_FALSE(zavik::streamDirectory(missing));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ListDirectory, GivesEveryEntryButDotAndDotDotOnAStreamOfItsOwn) {
    TempDir dir;
    const std::set<std::string> names = {"a", ".hidden", "..x", "sub", "link"};
    writeFile(dir / "a", "");
    writeFile(dir / ".hidden", "");
    writeFile(dir / "..x", "");
    mkdir((dir / "sub").c_str(), 0755);
    symlink("a", (dir / "link").c_str());
    const UniqueFd fd = openPath(dir.path());

    const DirPtr first = zavik::listDirectory(fd.get());
    ASSERT_TRUE(first);
    ASSERT_NE(zavik::nextEntry(first.get()), nullptr);
    // A second listing starts at the beginning, whatever the first has read, and the caller's
    // descriptor is neither consumed nor moved.
    const DirPtr second = zavik::listDirectory(fd.get());
    ASSERT_TRUE(second);
    EXPECT_NE(dirfd(second.get()), fd.get());
    EXPECT_EQ(drain(second.get()), names);
    EXPECT_EQ(drain(zavik::listDirectory(fd.get()).get()), names);
    EXPECT_EQ(drain(first.get()).size(), names.size() - 1);

    const TempDir empty;
    EXPECT_TRUE(drain(zavik::listDirectory(openPath(empty.path()).get()).get()).empty());

    const UniqueFd file(open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_FALSE(zavik::listDirectory(file.get()));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(SavedWorkingDir, ReturnsToTheDirectoryAfterItsPathChanged) {
    TempDir dir;
    const std::string before = dir / "before";
    const std::string after = dir / "after";
    mkdir(before.c_str(), 0755);
    // The working directory is the process's: change it in a child only.
    const Captured run = runCaptured([&] {
        if (chdir(before.c_str()) < 0)
            return 10;
        const zavik::SavedWorkingDir saved;
        if (!saved.valid())
            return 11;
        if (rename(before.c_str(), after.c_str()) < 0 || mkdir(before.c_str(), 0755) < 0 ||
            chdir("/") < 0)
            return 12;
        if (saved.restore() < 0)
            return 13;
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return 14;
        return std::string(cwd) == after ? 0 : 15;
    });
    EXPECT_EQ(run.status, 0) << run.err;
}

} // namespace
