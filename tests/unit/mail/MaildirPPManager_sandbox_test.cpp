// The quota manager in the sandbox, as the mail name and domain managers use it: the files it
// writes into popuser's homes, the panel's limits it applies, the file-system errors it throws
// (operation, path, error 0), names refused as path components, a Maildir swapped for a link,
// a missing popuser, and the working directory it changes and restores.
#include "mail/MaildirPPManager.h"

#include "common/ExSystemError.h"

#include "mail/quota_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>

#include <cerrno>

#include <climits>
#include <functional>
#include <string>

using namespace mailvane_test;
using testing::HasSubstr;
using zavik::mail::MaildirPPManager;
using zavik::mail::TemporaryDirChanger;

namespace {

namespace bfs = boost::filesystem;

// This is kept at namespace scope because the capture-less lambdas below, such as the one passed
// to thrownBy, use it.
const std::string domain = "manager.test";

// The error thrown by call; the test fails when there is none.
bfs::filesystem_error thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const bfs::filesystem_error& e) {
        return e;
    }
    ADD_FAILURE() << "no filesystem_error thrown";
    // Returning an error with an empty code after recording the failure lets the caller's checks
    // on the error's fields still run.
    return bfs::filesystem_error("none", boost::system::error_code());
}

// Each test gets a box in domain prepared by FreshBoxTest; home and maildirsize() used below come
// from that fixture.
class QuotaManager : public FreshBoxTest {
protected:
    QuotaManager() : FreshBoxTest(domain) {}
};

TEST_F(QuotaManager, SetMailboxQuotaWritesTheEffectiveLimitForPopuser) {
    // The first line is the limit less the size of @attachments: 10000 - 4000 gives 6000S. When
    // the attachments exceed the limit (12000 > 10000) it is 1S and a warning is printed. A limit
    // of -1 gives 0S, and 0 gives 1S.
    const struct {
        long limit;
        long long attachments; // -1: no "@attachments"
        const char* firstLine;
        bool warns;
    } cases[] = {
        {-1, 12000, "0S,0C", false},
        {0, -1, "1S,0C", false},
        {10000, 4000, "6000S,0C", false},
        {10000, 12000, "1S,0C", true},
    };
    const MailUser user = popuser();
    for (const auto& c : cases) {
        home = freshHomeWithAttachments(domain, "box", c.attachments);
        const std::string before = workingDirectory();
        // The call runs in a child so its output can be captured; status 1 reports that the
        // working directory was not restored after the call.
        const Captured run = runCaptured([&] {
            MaildirPPManager::getInstance().setMailboxQuota(domain, "box", c.limit);
            return workingDirectory() == before ? 0 : 1;
        });
        EXPECT_EQ(run.status, 0) << c.limit << run.err;
        EXPECT_EQ(firstLine(maildirsize()), c.firstLine) << c.limit;
        // This warning goes to standard error only.
        EXPECT_EQ(run.err, c.warns ? "WARNING: @attachments directory is big enough to disable "
                                     "delivery!\n"
                                   : "");
        EXPECT_EQ(run.out, "");
        // lstat is used so that a link in place of the file cannot pass the owner and mode checks.
        const struct stat st = lstatOf(maildirsize());
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

TEST_F(QuotaManager, AMaildirSwappedForALinkFailsWithCreateMaildirsize) {
    // The mail user replaces the Maildir by a link to a directory of root's laid out alike.
    const std::string victim = "/run/mailvane-sandbox/victim-maildir";
    std::filesystem::remove_all(victim);
    for (const char* sub : {"", "/tmp", "/new", "/cur"})
        ASSERT_TRUE(std::filesystem::create_directories(victim + sub));
    std::filesystem::remove_all(home + "/Maildir");
    ASSERT_EQ(symlink(victim.c_str(), (home + "/Maildir").c_str()), 0);

    const bfs::filesystem_error e =
        thrownBy([] { MaildirPPManager::getInstance().setMailboxQuota(domain, "box", 100); });
    EXPECT_THAT(e.what(), HasSubstr("create maildirsize"));
    EXPECT_EQ(e.path1().string(), home + "/Maildir");
    // The error of the call that failed: the link is no directory to enter.
    EXPECT_EQ(e.code().value(), ENOTDIR);
    // Root's directory must be left exactly as it was: no maildirsize in it and no temporary file
    // in its tmp, so nothing was written through the link.
    EXPECT_EQ(listDir(victim), "cur new tmp");
    EXPECT_EQ(listDir(victim + "/tmp"), "");
}

// A ".." mail name or a domain containing "/" must throw before anything is written, so the other
// domain's Maildir gains no maildirsize.
TEST_F(QuotaManager, NamesThatAreNoPathComponentAreRefused) {
    const std::string victim = freshHome("victim.test", "box");
    EXPECT_THROW(
        MaildirPPManager::getInstance().setMailboxQuota(domain, "../../victim.test/box", 5),
        bfs::filesystem_error);
    EXPECT_THROW(MaildirPPManager::getInstance().removeMailboxQuota(domain, ".."),
                 bfs::filesystem_error);
    EXPECT_THROW(MaildirPPManager::getInstance().setDomainQuota("a/b", 5), bfs::filesystem_error);
    EXPECT_FALSE(exists(victim + "/Maildir/maildirsize"));
}

TEST_F(QuotaManager, ThePanelLimitsAreAppliedAndFailuresNameTheirOperation) {
    PanelQuotaRows panel;
    // The domain's panel limit is 5000 and box has "-1", so removing box's own quota falls back to
    // the domain's 5000S.
    const long id = panel.addDomain(domain, "5000");
    panel.addMail(id, "box", "-1");
    std::filesystem::remove(home + "/@attachments");
    auto& manager = MaildirPPManager::getInstance();

    manager.removeMailboxQuota(domain, "box");
    EXPECT_EQ(firstLine(maildirsize()), "5000S,0C");
    const struct {
        const char* what;
        std::function<void()> call;
        const char* firstLine;
    } calls[] = {
        {"setDomainQuota", [&] { manager.setDomainQuota(domain, 3000); }, "3000S,0C"},
        {"removeDomainQuota", [&] { manager.removeDomainQuota(domain); }, "0S,0C"},
        {"setDefaultMailboxQuota", [&] { manager.setDefaultMailboxQuota(domain, 4000); },
         "4000S,0C"},
        {"removeDefaultMailboxQuota", [&] { manager.removeDefaultMailboxQuota(domain); }, "0S,0C"},
    };
    // Each domain-wide call rewrites box's maildirsize; removing a limit leaves 0S.
    for (const auto& c : calls) {
        c.call();
        EXPECT_EQ(firstLine(maildirsize()), c.firstLine) << c.what;
    }

    // A mail name of the domain without a home makes every domain-wide call fail.
    panel.addMail(id, "homeless", "-1");
    const struct {
        std::function<void()> call;
        std::string operation;
    } failing[] = {
        {[&] { manager.setDomainQuota(domain, 1); }, "unable to store domain quota"},
        {[&] { manager.removeDomainQuota(domain); }, "unable to remove domain quota"},
        {[&] { manager.setDefaultMailboxQuota(domain, 1); }, "unable to store default mbox quota"},
        {[&] { manager.removeDefaultMailboxQuota(domain); }, "unable to remove default mbox quota"},
        {[&] { manager.removeMailboxQuota("nosuch.test", "box"); }, "unable to remove quota"},
    };
    for (const auto& f : failing) {
        // The child prints the thrown error as what|path|code to standard error and returns 1 when
        // nothing was thrown. The path is the domain's directory below kMailnamesRoot, or the
        // missing home for removeMailboxQuota, and the code is 0.
        const Captured run = runCaptured([&] {
            try {
                f.call();
            } catch (const bfs::filesystem_error& e) {
                std::fprintf(stderr, "thrown: %s|%s|%d\n", e.what(), e.path1().c_str(),
                             e.code().value());
                return 0;
            }
            return 1;
        });
        EXPECT_EQ(run.status, 0) << f.operation;
        EXPECT_THAT(run.err, HasSubstr("thrown: " + f.operation));
        const std::string path = f.operation == "unable to remove quota"
                                     ? homeOf("nosuch.test", "box")
                                     : kMailnamesRoot + "/" + domain;
        EXPECT_THAT(run.err, HasSubstr("|" + path + "|0\n")) << f.operation;
    }
    // The panel rows added by this test are removed so that later tests do not see them.
    panel.removeDomain(domain);
}

TEST_F(QuotaManager, WithoutPopuserTheInstanceCannotBeHad) {
    const Captured run = runInBrokenHost(withoutPopuser, [] {
        try {
            MaildirPPManager::getInstance();
        } catch (const zavik::SystemError& e) {
            // Status 2 is for a SystemError with another message, and 1 for no error at all.
            return std::string(e.what()).rfind("user popuser not found", 0) == 0 ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(TemporaryDirChangerTest, ChangesForItsLifetimeAndThrowsWithThePath) {
    const std::string before = workingDirectory();
    {
        // The directory is entered on construction and the previous one restored on destruction,
        // as the check after the block shows.
        const TemporaryDirChanger changer("/var/qmail/mailnames");
        EXPECT_EQ(workingDirectory(), "/var/qmail/mailnames");
    }
    EXPECT_EQ(workingDirectory(), before);

    // The temporary is built and destroyed inside the lambda. A failed chdir throws with "chdir",
    // the path and ENOENT, and the working directory stays unchanged.
    const bfs::filesystem_error e = thrownBy([] { TemporaryDirChanger("/nonexistent/dir"); });
    EXPECT_THAT(e.what(), HasSubstr("chdir"));
    EXPECT_EQ(e.path1().string(), "/nonexistent/dir");
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(workingDirectory(), before);
}

} // namespace
