// The directory-size measure on real trees, against du(1) in both of its units, and the links a
// mail user may plant below "@attachments": counted as links, never followed.
#include "mail/mailbox_size.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using namespace mailvane_test;

namespace {

// du's total for path, in bytes: apparent sizes with "-b", else allocated blocks.
long long du(const std::string& path, bool inBlocks) {
    const std::string command =
        std::string("du -s ") + (inBlocks ? "--block-size=1 " : "-b ") + "'" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    long long total = -1;
    if (pipe == nullptr || std::fscanf(pipe, "%lld", &total) != 1)
        total = -1;
    if (pipe != nullptr)
        pclose(pipe);
    return total;
}

TEST(DirSize, MeasuresTheWholeTreeAsDuDoesWithoutFollowingLinks) {
    TempDir dir;
    const std::string top = dir / "@attachments";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/sub/deeper").c_str(), 0700), 0);
    writeFile(top + "/letter.pdf", std::string(10000, 'a'));
    writeFile(top + "/sub/one", "1");
    writeFile(top + "/sub/deeper/many", std::string(70000, 'b'));
    // What the links lead to is large and must not count.
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    writeFile(outside + "/big", std::string(300000, 'c'));
    ASSERT_EQ(symlink(outside.c_str(), (top + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/big").c_str(), (top + "/filelink").c_str()), 0);

    for (const bool inBlocks : {false, true}) {
        const long long expected = du(top, inBlocks);
        ASSERT_GT(expected, 80000);
        EXPECT_EQ(get_dir_size(top.c_str(), inBlocks ? 1 : 0), expected) << inBlocks;
    }
    // A single file, and a link in place of the whole directory, count as themselves.
    EXPECT_EQ(get_dir_size((top + "/letter.pdf").c_str(), 0), 10000);
    const std::string linkedTop = dir / "linked";
    ASSERT_EQ(symlink(outside.c_str(), linkedTop.c_str()), 0);
    EXPECT_EQ(get_dir_size(linkedTop.c_str(), 0), static_cast<long long>(outside.size()));
}

TEST(DirSize, AMissingPathIsNegative) {
    TempDir dir;
    errno = 0;
    EXPECT_EQ(get_dir_size((dir / "missing").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
