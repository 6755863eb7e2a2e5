// Default mailbox limits of a domain in the sandbox: which mailboxes the panel's MariaDB says
// follow the default, the four entry points, and hostile rows and names: a mail name that would
// leave the domain, a domain name that looks like SQL or like a path.
#include "mail/maildirpp_group_quota.h"

#include "mail/quota_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace mailvane_test;
using testing::HasSubstr;

namespace {

// The fixture, the queries and the expected error messages all share this domain.
const std::string domain = "group.test";

// Builds four mailboxes in the panel with different limit values: "-1", NULL, 7000 and "0". Each
// test then sees which mailboxes a domain-wide change touches.
class DomainQuota : public testing::Test {
protected:
    void SetUp() override {
        const long id = panel.addDomain(domain, "123456");
        freshHome(domain, "default");
        for (const char* name : {"nulled", "own", "zero"})
            zavik::mail::MaildirManager::getInstance().createMailnameHome(domain, name);
        for (const char* name : {"default", "nulled", "own", "zero"})
            std::filesystem::remove(homeOf(domain, name) + "/@attachments");
        panel.addMail(id, "default", "-1");
        panel.addMail(id, "nulled", nullptr);
        panel.addMail(id, "own", "7000");
        panel.addMail(id, "zero", "0");
    }
    void TearDown() override { panel.removeDomain(domain); }

    static std::string quotaOf(const std::string& mailname) {
        const std::string path = homeOf(domain, mailname) + "/Maildir/maildirsize";
        return exists(path) ? firstLine(path) : "<none>";
    }

    PanelQuotaRows panel;
};

// The four entry points run one after another on the same homes, so each call overwrites the file
// the previous one wrote. The "store" functions write their limit. The "rm" functions write
// "0S,0C", the no-limit form. Only the rows with "-1" or NULL get a file.
TEST_F(DomainQuota, OnlyMailboxesWithoutALimitOfTheirOwnFollowTheDefault) {
    const struct {
        const char* what;
        int (*call)(const char*);
        const char* firstLine;
    } cases[] = {
        {"store_default_mbox_quota",
         [](const char* d) { return store_default_mbox_quota(d, 3000); }, "3000S,0C"},
        {"rm_default_mbox_quota", rm_default_mbox_quota, "0S,0C"},
        {"store_domain_quota", [](const char* d) { return store_domain_quota(d, 4000); },
         "4000S,0C"},
        {"rm_domain_quota", rm_domain_quota, "0S,0C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(domain.c_str()), 1) << c.what;
        EXPECT_EQ(quotaOf("default"), c.firstLine) << c.what;
        EXPECT_EQ(quotaOf("nulled"), c.firstLine) << c.what;
        EXPECT_EQ(quotaOf("own"), "<none>") << c.what;
        EXPECT_EQ(quotaOf("zero"), "<none>") << c.what;
    }
}

TEST_F(DomainQuota, AMailNameRowThatWouldLeaveTheDomainStopsTheRun) {
    const std::string victim = freshHome("victim.test", "box");
    // The new row's mail name climbs out of the domain into another domain's home. It is added
    // after the fixture's rows so the run meets it while processing.
    panel.addMail(
        std::stol(RootDb().scalar("SELECT id FROM domains WHERE name = " + hexLiteral(domain))),
        "../victim.test/box", "-1");
    const Captured run = runCaptured([] { return store_default_mbox_quota(domain.c_str(), 9); });
    // Status 0 is the function's failure return. The stderr output names both the rejected mail
    // name and the domain being processed.
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("Invalid mail name '../victim.test/box'"));
    EXPECT_THAT(run.err, HasSubstr("unable to set default mbox quota for domain 'group.test' "
                                   "(processing '../victim.test/box')"));
    // No quota file is written into the other domain's home.
    EXPECT_FALSE(exists(victim + "/Maildir/maildirsize"));
}

TEST_F(DomainQuota, DomainNamesAreTakenLiterally) {
    // Unescaped, the first name would select the mail names of every domain.
    const Captured sql = runCaptured([] { return store_default_mbox_quota("x' OR '1'='1", 9); });
    EXPECT_EQ(sql.status, 1) << sql.err;
    EXPECT_EQ(quotaOf("default"), "<none>");

    // A slash in the domain name is rejected before any path is built from it.
    const Captured path = runCaptured([] { return store_default_mbox_quota("a/b", 9); });
    EXPECT_EQ(path.status, 0);
    EXPECT_THAT(path.err, HasSubstr("Invalid domain name 'a/b'"));
}

TEST_F(DomainQuota, AMailboxThatCannotBeWrittenFailsTheRun) {
    // Removing one home makes the change into that mailbox fail. The whole run then returns 0 and
    // names the mailbox it was processing.
    std::filesystem::remove_all(homeOf(domain, "nulled"));
    const Captured run = runCaptured([] { return store_default_mbox_quota(domain.c_str(), 9); });
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("unable to change to mbox folder"));
    EXPECT_THAT(run.err, HasSubstr("unable to set default mbox quota for domain 'group.test' "
                                   "(processing 'nulled')"));
}

} // namespace
