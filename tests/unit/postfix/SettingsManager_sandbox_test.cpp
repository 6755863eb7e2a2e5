// The policy switches against the sandbox's real Postfix configuration: the relay policies and
// what they leave alone, the tables main.cf comes to name, the RBL list and the refused sender
// domains. Every effect is read back with postconf and postmap, apart from the code under test.
#include "postfix/PostfixError.h"
#include "postfix/SettingsManager.h"
#include "postfix/TableNames.h"
#include "postfix/tables_support.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace zavik::mail::postfix;
using boost::logic::indeterminate;
using mailvane_test::commandOutput;
using mailvane_test::dumpTableByHand;
using mailvane_test::exists;
using mailvane_test::readFile;
using mailvane_test::writeFile;

namespace {

// The exact entries the policies write into main.cf. The tests compare postconf output with these
// strings, and they delete the files to see them created again.
const std::string noRelayFile = "/var/spool/postfix/zavik/no_relay.re";
const std::string popLockDb = "/var/spool/postfix/zavik/poplock.db";
const std::string noRelay = "check_client_access pcre:/var/spool/postfix/zavik/no_relay.re";
const std::string popLock = "hash:/var/spool/postfix/zavik/poplock";

// postconf -h prints only the value. Trailing newlines are cut so that it compares with a plain
// string; a failing run throws.
std::string postconf(const std::string& name) {
    int status = 0;
    std::string value = commandOutput("/usr/sbin/postconf -h " + name, status);
    if (status != 0)
        throw std::runtime_error("postconf -h " + name + " failed");
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// The whole name=value is quoted as one shell word so that values with blanks and commas pass
// intact. On failure, ASSERT_EQ ends only this helper, not the calling test.
void set(const std::string& name, const std::string& value) {
    int status = 0;
    (void)commandOutput("/usr/sbin/postconf -e " + mailvane_test::shellQuoted(name + "=" + value),
                        status);
    ASSERT_EQ(status, 0) << name;
}

// Stderr is folded into the output, so a warning counts as unclean just like a failing exit.
bool postfixCheckIsClean() {
    int status = 0;
    const std::string out = commandOutput("/usr/sbin/postfix check 2>&1", status);
    return status == 0 && out.empty();
}

} // namespace

// The tables are deleted first so that setAuthRelay has to create them, and mynetworks is fixed so
// that the expected value is known.
TEST(SettingsManager, ClosedRelayingWithAuthenticationAndItsTables) {
    ::unlink(noRelayFile.c_str());
    ::unlink(popLockDb.c_str());
    set("mynetworks", "127.0.0.1/32");

    SettingsManager::setAuthRelay(true, true);
    EXPECT_EQ(postconf("smtpd_sasl_auth_enable"), "yes");
    const std::string policy =
        "permit_mynetworks, " + noRelay + ", permit_sasl_authenticated, reject_unauth_destination";
    EXPECT_EQ(postconf("smtpd_recipient_restrictions"), policy);
    EXPECT_EQ(postconf("mynetworks"), "127.0.0.1/32, " + popLock);
    // The tables main.cf now names exist, empty, readable by smtpd; Postfix accepts the result.
    const struct stat pattern = mailvane_test::lstatOf(noRelayFile);
    EXPECT_TRUE(S_ISREG(pattern.st_mode));
    // Only the permission bits are compared; 0644 lets smtpd read the file, and size 0 means no
    // rule was added.
    EXPECT_EQ(pattern.st_mode & 07777, 0644u);
    EXPECT_EQ(pattern.st_size, 0);
    EXPECT_TRUE(dumpTableByHand(popLock).empty());
    EXPECT_TRUE(postfixCheckIsClean());

    // Once more: nothing grows.
    SettingsManager::setAuthRelay(true, true);
    // Equal strings after the second call show that no entry was appended twice.
    EXPECT_EQ(postconf("smtpd_recipient_restrictions"), policy);
    EXPECT_EQ(postconf("mynetworks"), "127.0.0.1/32, " + popLock);

    // Without authentication: the SASL switch off, poplock out of mynetworks.
    SettingsManager::setAuthRelay(false, false);
    EXPECT_EQ(postconf("smtpd_sasl_auth_enable"), "no");
    EXPECT_EQ(postconf("smtpd_recipient_restrictions"),
              "permit_mynetworks, " + noRelay + ", reject_unauth_destination");
    EXPECT_EQ(postconf("mynetworks"), "127.0.0.1/32");
}

TEST(SettingsManager, ExistingTablesAreNeverTouched) {
    // Content and mode that differ from what the code would create show whether it rewrote the
    // file.
    writeFile(noRelayFile, "/^10\\.1\\./ REJECT\n");
    ASSERT_EQ(::chmod(noRelayFile.c_str(), 0600), 0);
    mailvane_test::buildTableByHand("/var/spool/postfix/zavik/poplock", popLock,
                                    {{"10.9.9.9", "ok"}});

    SettingsManager::setAuthRelay(false, true);
    SettingsManager::setOpenRelay();
    EXPECT_EQ(readFile(noRelayFile), "/^10\\.1\\./ REJECT\n");
    EXPECT_EQ(mailvane_test::lstatOf(noRelayFile).st_mode & 07777, 0600u);
    EXPECT_EQ(dumpTableByHand(popLock), (mailvane_test::Records{{"10.9.9.9", "ok"}}));
}

TEST(SettingsManager, OpenRelayingAndAnUndecidedSwitchLeaveTheRestAlone) {
    SettingsManager::setAuthRelay(true, true);
    const std::string networks = postconf("mynetworks");

    // Any client passes static:OK, the no_relay check stays in place, and everything else is
    // rejected. The SASL switch and mynetworks keep what the earlier call set.
    SettingsManager::setOpenRelay();
    EXPECT_EQ(postconf("smtpd_recipient_restrictions"),
              "check_client_access static:OK, " + noRelay + ", reject");
    EXPECT_EQ(postconf("smtpd_sasl_auth_enable"), "yes");
    EXPECT_EQ(postconf("mynetworks"), networks);
    EXPECT_TRUE(postfixCheckIsClean());

    // An undecided SMTP switch changes only mynetworks.
    SettingsManager::setAuthRelay(indeterminate, false);
    EXPECT_EQ(postconf("smtpd_recipient_restrictions"),
              "check_client_access static:OK, " + noRelay + ", reject");
    EXPECT_EQ(postconf("smtpd_sasl_auth_enable"), "yes");
    // The list was captured while poplock was present, so its absence afterwards comes from the
    // undecided call alone.
    EXPECT_NE(networks.find(popLock), std::string::npos);
    EXPECT_EQ(postconf("mynetworks").find(popLock), std::string::npos);
}

TEST(SettingsManager, RblZonesReplaceOnlyTheRblChecks) {
    set("smtpd_client_restrictions",
        "permit_mynetworks, reject_rbl_client old.example, reject_unknown_client_hostname");
    // The empty zone is skipped rather than written as a bare reject_rbl_client.
    const std::vector<std::string> zones = {"a.example", "", "b.example"};
    SettingsManager::setRBLHosts(zones.begin(), zones.end());
    // The old RBL check is removed and the other restrictions keep their order; the new checks
    // follow at the end in the given order.
    EXPECT_EQ(postconf("smtpd_client_restrictions"),
              "permit_mynetworks, reject_unknown_client_hostname, reject_rbl_client a.example, "
              "reject_rbl_client b.example");
    EXPECT_TRUE(postfixCheckIsClean());

    const std::vector<std::string> none;
    // An empty range removes every RBL check and leaves the rest as it was.
    SettingsManager::setRBLHosts(none.begin(), none.end());
    EXPECT_EQ(postconf("smtpd_client_restrictions"),
              "permit_mynetworks, reject_unknown_client_hostname");
}

TEST(SettingsManager, RefusedSenderDomainsAreOneRecordEach) {
    SettingsManager::addBlackDomain("spam.test");
    // Adding the same domain twice still leaves one record.
    SettingsManager::addBlackDomain("spam.test");
    SettingsManager::addBlackDomain("junk.test");
    EXPECT_EQ(dumpTableByHand(tables::blackLists),
              (mailvane_test::Records{{"junk.test", "REJECT"}, {"spam.test", "REJECT"}}));

    SettingsManager::removeBlackDomain("spam.test");
    // Removing a domain that is absent is not an error.
    SettingsManager::removeBlackDomain("never.test");
    EXPECT_EQ(dumpTableByHand(tables::blackLists),
              (mailvane_test::Records{{"junk.test", "REJECT"}}));
    // A key postmap would misread never reaches it.
    EXPECT_THROW(SettingsManager::addBlackDomain("a b.test"), PostfixDatabaseError);
    // A leading '#' would make postmap read the record as a comment.
    EXPECT_THROW(SettingsManager::addBlackDomain("#x.test"), PostfixDatabaseError);
}
