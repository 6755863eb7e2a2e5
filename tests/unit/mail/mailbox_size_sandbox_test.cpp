// Mailbox sizes of real homes below the sandbox's /var/qmail/mailnames: the recorded usage or
// the counted one plus the attachments in either unit, internationalised domain names, and the
// failures that end the process.
#include "mail/mailbox_size.h"

#include "mail/quota_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace mailvane_test;
using testing::HasSubstr;

namespace {

long long allocated(const std::string& dir) {
    long long total = lstatOf(dir).st_blocks * 512LL;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        total += lstatOf(entry.path().string()).st_blocks * 512LL;
    return total;
}

// The recorded usage comes from the "maildirsize" file, and the counted one comes from the
// declared ",S=" sizes: 300 in cur plus 20 in the .Spam folder, 320 in all.
TEST(MailboxSize, IsTheMaildirUsagePlusTheAttachments) {
    const std::string home = freshHome("size.test", "box");
    // The 5000-byte file makes the apparent size and the allocated size differ, so each result
    // shows which unit was used.
    writeFile(home + "/@attachments/letter.pdf", std::string(5000, 'a'));
    writeFile(home + "/Maildir/cur/1.M1P1.host,S=300:2,S", "");
    writeFile(home + "/Maildir/.Spam/new/2.M2P2.host,S=20", "");
    // Measured by the helpers rather than as fixed numbers, because the directory entry adds a
    // size that depends on the file system.
    const long long apparent = apparentSize(home + "/@attachments");
    const long long blocks = allocated(home + "/@attachments");
    // If both units gave the same number, the two expectations below could not tell the units
    // apart.
    ASSERT_GT(blocks, apparent);

    // Counted from the messages, then from the recorded usage, which need not agree.
    EXPECT_EQ(get_mbox_size("box", "size.test", 0), apparent + 320);
    // The third argument picks the unit: 0 counts apparent bytes and 1 counts allocated blocks.
    // Only the attachments change with the unit; the 320 counted bytes stay the same.
    EXPECT_EQ(get_mbox_size("box", "size.test", 1), blocks + 320);
    // The usage line says 1000 bytes in 2 messages. Once the file exists, it is used instead of
    // the 320 bytes counted from the messages.
    writeFile(home + "/Maildir/maildirsize", "0S,0C\n        1000           2\n");
    EXPECT_EQ(get_mbox_size("box", "size.test", 0), apparent + 1000);

    // Without attachments only the Maildir counts.
    std::filesystem::remove_all(home + "/@attachments");
    // With "@attachments" gone, only the 1000 bytes recorded for the Maildir remain, in either
    // unit.
    EXPECT_EQ(get_mbox_size("box", "size.test", 1), 1000);
}

// The home is created under the ASCII form of the domain name, and the lookup is given the
// non-ASCII spelling. The call finds the home only if it converts the name first.
TEST(MailboxSize, AnInternationalDomainIsFoundByItsAsciiName) {
    const std::string home = freshHome("xn--bcher-kva.test", "box");
    std::filesystem::remove_all(home + "/@attachments");
    writeFile(home + "/Maildir/new/1.M1P1.host,S=42", "");
    EXPECT_EQ(get_mbox_size("box",
                            "b\xc3\xbc"
                            "cher.test",
                            0),
              42);
}

// Each case runs in a child process through runCaptured. Exit status 1, together with the expected
// message on stderr, shows that the failure ended the process instead of returning a value.
TEST(MailboxSize, AMailboxThatCannotBeMeasuredEndsTheProcess) {
    const std::string home = freshHome("size.test", "box");
    std::filesystem::remove_all(home + "/Maildir");
    const struct {
        std::string mailname;
        const char* domain;
        const char* message;
    } cases[] = {
        {"box", "size.test", "Unable to calculate Maildir++ size: No such file or directory"},
        {"../../etc", "size.test", "Invalid mail name '../../etc'"},
        {"box", "..", "idn_toascii() failed: "},
        {std::string(4100, 'a'), "size.test", "user mailbox path is too long"},
    };
    for (const auto& c : cases) {
        const Captured run = runCaptured([&] {
            // The lambda's return value is never reached when the call ends the child, so status 1
            // can only come from the failure.
            get_mbox_size(c.mailname.c_str(), c.domain, 0);
            return 0;
        });
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

} // namespace
