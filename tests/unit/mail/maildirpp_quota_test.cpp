// Maildir++ quota files on real directories: the exact bytes, owner and mode of "maildirsize",
// the counting rules (declared sizes, folders, Trash), reading a quota file back and when it is
// not trusted, links planted by the mail user, and full or read-only file systems (a small
// tmpfs in a child's own mount namespace), after which the previous file is still in place.
#include "mail/maildirpp_quota.h"

#include "mail/quota_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

using namespace mailvane_test;
using testing::HasSubstr;

namespace {

// Called with each directory stream read while it is set: a stand-in for a delivery that
// happens while the quota code counts.
std::function<void(DIR*)> whileReading;

} // namespace

// Every readdir of this program comes here first (the program exports its symbols), so a test
// can change a Maildir at an exact point of the counting; without a hook it only passes on.
extern "C" struct dirent* readdir(DIR* dir) {
    using Readdir = struct dirent* (*)(DIR*);
    static const auto real = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
    if (whileReading) {
        const auto hook = std::move(whileReading);
        whileReading = nullptr;
        hook(dir);
        whileReading = hook;
    }
    return real(dir);
}

namespace {

// A Maildir with its three directories, inside a directory of its own.
std::string makeMaildir(const std::string& parent) {
    const std::string maildir = parent + "/Maildir";
    for (const std::string& dir : {maildir, maildir + "/tmp", maildir + "/new", maildir + "/cur"})
        if (mkdir(dir.c_str(), 0700) != 0)
            throw std::runtime_error("cannot create " + dir);
    return maildir;
}

void makeFolder(const std::string& maildir, const std::string& name) {
    for (const std::string& dir :
         {maildir + "/" + name, maildir + "/" + name + "/new", maildir + "/" + name + "/cur"})
        if (mkdir(dir.c_str(), 0700) != 0)
            throw std::runtime_error("cannot create " + dir);
}

// The usage line as written: two right-aligned 12-character fields.
std::string usageLine(long long bytes, unsigned long long count) {
    char line[64];
    std::snprintf(line, sizeof line, "%12lld%12llu\n", bytes, count);
    return line;
}

struct Usage {
    int rc;
    long long bytes;
    unsigned long long count;
};

Usage usageOf(const std::string& maildir) {
    Usage u{};
    u.rc = get_maildirpp_usage(maildir.c_str(), &u.bytes, &u.count);
    return u;
}

class QuotaFile : public testing::Test {
protected:
    void SetUp() override {
        savedUmask_ = umask(022);
        start_ = workingDirectory();
        maildir = makeMaildir(dir.path());
    }
    void TearDown() override {
        umask(savedUmask_);
        EXPECT_EQ(chdir(start_.c_str()), 0);
    }

    TempDir dir;
    std::string maildir;

private:
    mode_t savedUmask_ = 022;
    std::string start_;
};

TEST_F(QuotaFile, WritesTheLimitAndTheCountedUsageForPopuserToRead) {
    // Counted: declared sizes, real sizes without a declaration, every folder but Trash.
    writeFile(maildir + "/new/1.M1P1.host,S=1234", "x");
    writeFile(maildir + "/cur/2.M2P2.host,S=100:2,S", "x");
    writeFile(maildir + "/cur/plain", "1234567");
    makeFolder(maildir, ".Sent");
    writeFile(maildir + "/.Sent/cur/3.M3P3.host,S=50:2,", "");
    makeFolder(maildir, ".Trash");
    writeFile(maildir + "/.Trash/cur/4.M4P4.host,S=999999:2,T", "");
    writeFile(maildir + "/.not-a-folder", "ignored");
    writeFile(maildir + "/tmp/5.M5P5.host,S=777", "being delivered");
    const Nobody user = nobody();

    ASSERT_EQ(write_maildirpp_maildirsize(maildir.c_str(), user.uid, user.gid, 10000, 0), 1);

    EXPECT_EQ(readFile(maildir + "/maildirsize"), "10000S,0C\n" + usageLine(1391, 4));
    const struct stat st = lstatOf(maildir + "/maildirsize");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(listDir(maildir + "/tmp"), "5.M5P5.host,S=777");
    // The caller restores the working directory after a success.
    EXPECT_EQ(workingDirectory(), std::filesystem::canonical(maildir).string());
}

TEST_F(QuotaFile, AnEmptyMaildirHasAUsageOfZeroAndTheUmaskApplies) {
    umask(027);
    ASSERT_EQ(write_maildirpp_maildirsize(maildir.c_str(), 0, 0, 0, 0), 1);
    EXPECT_EQ(readFile(maildir + "/maildirsize"), "0S,0C\n           0           0\n");
    EXPECT_EQ(lstatOf(maildir + "/maildirsize").st_mode & 07777, 0640u);
}

TEST_F(QuotaFile, AMessageNameDeclaresItsSizeOnlyWhenTheDigitsEndItOrMeetAColon) {
    const struct {
        std::string name;
        long long bytes; // the content is always 5 bytes
    } cases[] = {
        {"a,S=1234", 1234}, {"a,S=1234:2,S", 1234},
        {"a,S=0", 0},       {"a,S=12x", 5},
        {"a,S=", 5},        {"a,S=1234,W=1300:2,S", 5},
        {"a,s=1234", 5},    {"a,S=99999999999999999999", 5},
        {"a,S=x,S=42", 42},
    };
    for (const auto& c : cases) {
        const std::string message = maildir + "/new/" + c.name;
        writeFile(message, "12345");
        ASSERT_EQ(chdir(maildir.c_str()), 0);
        long long bytes = -1;
        unsigned long long count = 0;
        time_t newest = 0;
        EXPECT_EQ(get_maildirpp_messages_usage(&bytes, &count, &newest), 1) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
        EXPECT_EQ(count, 1u) << c.name;
        EXPECT_EQ(newest, lstatOf(maildir + "/new").st_mtime) << c.name;
        ASSERT_EQ(unlink(message.c_str()), 0);
    }
}

TEST_F(QuotaFile, AChangeWhileCountingDatesTheFileBackForTheReadersToCountAfresh) {
    const std::string newDir = maildir + "/new";
    const ino_t curInode = lstatOf(maildir + "/cur").st_ino;
    for (const bool delivered : {false, true}) {
        // "new" was last changed long ago, so any change now is later than what was counted.
        const timespec old[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, newDir.c_str(), old, 0), 0);
        bool done = false;
        if (delivered) {
            // When "cur" is listed, "new" has been counted: a message arrives there.
            whileReading = [&](DIR* dir) {
                struct stat st {};
                if (!done && fstat(dirfd(dir), &st) == 0 && st.st_ino == curInode) {
                    done = true;
                    writeFile(newDir + "/late,S=10", "");
                }
            };
        }
        const time_t before = time(nullptr);
        const int rc = write_maildirpp_maildirsize(maildir.c_str(), 0, 0, 100, 0);
        const time_t after = time(nullptr);
        whileReading = nullptr;
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(done, delivered);
        // The late message is not in the usage; the file says so by its age.
        EXPECT_EQ(readFile(maildir + "/maildirsize"), "100S,0C\n" + usageLine(0, 0));
        const struct stat st = lstatOf(maildir + "/maildirsize");
        const time_t shift = delivered ? 960 : 0;
        EXPECT_GE(st.st_mtime, before - shift) << delivered;
        EXPECT_LE(st.st_mtime, after - shift) << delivered;
        EXPECT_GE(st.st_atime, before);
        ASSERT_EQ(unlink((newDir + "/late,S=10").c_str()) == 0, delivered);
    }
}

TEST_F(QuotaFile, HostileSizesSaturateInsteadOfWrappingAround) {
    writeFile(maildir + "/new/a,S=9223372036854775807", "");
    writeFile(maildir + "/cur/b,S=9223372036854775807", "");
    ASSERT_EQ(write_maildirpp_maildirsize(maildir.c_str(), 0, 0, 100, 0), 1);
    EXPECT_EQ(readFile(maildir + "/maildirsize"), "100S,0C\n" + usageLine(LLONG_MAX, 2));
}

TEST_F(QuotaFile, UsageIsReadFromTheQuotaFileWhenItCanBeTrusted) {
    // Scanning this Maildir gives 77 bytes in one message; every case that falls back to
    // counting shows that.
    writeFile(maildir + "/cur/m,S=77:2,S", "");
    const Usage scanned{1, 77, 1};
    // "0S\n", blanks, "5 1\n": 5120 and 5121 bytes.
    const std::string fits = "0S\n" + std::string(5120 - 7, ' ') + "5 1\n";
    const std::string tooLong = "0S\n" + std::string(5121 - 7, ' ') + "5 1\n";
    const struct {
        const char* what;
        std::string text;
        Usage expected;
    } cases[] = {
        {"only the quota line", "1000S,0C\n", {1, 0, 0}},
        {"no line feed at all", "1000S,0C", {1, 0, 0}},
        {"the sum of the usage lines",
         "1000S,0C\n" + usageLine(100, 2) + "50 1\n-30 1\n\t7\t1",
         {1, 127, 5}},
        // A line whose message count is 0 or signed is not taken at its word.
        {"a usage line that says nothing", "1000S,0C\n" + usageLine(0, 0), scanned},
        {"bytes without a message", "1000S,0C\n700 0\n", scanned},
        {"a negative message count", "1000S,0C\n50 1\n-30 -1\n", scanned},
        {"a signed message count", "1000S,0C\n50 +1\n", scanned},
        {"exactly 5120 bytes", fits, {1, 5, 1}},
        {"longer than 5120 bytes", tooLong, scanned},
        {"not a number", "1000S,0C\n12 x\n", scanned},
        {"a trailing word", "1000S,0C\n12 1 x\n", scanned},
        {"a single number", "1000S,0C\n12\n", scanned},
        {"an empty line", "1000S,0C\n\n5 1\n", scanned},
        {"a sum beyond the range", "1000S,0C\n9223372036854775807 1\n1 1\n", scanned},
        {"a negative total", "1000S,0C\n-5 1\n", scanned},
    };
    for (const auto& c : cases) {
        writeFile(maildir + "/maildirsize", c.text);
        const Usage u = usageOf(maildir);
        EXPECT_EQ(u.rc, c.expected.rc) << c.what;
        EXPECT_EQ(u.bytes, c.expected.bytes) << c.what;
        EXPECT_EQ(u.count, c.expected.count) << c.what;
    }
    // Without a quota file the Maildir is counted, and the working directory stays.
    ASSERT_EQ(unlink((maildir + "/maildirsize").c_str()), 0);
    const std::string before = workingDirectory();
    const Usage u = usageOf(maildir);
    EXPECT_EQ(u.rc, 1);
    EXPECT_EQ(u.bytes, 77);
    EXPECT_EQ(u.count, 1u);
    EXPECT_EQ(workingDirectory(), before);
    EXPECT_EQ(usageOf(dir / "missing").rc, 0);
}

TEST_F(QuotaFile, AQuotaFileThatIsALinkOrAFifoIsNeverReadButCounted) {
    writeFile(maildir + "/cur/m,S=77:2,S", "");
    const std::string victim = dir / "victim";
    writeFile(victim, "0S,0C\n999 9\n");
    ASSERT_EQ(symlink(victim.c_str(), (maildir + "/maildirsize").c_str()), 0);
    Usage u = usageOf(maildir);
    EXPECT_EQ(u.rc, 1);
    EXPECT_EQ(u.bytes, 77);

    ASSERT_EQ(unlink((maildir + "/maildirsize").c_str()), 0);
    ASSERT_EQ(mkfifo((maildir + "/maildirsize").c_str(), 0644), 0);
    u = usageOf(maildir); // would block forever if the FIFO were opened for reading
    EXPECT_EQ(u.rc, 1);
    EXPECT_EQ(u.bytes, 77);
}

TEST_F(QuotaFile, APlantedLinkAtTheQuotaFileIsReplacedAndItsTargetLeftAlone) {
    for (const PlantedLink& l : plantLinks(dir)) {
        ASSERT_EQ(rename(l.path.c_str(), (maildir + "/maildirsize").c_str()), 0);
        ASSERT_EQ(write_maildirpp_maildirsize(maildir.c_str(), 0, 0, 5, 0), 1) << l.path;
        EXPECT_EQ(readFile(maildir + "/maildirsize"), "5S,0C\n" + usageLine(0, 0));
        EXPECT_EQ(lstatOf(maildir + "/maildirsize").st_nlink, 1u);
        EXPECT_EQ(readFile(l.victim), "secret\n");
        const struct stat victim = lstatOf(l.victim);
        EXPECT_EQ(victim.st_mode & 07777, 0600u);
        EXPECT_EQ(victim.st_uid, 0u);
    }
}

TEST_F(QuotaFile, ALinkInPlaceOfTheMaildirOrItsTmpIsRefusedAndNothingIsCreatedThere) {
    // The victim is a directory laid out like a Maildir, so that following a link would work.
    ASSERT_EQ(mkdir((dir / "victim-home").c_str(), 0700), 0);
    const std::string victim = makeMaildir(dir / "victim-home");
    const std::string linked = dir / "linked";
    ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0);
    const std::string before = workingDirectory();
    const Captured viaMaildir = runCaptured(
        [&] { return write_maildirpp_maildirsize(linked.c_str(), 0, 0, 5, 0) == 0 ? 0 : 1; });
    EXPECT_EQ(viaMaildir.status, 0);

    ASSERT_EQ(rmdir((maildir + "/tmp").c_str()), 0);
    ASSERT_EQ(symlink((victim + "/tmp").c_str(), (maildir + "/tmp").c_str()), 0);
    const Captured viaTmp = runCaptured([&] {
        const int rc = write_maildirpp_maildirsize(maildir.c_str(), 0, 0, 5, 0);
        return rc == 0 && errno == ENOTDIR && workingDirectory() == before ? 0 : 1;
    });
    EXPECT_EQ(viaTmp.status, 0);
    EXPECT_THAT(viaTmp.err, HasSubstr("Unable to create temporary file tmp/"));

    EXPECT_EQ(listDir(victim), "cur new tmp");
    EXPECT_EQ(listDir(victim + "/tmp"), "");
    EXPECT_FALSE(exists(maildir + "/maildirsize"));
}

// A Maildir holding a good quota file on a small tmpfs of a child's own, made full or
// read-only by spoil; the child then writes another limit. Exit 0 when the write failed with
// err, the good file is unchanged, nothing is left in tmp and the working directory stayed.
Captured writeOnSpoiledFileSystem(const std::string& mountPoint, int err,
                                  const std::function<bool(const std::string&)>& spoil) {
    return runInBrokenHost(
        [&] {
            return (mkdir(mountPoint.c_str(), 0755) == 0 || errno == EEXIST) &&
                   mount("quota-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") == 0;
        },
        [&] {
            const std::string maildir = makeMaildir(mountPoint);
            writeFile(maildir + "/new/a,S=10", "");
            if (write_maildirpp_maildirsize(maildir.c_str(), 0, 0, 100, 0) != 1 ||
                chdir("/") != 0 || !spoil(mountPoint))
                return 100;
            const std::string good = readFile(maildir + "/maildirsize");
            const int rc = write_maildirpp_maildirsize(maildir.c_str(), 0, 0, 200, 0);
            const int failure = errno;
            if (rc != 0 || failure != err)
                return 101;
            if (readFile(maildir + "/maildirsize") != good || good.rfind("100S,0C\n", 0) != 0)
                return 102;
            if (!listDir(maildir + "/tmp").empty())
                return 103;
            return workingDirectory() == "/" ? 0 : 104;
        });
}

TEST_F(QuotaFile, AFullFileSystemKeepsThePreviousFileAndLeavesNoTemporaryFile) {
    const Captured c = writeOnSpoiledFileSystem(dir / "fs", ENOSPC, [](const std::string& fs) {
        const int fd = open((fs + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        return errno == ENOSPC && close(fd) == 0;
    });
    if (c.status == kNoBrokenHost)
        GTEST_SKIP() << "no privilege for a private mount namespace";
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_THAT(c.err, HasSubstr("unable to write data to file"));
}

TEST_F(QuotaFile, AReadOnlyFileSystemFailsAtOnceWithItsOwnError) {
    const Captured c = writeOnSpoiledFileSystem(dir / "fs", EROFS, [](const std::string& fs) {
        return mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    });
    if (c.status == kNoBrokenHost)
        GTEST_SKIP() << "no privilege for a private mount namespace";
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_THAT(c.err, HasSubstr("Unable to create temporary file tmp/"));
    EXPECT_THAT(c.err, HasSubstr("Read-only file system"));
}

} // namespace
