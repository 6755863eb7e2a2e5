// Temporary output files on real directories: names, content, automatic removal, keeping a file
// by renaming it, and the failure reports.
#include "common/ExSystemError.h"
#include "common/TmpFile.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace mailvane_test;

namespace {

TEST(TmpFile, WritesThroughItsBufferIntoAPrivateUniqueFile) {
    TempDir dir;
    const std::string prefix = dir / "master.cf";
    // 5000 bytes is more than the 2048-byte buffer, so the stream must flush a full buffer before
    // close.
    const std::string big(5000, 'x'); // more than the 2048-byte buffer
    std::string name;
    {
        // The second argument turns autoclean on or off. Only the file of other, made with true,
        // is removed when the scope ends.
        zavik::TmpFile tmp(prefix, false);
        zavik::TmpFile other(prefix, true);
        name = tmp.getFileName();
        // The name is the prefix followed by six generated characters, unique even for the same
        // prefix.
        EXPECT_EQ(name.size(), prefix.size() + 6);
        EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
        EXPECT_NE(other.getFileName(), name);
        EXPECT_EQ(lstatOf(name).st_mode & 07777, 0600u);
        tmp << "first line\n" << big << '\n';
        tmp.close();
        EXPECT_TRUE(tmp.good());
    }
    EXPECT_EQ(readFile(name), "first line\n" + big + "\n");
    EXPECT_EQ(listDir(dir.path()), name.substr(dir.path().size() + 1))
        << "autoclean must have removed the other file, and only that";
}

// The way a writer keeps its file: autoclean off, close, rename into place.
TEST(TmpFile, KeptFileRenamedIntoPlace) {
    TempDir dir;
    const std::string target = dir / "master.cf";
    writeFile(target, "old\n");
    {
        zavik::TmpFile tmp(target, true);
        tmp << "new\n";
        // After the rename the temporary name no longer exists. With autoclean left on, the
        // destructor would try to remove it, and that failure is reported as in the next test.
        tmp.setAutoclean(false);
        tmp.close();
        ASSERT_TRUE(tmp.good());
        ASSERT_EQ(std::rename(tmp.getFileName().c_str(), target.c_str()), 0);
    }
    EXPECT_EQ(readFile(target), "new\n");
    EXPECT_EQ(listDir(dir.path()), "master.cf");
}

TEST(TmpFile, CreationFailureThrowsSystemError) {
    TempDir dir;
    try {
        zavik::TmpFile tmp(dir / "missing-dir/x", true);
        FAIL() << "no exception";
    } catch (const zavik::ExSystemError<ENOENT>& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("mkstemp() failed: : ") + std::strerror(ENOENT));
    }
}

TEST(TmpFile, AutocleanFailureIsReportedNotThrown) {
    TempDir dir;
    const std::string prefix = dir / "gone";
    // The unlink makes autoclean's removal fail with ENOENT. The child still exits 0, because the
    // destructor writes to stderr instead of throwing.
    auto c = runCaptured([&] {
        zavik::TmpFile tmp(prefix, true);
        unlink(tmp.getFileName().c_str());
        return 0;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, std::string("TmpFile autoclean failed: ") + std::strerror(ENOENT) + "\n");
}

TEST(AutocleanOFStream, RemovesItsFileUnlessRenamedAway) {
    TempDir dir;
    const std::string source = dir / "virtual";
    const std::string kept = dir / "kept";
    writeFile(source, "old content that opening truncates\n");
    {
        // Opening truncates the existing file, as the empty read below shows.
        zavik::AutocleanOFStream out(source);
        ASSERT_TRUE(out.is_open());
        EXPECT_EQ(readFile(source), "");
        out << "key value\n";
        out.close();
        EXPECT_EQ(readFile(source), "key value\n");
        // The errno is set just before the destructor runs to show the removal leaves it as it
        // was.
        errno = EXDEV;
    }
    EXPECT_EQ(errno, EXDEV) << "the destructor keeps errno";
    EXPECT_FALSE(exists(source));

    {
        zavik::AutocleanOFStream out(source);
        out << "survives\n";
        out.close();
        // After the rename no file is left at the source name, so the destructor's removal has
        // nothing to delete and the renamed file survives.
        ASSERT_EQ(std::rename(source.c_str(), kept.c_str()), 0);
    }
    EXPECT_EQ(readFile(kept), "survives\n");
    EXPECT_EQ(listDir(dir.path()), "kept");
}

} // namespace
