// Quota files of single mailboxes in the sandbox: real homes of popuser below
// /var/qmail/mailnames, domain limits from the panel's MariaDB, and Debian's deliverquota run as
// popuser, which must honour what is written. Covers the effective limit with attachments,
// names that would leave the domain, names that look like SQL, and a missing popuser.
#include "mail/maildirpp_quota.h"

#include "mysql/dbconnect.h"

#include "mail/quota_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace mailvane_test;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string domain = "quota.test";

// The FreshBoxTest base supplies "home" and maildirsize() for a fresh "box" mailbox in this
// domain.
class MailboxQuota : public FreshBoxTest {
protected:
    MailboxQuota() : FreshBoxTest(domain) {}
};

// The written limit is the limit minus the attachments: 10000 - 4000 = 6000. When the attachments
// reach or pass the limit, "1S" is written, because "0S" would mean no limit. A limit of -1 stays
// "0S" whatever the attachments. Only the 12000-byte case warns, on both stdout and stderr.
TEST_F(MailboxQuota, TheAttachmentsAreTakenFromTheLimitAndNoLimitStaysNoLimit) {
    const struct {
        long long limit;
        long long attachments; // -1: no "@attachments" at all
        const char* firstLine;
        bool warns;
    } cases[] = {
        {-1, 12000, "0S,0C", false}, // no limit ignores the attachments
        {0, -1, "1S,0C", false},          {10000, -1, "10000S,0C", false},
        {10000, 4000, "6000S,0C", false}, {10000, 10000, "1S,0C", false},
        {10000, 12000, "1S,0C", true},
    };
    const MailUser user = popuser();
    for (const auto& c : cases) {
        home = freshHomeWithAttachments(domain, "box", c.attachments);
        const std::string before = workingDirectory();
        // The child reports 0 only if the call succeeded and the working directory is the same
        // afterwards.
        const Captured run = runCaptured([&] {
            return store_mbox_quota(domain.c_str(), "box", c.limit) == 1 &&
                           workingDirectory() == before
                       ? 0
                       : 1;
        });
        EXPECT_EQ(run.status, 0) << c.limit << " " << c.attachments << run.err;
        EXPECT_EQ(firstLine(maildirsize()), c.firstLine) << c.limit << " " << c.attachments;
        const std::string warning =
            "WARNING: @attachments directory is big enough to disable delivery!\n";
        EXPECT_EQ(run.err, c.warns ? warning : "");
        EXPECT_EQ(run.out, c.warns ? warning : "");
        // The file must belong to popuser with mode 0644 so that delivery running as popuser can
        // read it.
        const struct stat st = lstatOf(maildirsize());
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_gid, user.gid);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// Each case must be refused with its own message and without "System error". Neither the other
// domain's home nor this mailbox's home may get a quota file.
TEST_F(MailboxQuota, NamesThatWouldLeaveTheDomainAreRefusedBeforeAnythingIsWritten) {
    const std::string victim = freshHome("victim.test", "box");
    const struct {
        std::string domain;
        std::string mailname;
        const char* message;
    } cases[] = {
        {domain, "../../victim.test/box", "Invalid mail name '../../victim.test/box'"},
        {domain, "..", "Invalid mail name '..'"},
        {domain, "", "Invalid mail name ''"},
        {"victim.test/box", ".", "Invalid domain name 'victim.test/box'"},
        {"..", "box", "idn_toascii(..) failed: "},
        {domain, std::string(4100, 'a'),
         "domain and/or user name too long to be stored on the filesystem"},
    };
    for (const auto& c : cases) {
        const Captured run = runCaptured(
            [&] { return store_mbox_quota(c.domain.c_str(), c.mailname.c_str(), 100); });
        EXPECT_EQ(run.status, 0) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_THAT(run.err, Not(HasSubstr("System error")));
    }
    EXPECT_FALSE(exists(victim + "/Maildir/maildirsize"));
    EXPECT_FALSE(exists(maildirsize()));
}

TEST_F(MailboxQuota, WithoutPopuserOrAHomeNothingIsWritten) {
    // withoutPopuser runs the call in a host that lacks the popuser account. The failure must be
    // reported and nothing written.
    const Captured noUser =
        runInBrokenHost(withoutPopuser, [] { return store_mbox_quota(domain.c_str(), "box", 5); });
    EXPECT_EQ(noUser.status, 0) << noUser.err;
    EXPECT_THAT(noUser.err, HasSubstr("user popuser not found"));

    const Captured noHome =
        runCaptured([] { return store_mbox_quota(domain.c_str(), "nobox", 5); });
    EXPECT_EQ(noHome.status, 0);
    EXPECT_THAT(noHome.err, HasSubstr("unable to change to mbox folder " + homeOf(domain, "nobox") +
                                      ": No such file or directory"));
    EXPECT_FALSE(exists(maildirsize()));
}

TEST_F(MailboxQuota, AReadOnlyMailStoreKeepsTheQuotaFileThatWasThere) {
    // Leaves a valid no-limit file in place, which the read-only run must keep unchanged.
    ASSERT_EQ(store_mbox_quota(domain.c_str(), "box", -1), 1);
    const std::string before = readFile(maildirsize());
    const Captured run = runInBrokenHost(withReadOnlyMailnames, [] {
        // A failure return alone is not enough: errno must still hold EROFS when the call returns.
        return store_mbox_quota(domain.c_str(), "box", -1) == 0 && errno == EROFS ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Read-only file system"));
    EXPECT_EQ(readFile(maildirsize()), before);
    // An empty "tmp" shows that no temporary quota file was left behind.
    EXPECT_EQ(listDir(home + "/Maildir/tmp"), "");
}

TEST_F(MailboxQuota, AQuotaFileLeftByAKilledWriterIsRemovedByTheNextOne) {
    char hostName[256] = {};
    // Passing one byte less than the buffer leaves room for the terminating NUL that the
    // zero-filled buffer already holds.
    ASSERT_EQ(gethostname(hostName, sizeof hostName - 1), 0);
    const std::string host = hostName;
    // The child exits at once and is reaped, so its process ID names a writer known to be dead.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    int status = 0;
    waitpid(gone, &status, 0);
    const std::string tmp = home + "/Maildir/tmp/";
    const std::string leftover =
        "1797170787." + std::to_string(gone) + "." + host + "-maildirsize.JXQdj5";
    // Kept: a running writer's file, another host's, and a message being delivered.
    const std::string running =
        "1797170787." + std::to_string(getppid()) + "." + host + "-maildirsize.Ab12Cd";
    const std::string otherHost =
        "1797170787." + std::to_string(gone) + ".elsewhere" + "-maildirsize.Ab12Cd";
    // A delivery's temporary name has no "-maildirsize" part and must not be mistaken for a
    // leftover quota file.
    const std::string delivery = "1797170787.M1P" + std::to_string(gone) + "." + host;
    for (const std::string& name : {leftover, running, otherHost, delivery})
        writeFile(tmp + name, "");

    ASSERT_EQ(store_mbox_quota(domain.c_str(), "box", 5000), 1);
    EXPECT_TRUE(exists(maildirsize()));
    // Only the file from a dead writer on this host is removed.
    EXPECT_FALSE(exists(tmp + leftover));
    for (const std::string& name : {running, otherHost, delivery})
        EXPECT_TRUE(exists(tmp + name)) << name;
}

// rm_mbox_quota writes the domain's default limit. The panel values map as follows: "5000" gives
// "5000S", a missing value, "-1" or "unlimited" give "0S" (no limit), and "0" gives "1S". The
// apostrophe in the second domain must be matched literally.
TEST_F(MailboxQuota, TheDomainDefaultIsLookedUpLiterallyInThePanel) {
    const std::string quoted = "o'neil.test";
    const struct {
        std::string domain;
        const char* limit; // the domain's "mbox_quota" limit; null: none
        const char* firstLine;
    } cases[] = {
        {domain, "5000", "5000S,0C"},   {domain, nullptr, "0S,0C"}, {domain, "-1", "0S,0C"},
        {domain, "unlimited", "0S,0C"}, {domain, "0", "1S,0C"},     {quoted, "7000", "7000S,0C"},
    };
    PanelQuotaRows panel;
    for (const auto& c : cases) {
        panel.addDomain(c.domain, c.limit);
        const std::string box = freshHome(c.domain, "box");
        std::filesystem::remove(box + "/@attachments");
        const Captured run = runCaptured([&] { return rm_mbox_quota(c.domain.c_str(), "box"); });
        EXPECT_EQ(run.status, 1) << c.domain << " " << (c.limit ? c.limit : "none") << run.err;
        EXPECT_EQ(firstLine(box + "/Maildir/maildirsize"), c.firstLine);
    }

    // A name built to match every domain finds none.
    for (const std::string& name :
         {std::string("x' OR name LIKE '%"), std::string("nosuch.test")}) {
        const Captured run = runCaptured([&] { return rm_mbox_quota(name.c_str(), "box"); });
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.err, HasSubstr("No such domain " + name));
    }
    panel.removeDomain(quoted);
    panel.removeDomain(domain);
}

// The name is converted to its ASCII form before it is escaped for the connection. A name that
// cannot be converted yields null and a message on stderr.
TEST(MailEntityEscape, ConvertsToAsciiThenEscapesForTheConnection) {
    const zavik::mysql::UniqueHandle connection(db_connect());
    ASSERT_TRUE(connection);
    const struct {
        const char* name;
        const char* escaped;
    } cases[] = {
        {"example.test", "example.test"},
        {"o'neil.test", "o\\'neil.test"},
        {"back\\slash.test", "back\\\\slash.test"},
        {"b\xc3\xbc"
         "cher.test",
         "xn--bcher-kva.test"},
    };
    for (const auto& c : cases) {
        char* escaped = mysql_escape_mail_entity(connection.get(), c.name);
        ASSERT_NE(escaped, nullptr) << c.name;
        EXPECT_STREQ(escaped, c.escaped);
        // The returned string is owned by the caller and released with free.
        std::free(escaped);
    }
    const Captured refused = runCaptured(
        [&] { return mysql_escape_mail_entity(connection.get(), "..") == nullptr ? 0 : 1; });
    EXPECT_EQ(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr("idn_toascii(..) failed: "));
}

// Delivers a message of size bytes with Debian's deliverquota, run as popuser; its exit status.
int deliver(const std::string& home, std::size_t size) {
    const std::string message = "/run/mailvane-sandbox/quota-message";
    // "Subject: test\n\n" is 15 bytes, so the file is exactly size bytes long; for example, 5000
    // gives 15 + 4985.
    writeFile(message, "Subject: test\n\n" + std::string(size - 15, 'x'));
    return asPopuser(home,
                     [&] {
                         const int fd = open(message.c_str(), O_RDONLY);
                         // The exit codes 121 and 122 separate failures in the test's own setup
                         // from the exit status of deliverquota.
                         if (fd < 0 || dup2(fd, 0) < 0)
                             return 121;
                         // Found on PATH: which package provides it moves the link.
                         execlp("deliverquota", "deliverquota", "Maildir", nullptr);
                         return 122;
                     })
        .status;
}

// The limit is 10000 and 6000 bytes are already present, leaving 4000. A 5000-byte message is
// refused; a 500-byte one is delivered and deliverquota records it in the quota file.
TEST_F(MailboxQuota, DeliverquotaHonoursTheQuotaFileWritten) {
    constexpr int overQuota = 77; // EX_NOPERM
    std::filesystem::remove(home + "/@attachments");
    // 6000 bytes are there already; 4000 are left under a limit of 10000.
    writeFile(home + "/Maildir/cur/1.M1P1.host,S=6000:2,S", std::string(6000, 'm'));
    ASSERT_EQ(store_mbox_quota(domain.c_str(), "box", 10000), 1);
    const std::string written = readFile(maildirsize());
    ASSERT_EQ(written, "10000S,0C\n        6000           1\n");

    EXPECT_EQ(deliver(home, 5000), overQuota);
    EXPECT_EQ(listDir(home + "/Maildir/new"), "");
    // A refused delivery leaves the quota file exactly as it was written.
    EXPECT_EQ(readFile(maildirsize()), written);

    EXPECT_EQ(deliver(home, 500), 0);
    const std::string delivered = listDir(home + "/Maildir/new");
    ASSERT_THAT(delivered, HasSubstr(",S="));
    // The size on disk of the delivered file is the number deliverquota's added line is expected
    // to match.
    const long long size = lstatOf(home + "/Maildir/new/" + delivered).st_size;
    // The usage grows by a line of deliverquota's, which the reading side adds up.
    EXPECT_THAT(readFile(maildirsize()), testing::StartsWith(written));
    EXPECT_GT(readFile(maildirsize()).size(), written.size());
    long long bytes = 0;
    unsigned long long count = 0;
    // Reading the file back sums both usage lines: the written 6000 in 1 message plus the
    // delivered message, 2 messages in all.
    ASSERT_EQ(get_maildirpp_usage((home + "/Maildir").c_str(), &bytes, &count), 1);
    EXPECT_EQ(bytes, 6000 + size);
    EXPECT_EQ(count, 2u);
}

// A limit of -1 is written as 0, which deliverquota reads as no limit, so a 200000-byte message is
// accepted. A limit of 0 is written as 1, so even a 20-byte message is refused with 77.
TEST_F(MailboxQuota, DeliverquotaReadsZeroAsNoLimitAndOneAsNoRoom) {
    std::filesystem::remove(home + "/@attachments");
    const struct {
        long long limit;
        std::size_t size;
        int status;
    } cases[] = {
        {-1, 200000, 0}, // written as 0
        {0, 20, 77},     // written as 1
    };
    for (const auto& c : cases) {
        ASSERT_EQ(store_mbox_quota(domain.c_str(), "box", c.limit), 1);
        EXPECT_EQ(deliver(home, c.size), c.status) << c.limit;
    }
}

} // namespace
