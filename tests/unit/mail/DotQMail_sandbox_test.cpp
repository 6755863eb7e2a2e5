// .qmail files in a real home on the sandbox's /var/qmail/mailnames: the lines each edit leaves,
// popuser's ownership, the paths by mail name and domain, refused input, links planted at the
// file, and a host without popuser or with a read-only mail-names root. Messages are checked in
// a child process, as the plain functions print them.
#include "mail/DotQMailManager.h"
#include "mail/MaildirManager.h"
#include "mail/mailname_delivery.h"
#include "mail/mailname_forward.h"

#include "common/ExSystemError.h"
#include "mail/mail_storage_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

using namespace mailvane_test;
using testing::HasSubstr;

namespace {

using zavik::mail::DotQMailManager;
using zavik::mail::MaildirManager;

const std::string kDomain = "example.test";
// The home sits below the sandbox's mail-names root, so each test writes real files owned by
// popuser.
const std::string kHome = kMailnamesRoot + "/" + kDomain + "/john";
const std::string kDotqmail = kHome + "/.qmail";
// The program line that enableDelivery adds and disableDelivery removes.
const std::string kDelivery = "| /usr/bin/deliverquota ./Maildir\n";

// Each test starts from an empty mail-names root that holds only john's home, made by
// MaildirManager, and TearDown empties the root again.
class DotQMailTest : public testing::Test {
protected:
    void SetUp() override {
        emptyMailnamesRoot();
        MaildirManager::getInstance().createMailnameHome(kDomain, "john");
    }
    void TearDown() override { emptyMailnamesRoot(); }

    // The file's content, after checking that it belongs to popuser with mode 0600.
    static std::string owned() {
        // EXPECT_EQ, not ASSERT, so a wrong owner or mode is reported while the content is still
        // compared.
        EXPECT_EQ(ownership(kDotqmail), "popuser:popuser 0600");
        return readFile(kDotqmail);
    }

    DotQMailManager dotqmail{kDotqmail};
};

TEST_F(DotQMailTest, ResetDeliveryAndForwardGiveTheirLinesOwnedByPopuser) {
    // The junk and the 0644 mode must both be replaced: reset rewrites the content and brings back
    // popuser ownership and 0600.
    writeFile(kDotqmail, "old junk\n&someone@else.test\n");
    ASSERT_EQ(chmod(kDotqmail.c_str(), 0644), 0);

    dotqmail.reset();
    EXPECT_EQ(owned(), "| true\n");
    dotqmail.enableDelivery();
    EXPECT_EQ(owned(), "| true\n" + kDelivery);
    // A forward line is "&" and the address, added after the delivery line.
    dotqmail.addRedirect("fwd@target.test", DotQMailManager::End);
    EXPECT_EQ(owned(), "| true\n" + kDelivery + "&fwd@target.test\n");
    // Only the delivery line goes; the forward line stays.
    dotqmail.disableDelivery();
    EXPECT_EQ(owned(), "| true\n&fwd@target.test\n");
    dotqmail.removeRedirect("fwd@target.test");
    EXPECT_EQ(owned(), "| true\n");
    // Only the .qmail file and the layout are left in the home, so each edit left no file of its
    // own behind.
    EXPECT_EQ(listDir(kHome), ".qmail @attachments Maildir"); // no temporary file left
}

TEST_F(DotQMailTest, ForwardLinesStayUniqueAndARepeatedOneMovesToTheEnd) {
    dotqmail.reset();
    // Adding an address that is already there gives no second line, whatever the position asked
    // for.
    dotqmail.addRedirect("a@one.test", DotQMailManager::End);
    dotqmail.addRedirect("a@one.test", DotQMailManager::Beginning);
    EXPECT_EQ(owned(), "| true\n&a@one.test\n");
    dotqmail.addRedirect("b@two.test", DotQMailManager::End);
    dotqmail.addRedirect("a@one.test", DotQMailManager::End);
    EXPECT_EQ(owned(), "| true\n&b@two.test\n&a@one.test\n");

    // The domain part in ASCII form, the local part byte for byte; either spelling removes it.
    dotqmail.addRedirect("Jörg.Ü@bücher.test", DotQMailManager::End);
    // Only the domain is converted to its punycode form; the local part stays as the same UTF-8
    // bytes.
    EXPECT_EQ(owned(), "| true\n&b@two.test\n&a@one.test\n&Jörg.Ü@xn--bcher-kva.test\n");
    // The Unicode spelling is converted the same way, so it matches the stored ASCII line.
    dotqmail.removeRedirect("Jörg.Ü@bücher.test");
    dotqmail.removeRedirect("b@two.test");
    EXPECT_EQ(owned(), "| true\n&a@one.test\n");
}

TEST_F(DotQMailTest, EnablingDeliveryReplacesThePlainMaildirLine) {
    writeFile(kDotqmail, "./Maildir/\n&x@y.test\n" + kDelivery + "&z@y.test\n");
    dotqmail.enableDelivery();
    EXPECT_EQ(owned(), "&x@y.test\n&z@y.test\n" + kDelivery);

    writeFile(kDotqmail, "./Maildir/\n&x@y.test\n" + kDelivery);
    dotqmail.disableDelivery();
    EXPECT_EQ(owned(), "&x@y.test\n");
}

TEST_F(DotQMailTest, RefusedEditsReportAndLeaveTheFileAsItWas) {
    // The home "nobody" does not exist, so nothing can be written at this path.
    const std::string missingHome = kMailnamesRoot + "/" + kDomain + "/nobody/.qmail";
    struct Case {
        const char* name;
        std::string path;
        std::function<void(DotQMailManager&)> op;
        std::string message;
    };
    // Each case must throw zavik::SystemError, print its message and leave the real .qmail
    // unchanged.
    const std::vector<Case> cases = {
        {"address without @", kDotqmail,
         [](DotQMailManager& d) { d.addRedirect("nobody", DotQMailManager::End); },
         "idn_email_toascii(nobody) failed: "},
        {"address that is not a domain", kDotqmail,
         [](DotQMailManager& d) { d.removeRedirect("a@b..test"); },
         "idn_email_toascii(a@b..test) failed: "},
        {"address with a line break", kDotqmail,
         [](DotQMailManager& d) {
             // A line break would let the address add a second .qmail line, here a program line,
             // so the edit is refused.
             d.addRedirect("a@b.test\n| /bin/sh -c evil", DotQMailManager::End);
         },
         "Unable to add forward to " + kDotqmail + " file: the address contains a line break"},
        {"disable without a file", kHome + "/.qmail-none",
         [](DotQMailManager& d) { d.disableDelivery(); },
         "Unable to remove string from " + kHome + "/.qmail-none file\n"},
        {"remove forward without a file", kHome + "/.qmail-none",
         [](DotQMailManager& d) { d.removeRedirect("a@b.test"); },
         "Unable to remove string from " + kHome + "/.qmail-none file.\n"},
        {"reset without a home", missingHome, [](DotQMailManager& d) { d.reset(); },
         "Unable to open " + missingHome + ": No such file or directory"},
        {"delivery without a home", missingHome, [](DotQMailManager& d) { d.enableDelivery(); },
         "Unable to add string to " + missingHome + " file."},
    };
    // The file is written once; after every case it is compared with this content.
    writeFile(kDotqmail, "| true\n&kept@example.test\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda runs in a child process, and its return value becomes run.status. It returns
        // 0 only when the operation threw.
        const Captured run = runCaptured([&] {
            DotQMailManager target(c.path);
            try {
                c.op(target);
            } catch (const zavik::SystemError& e) {
                std::cerr << "thrown: " << e.what() << std::endl;
                return 0;
            }
            return 1;
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        // Besides the specific message, each refusal ends in an exception naming the path it could
        // not modify.
        EXPECT_THAT(run.err, HasSubstr("thrown: unable to modify " + c.path));
        // stdout must equal the start of stderr: the messages are printed to both, and only stderr
        // adds the "thrown:" line.
        EXPECT_EQ(run.out, run.err.substr(0, run.out.size())); // messages repeated on stdout
        EXPECT_EQ(readFile(kDotqmail), "| true\n&kept@example.test\n");
        EXPECT_EQ(listDir(kHome), ".qmail @attachments Maildir");
    }
}

TEST_F(DotQMailTest, LinksPlantedAtTheFileAreRefusedAndTheirTargetsUntouched) {
    // The plain C functions, each returning -1 on failure.
    const std::vector<std::pair<const char*, std::function<int(const char*)>>> edits = {
        {"reset", [](const char* p) { return dotqmail_reset(p); }},
        {"add delivery", [](const char* p) { return dotqmail_add_delivery(p); }},
        {"remove delivery", [](const char* p) { return dotqmail_remove_delivery(p); }},
        {"add forward", [](const char* p) { return dotqmail_add_forward(p, "a@b.test"); }},
        {"remove forward", [](const char* p) { return dotqmail_remove_forward(p, "a@b.test"); }},
    };
    for (const auto& [name, edit] : edits) {
        TempDir dir;
        // plantLinks puts links at the file's path in the temporary directory. Each edit must
        // refuse each link and return -1, which the child maps to status 0.
        for (const PlantedLink& link : plantLinks(dir)) {
            SCOPED_TRACE(std::string(name) + " on " + link.path);
            const std::string before = listDir(dir.path());
            const Captured run = runCaptured([&] { return edit(link.path.c_str()) == -1 ? 0 : 1; });
            EXPECT_EQ(run.status, 0) << run.err;
            // The link and its target keep their state, and the directory gains no entries.
            EXPECT_TRUE(untouched(link));
            EXPECT_EQ(listDir(dir.path()), before);
        }
    }
}

TEST_F(DotQMailTest, PlainFunctionsFindTheFileByMailnameAndDomain) {
    char path[4096];
    // get_dotqmail_path gives the root, the domain, the mail name and ".qmail".
    ASSERT_EQ(get_dotqmail_path(path, sizeof path, "john", kDomain.c_str()), 0);
    EXPECT_EQ(std::string(path), kDotqmail);
    // The domain is converted to its ASCII form; the mail name is kept as given.
    ASSERT_EQ(get_mailhome_path(path, sizeof path, "_x-1", "bücher.test"), 0);
    EXPECT_EQ(std::string(path), kMailnamesRoot + "/xn--bcher-kva.test/_x-1");

    // The fresh home has no .qmail, so this creates one that holds only the delivery line, with no
    // "| true" line.
    ASSERT_EQ(add_mailname_delivery("john", kDomain.c_str()), 0);
    ASSERT_EQ(add_mn_forward("john", kDomain.c_str(), "fwd@bücher.test"), 0);
    EXPECT_EQ(owned(), kDelivery + "&fwd@xn--bcher-kva.test\n");
    // The forward is removed by its ASCII spelling, as it was stored.
    ASSERT_EQ(rm_mn_forward("john", kDomain.c_str(), "fwd@xn--bcher-kva.test"), 0);
    ASSERT_EQ(remove_mailname_delivery("john", kDomain.c_str()), 0);
    // Removing both lines leaves an empty file still owned by popuser, not a deleted one.
    EXPECT_EQ(owned(), "");
}

TEST_F(DotQMailTest, PathsOfNamesThatCannotStandInOneAreRefused) {
    struct Case {
        const char* mailname;
        const char* domain;
        std::string message;
    };
    // A mail name that is empty, starts with a dot or is made of non-ASCII bytes gets the same
    // message as an empty one. Slashes and an empty domain are named as invalid. A domain that
    // cannot be converted reports the conversion failure.
    const std::vector<Case> cases = {
        {"", "example.test", "empty mailname or maildomain"},
        {".hidden", "example.test", "empty mailname or maildomain"},
        {"\xc3\xa9t\xc3\xa9", "example.test", "empty mailname or maildomain"},
        {"a/../../../etc", "example.test", "Invalid mail name 'a/../../../etc'"},
        {"john", "a/b", "Invalid domain name 'a/b'"},
        {"john", "", "Invalid domain name ''"},
        {"john", "a..b", "idn_toascii(a..b) failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Captured run = runCaptured([&] {
            char path[4096];
            // && stops at the first success, so refused is true only if all four calls return -1.
            // The message checked is the first one printed, from get_dotqmail_path.
            const bool refused = get_dotqmail_path(path, sizeof path, c.mailname, c.domain) == -1 &&
                                 get_mailhome_path(path, sizeof path, c.mailname, c.domain) == -1 &&
                                 add_mailname_delivery(c.mailname, c.domain) == -1 &&
                                 add_mn_forward(c.mailname, c.domain, "a@b.test") == -1;
            return refused ? 0 : 1;
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(startsWith(run.err, c.message)) << run.err;
    }
    // No refused call created anything: the root holds only the domain, and john's home still has
    // no .qmail.
    EXPECT_EQ(listDir(kMailnamesRoot), kDomain);
    EXPECT_EQ(listDir(kHome), "@attachments Maildir");

    const Captured tooLong = runCaptured([] {
        // With the root at /var/qmail/mailnames (20 bytes), "/example.test/john" brings the home
        // to 38 bytes, which fit with the NUL. "/.qmail" adds 7 bytes, and one more letter in the
        // domain makes 40, so both of those must fail.
        char path[39]; // holds the home of john, not its .qmail
        return (get_mailhome_path(path, sizeof path, "john", "example.test") == 0 &&
                get_dotqmail_path(path, sizeof path, "john", "example.test") == -1 &&
                get_mailhome_path(path, sizeof path, "john", "example.tests") == -1)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(tooLong.status, 0) << tooLong.err;
    // stderr holds exactly the two messages, so the call that fits prints nothing.
    EXPECT_EQ(tooLong.err,
              "Either domain name 'example.test' or mailname 'john' are too long to store .qmail "
              "path in the provided buffer\n"
              "Either domain name 'example.tests' or mailname 'john' are too long to store "
              "mailname home path in the provided buffer\n");
}

// Each edit of a file that exists, as a broken host sees it: all must fail.
int everyEditFails() {
    const char* p = kDotqmail.c_str();
    // Every element of the initializer list is evaluated, in order, so all five edits run even
    // after one fails. The count of successes becomes the child's status, so 0 means every edit
    // failed.
    const int results[] = {dotqmail_reset(p), dotqmail_add_delivery(p), dotqmail_remove_delivery(p),
                           dotqmail_add_forward(p, "n@new.test"),
                           dotqmail_remove_forward(p, "a@b.test")};
    int successes = 0;
    for (const int rc : results)
        successes += rc == -1 ? 0 : 1;
    return successes;
}

TEST_F(DotQMailTest, WithoutPopuserOrOnAReadOnlyRootNothingChanges) {
    writeFile(kDotqmail, kDelivery + "&a@b.test\n");
    // The file starts owned by popuser with mode 0600, so owned() holds before and after the
    // broken host runs.
    ASSERT_EQ(chown(kDotqmail.c_str(), getpwnam("popuser")->pw_uid, getpwnam("popuser")->pw_gid),
              0);
    ASSERT_EQ(chmod(kDotqmail.c_str(), 0600), 0);

    const Captured noUser = runInBrokenHost(withoutPopuser, everyEditFails);
    // kNoBrokenHost means the broken host could not be set up. ASSERT stops the test there rather
    // than reading a status that means nothing.
    ASSERT_NE(noUser.status, kNoBrokenHost) << noUser.err;
    EXPECT_EQ(noUser.status, 0) << noUser.err;
    // The lookup of popuser fails first, before any file is opened.
    EXPECT_TRUE(startsWith(noUser.err, "user popuser not found\n")) << noUser.err;
    EXPECT_EQ(owned(), kDelivery + "&a@b.test\n");

    const Captured readOnly = runInBrokenHost(withReadOnlyMailnames, everyEditFails);
    ASSERT_NE(readOnly.status, kNoBrokenHost) << readOnly.err;
    EXPECT_EQ(readOnly.status, 0) << readOnly.err;
    // With the root read-only, the open for writing fails. The file and the home listing below
    // show that nothing was written.
    EXPECT_THAT(readOnly.err, HasSubstr("Unable to open " + kDotqmail + ": Read-only file system"));
    EXPECT_EQ(owned(), kDelivery + "&a@b.test\n");
    EXPECT_EQ(listDir(kHome), ".qmail @attachments Maildir");
}

} // namespace
