// The mail name manager against the real postmap, the panel's MariaDB server and the sandbox's
// mail-names root: records with domain aliases, mail aliases, removal modes, renames with their
// undo, and hostile names. Failures of the undo itself are made real by running the rename in a
// child whose /usr/sbin/postmap is a wrapper (a bind mount in a private mount namespace) that
// refuses to dump a table a second time (mail_model_support.h).
#include "postfix/MailnameManager.h"

#include "common/UtilityErrorStream.h"
#include "mail/MaildirManager.h"
#include "postfix/BatchDatabaseHelper.h"
#include "postfix/mail_model_support.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace mailvane_test;
using zavik::mail::BackupMail;
using zavik::mail::KeepMail;
using zavik::mail::MaildirManager;
using zavik::mail::OnRemoval;
using zavik::mail::RemoveMail;
using zavik::mail::postfix::BatchDatabaseHelper;
using zavik::mail::postfix::BatchMode;
using zavik::mail::postfix::BatchTiming;
using zavik::mail::postfix::MailnameManager;
using zavik::mail::postfix::PostfixDatabaseError;

namespace {

// The two loop tests call SetUp again at the start of each case so that every case begins from the
// fixture's starting state; the tables, snapshot, addDomain and the file helpers used below all
// come from MailModelTest.
class MailnameManagerTest : public MailModelTest {
protected:
    // main.test with the domain aliases one.test and two.test, in that order.
    long domainWithTwoAliases() {
        const long id = addDomain("main.test");
        addDomainAlias(id, "one.test");
        addDomainAlias(id, "two.test");
        return id;
    }

    // Every mail name these tests check lives under main.test, so home("box") is kMailnamesRoot +
    // "/main.test/box".
    static std::string home(const std::string& mailname) {
        return kMailnamesRoot + "/main.test/" + mailname;
    }
};

TEST_F(MailnameManagerTest, CreatedMailNameHasItsMailboxAndAnAddressPerDomain) {
    domainWithTwoAliases();
    MailnameManager::createMailname("main.test", "box");

    // The mailbox value is relative to the mail-names root and ends in a slash, which Postfix
    // reads as a Maildir.
    EXPECT_EQ(virtualMailboxes.dump(), (Records{{"box@main.test", "main.test/box/Maildir/"}}));
    // One record per domain: the main address maps to itself and each domain alias's address maps
    // to the main address, so one mail name on a domain with two aliases yields three records.
    EXPECT_EQ(virtualAliases.dump(), (Records{{"box@main.test", "box@main.test"},
                                              {"box@one.test", "box@main.test"},
                                              {"box@two.test", "box@main.test"}}));
    EXPECT_EQ(readFile(home("box") + "/.qmail"), "| true\n");
    // The home belongs to popuser and only its owner may enter it.
    EXPECT_EQ(ownership(home("box")), "popuser:popuser 0700");
    EXPECT_TRUE(std::filesystem::is_directory(home("box") + "/Maildir/new"));

    MailnameManager::createMailname("main.test", "limited", 5000L);
    const std::string sizeFile = readFile(home("limited") + "/Maildir/maildirsize");
    // rfind finds the last "S,0C"; four past it must be the first newline, so the first line of
    // maildirsize ends with "S,0C" and that text appears nowhere later in the file.
    EXPECT_EQ(sizeFile.rfind("S,0C") + 4, sizeFile.find('\n')) << sizeFile;
    // A quota changes the Maildir only, not the mailbox record.
    EXPECT_EQ(virtualMailboxes.dump().at("limited@main.test"), "main.test/limited/Maildir/");
}

TEST_F(MailnameManagerTest, MailAliasesReachTheMailNameFromEveryDomainAndGoAgain) {
    addDomain("plain.test");
    // plain.test has no domain aliases, so the alias gets exactly one record.
    MailnameManager::createMailAlias("plain.test", "box", "alias");
    EXPECT_EQ(virtualAliases.dump(), (Records{{"alias@plain.test", "box@plain.test"}}));

    domainWithTwoAliases();
    // Taken after main.test exists, so the merge below isolates the alias's own three records.
    const Records other = virtualAliases.dump();
    MailnameManager::createMailAlias("main.test", "box", "al");
    EXPECT_EQ(virtualAliases.dump(), merged(other, Records{{"al@main.test", "box@main.test"},
                                                           {"al@one.test", "box@main.test"},
                                                           {"al@two.test", "box@main.test"}}));
    MailnameManager::removeMailAlias("main.test", "box", "al");
    // Removal takes all three records away and leaves plain.test's record as it was.
    EXPECT_EQ(virtualAliases.dump(), other);
}

TEST_F(MailnameManagerTest, RemovingAMailNameDropsItsRecordsAndHandlesTheHomeByMode) {
    struct Case {
        OnRemoval mode;
        const char* home; // "kept", "gone" or "backup"
    };
    // Each removal mode gets a fresh fixture; the home field is both the trace label and the
    // expected outcome.
    for (const Case c :
         {Case{KeepMail, "kept"}, Case{RemoveMail, "gone"}, Case{BackupMail, "backup"}}) {
        SCOPED_TRACE(c.home);
        SetUp();
        domainWithTwoAliases();
        MailnameManager::createMailname("main.test", "box");
        MailnameManager::createMailAlias("main.test", "box", "al");
        MailnameManager::createMailname("main.test", "other");
        const Records otherMailbox = {{"other@main.test", "main.test/other/Maildir/"}};
        // A mail file in the home lets the backup case prove the mail was carried over.
        writeFile(home("box") + "/Maildir/new/1.mail", "hello");

        MailnameManager::removeMailname("main.test", "box", c.mode);

        EXPECT_EQ(virtualMailboxes.dump(), otherMailbox);
        // The mail alias records are not the mail name's own and stay.
        EXPECT_EQ(virtualAliases.dump(), (Records{{"al@main.test", "box@main.test"},
                                                  {"al@one.test", "box@main.test"},
                                                  {"al@two.test", "box@main.test"},
                                                  {"other@main.test", "other@main.test"},
                                                  {"other@one.test", "other@main.test"},
                                                  {"other@two.test", "other@main.test"}}));
        const std::vector<std::string> names = entries(kMailnamesRoot + "/main.test");
        const std::string what = c.home;
        // Only RemoveMail deletes the home; keeping and backing up both leave a second entry
        // beside "other".
        ASSERT_EQ(names.size(), what == "gone" ? 1U : 2U);
        // Relies on entries listing "box" and its backup before "other".
        EXPECT_EQ(names.back(), "other");
        if (what == "kept") {
            EXPECT_EQ(names.front(), "box");
        } else if (what == "backup") {
            // rfind(prefix, 0) == 0 is a starts-with check; whatever follows the prefix is not
            // checked.
            EXPECT_EQ(names.front().rfind("box.ZavikSaved.", 0), 0U) << names.front();
            EXPECT_EQ(
                readFile(kMailnamesRoot + "/main.test/" + names.front() + "/Maildir/new/1.mail"),
                "hello");
        }
    }
}

TEST_F(MailnameManagerTest, AHomeThatCannotBeRemovedEndsUpBackedUpAndTheRemovalSucceeds) {
    addDomain("main.test");
    MailnameManager::createMailname("main.test", "box");
    writeFile(home("box") + "/Maildir/new/1.mail", "hello");

    // In a child of its own mount namespace a mount point inside the home cannot be deleted.
    const Captured run = runInBrokenHost(
        [] {
            // A tmpfs mounted on Maildir/cur in the child's own namespace is a busy mount point
            // that cannot be deleted; the lambda reports whether the mount succeeded, and the
            // parent never sees the mount.
            return mount("busy", home("box").append("/Maildir/cur").c_str(), "tmpfs", 0, nullptr) ==
                   0;
        },
        [] {
            try {
                MailnameManager::removeMailname("main.test", "box", RemoveMail);
                return 0;
            } catch (const std::exception& e) {
                // The reason goes to stderr so that run.err explains a non-zero status in the
                // assertion below.
                std::fprintf(stderr, "thrown: %s\n", e.what());
                return 1;
            }
        });
    ASSERT_EQ(run.status, 0) << run.err;
    // Both tables are checked in the parent, which shares the table files with the child: the
    // records are gone even though the home could not be deleted.
    EXPECT_TRUE(virtualMailboxes.dump().empty());
    EXPECT_TRUE(virtualAliases.dump().empty());
    const std::vector<std::string> names = entries(kMailnamesRoot + "/main.test");
    // Only the backup remains and no "box" entry, so the failed deletion fell back to a backup
    // rather than leaving the home in place.
    ASSERT_EQ(names.size(), 1U);
    EXPECT_EQ(names.front().rfind("box.ZavikSaved.", 0), 0U) << names.front();
}

TEST_F(MailnameManagerTest, RenameMovesRecordsListElementsAndHome) {
    addDomain("main.test");
    MailnameManager::createMailname("main.test", "old");
    MailnameManager::createMailname("main.test", "oldish");
    // A forward list that names old among other addresses, and a mail alias pointing at old, both
    // have to follow the rename.
    virtualAliases.create(merged(virtualAliases.dump(),
                                 Records{{"fwd@other.test", "x@other.test,old@main.test,y@a.test"},
                                         {"al@main.test", "old@main.test"}}));
    writeFile(home("old") + "/Maildir/new/1.mail", "hello");

    MailnameManager::renameMailname("main.test", "old", "new");

    EXPECT_EQ(virtualMailboxes.dump(),
              (Records{{"new@main.test", "main.test/new/Maildir/"},
                       {"oldish@main.test", "main.test/oldish/Maildir/"}}));
    // oldish keeps its records, so matching is on whole addresses; the rewritten list comes back
    // joined by ", ".
    EXPECT_EQ(virtualAliases.dump(),
              (Records{{"new@main.test", "new@main.test"},
                       {"oldish@main.test", "oldish@main.test"},
                       {"fwd@other.test", "x@other.test, new@main.test, y@a.test"},
                       {"al@main.test", "new@main.test"}}));
    EXPECT_EQ(entries(kMailnamesRoot + "/main.test"), (std::vector<std::string>{"new", "oldish"}));
    EXPECT_EQ(readFile(home("new") + "/Maildir/new/1.mail"), "hello");

    // On an alias domain only that domain's address moves.
    virtualAliases.create(
        {{"new@one.test", "new@main.test"}, {"l@x.test", "new@one.test,z@x.test"}});
    MailnameManager::renameMailnameOnDomainAlias("one.test", "new", "newer");
    EXPECT_EQ(virtualAliases.dump(), (Records{{"newer@one.test", "new@main.test"},
                                              {"l@x.test", "newer@one.test, z@x.test"}}));
}

TEST_F(MailnameManagerTest, RenameOntoAnExistingHomeRestoresBothTables) {
    addDomain("main.test");
    MailnameManager::createMailname("main.test", "old");
    // A home without records, as an earlier run may leave one.
    MaildirManager::getInstance().createMailnameHome("main.test", "taken");
    // Lists in the form a rebuild writes them, so that the restored table is byte for byte equal.
    virtualAliases.create(
        merged(virtualAliases.dump(), Records{{"fwd@other.test", "old@main.test, y@a.test"}}));
    const std::vector<Records> before = snapshot();

    // The rename's own filesystem error reaches the caller even though the tables were undone.
    EXPECT_THROW(MailnameManager::renameMailname("main.test", "old", "taken"),
                 boost::filesystem::filesystem_error);
    EXPECT_EQ(snapshot(), before);
    // Neither home was moved or deleted.
    EXPECT_EQ(entries(kMailnamesRoot + "/main.test"), (std::vector<std::string>{"old", "taken"}));
}

// PostfixDatabaseError rather than a filesystem error shows the clash is found by looking at the
// tables before any table or home is touched.
TEST_F(MailnameManagerTest, RenameOntoAnExistingMailnameIsRefusedBeforeAnythingChanges) {
    addDomain("main.test");
    MailnameManager::createMailname("main.test", "joe");
    MailnameManager::createMailname("main.test", "jim");
    // An address known only to the alias table counts as taken too.
    virtualAliases.create(
        merged(virtualAliases.dump(), Records{{"list@main.test", "joe@main.test"}}));
    const std::vector<Records> before = snapshot();

    // jim has a mailbox and an alias record; list exists only in the alias table.
    for (const char* taken : {"jim", "list"}) {
        SCOPED_TRACE(taken);
        EXPECT_THROW(MailnameManager::renameMailname("main.test", "joe", taken),
                     PostfixDatabaseError);
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(entries(kMailnamesRoot + "/main.test"), (std::vector<std::string>{"jim", "joe"}));
}

TEST_F(MailnameManagerTest, FailedUndoIsReportedAndTheNextUndoStillRuns) {
    const std::string critical = std::string(MailnameManager::doubleErrorHead);
    const std::string tail = std::string(MailnameManager::doubleErrorTail) + "\n";
    // run.err is compared byte for byte below, so the exact message text is pinned here once.
    EXPECT_EQ(critical + "Postfix Virtual Aliases Database" + tail,
              "CRITICAL ERROR: Unable to properly restore Postfix Virtual Aliases Database used by "
              "Zavik.\nMail system may be not usable at the moment and it cannot be repaired "
              "automatically.\nConstact Quilmar support to resolve this issue.\n");

    struct Case {
        // Tables whose undo cannot read them, named as the wrapper around postmap knows them.
        std::vector<std::string> failing; // tables whose undo cannot read them
        std::string messages;
        bool virtualRestored;
        bool mailboxRestored;
    };
    const std::string virtualName = virtualAliases.name();
    const std::string mailboxName = virtualMailboxes.name();
    // Aliases alone, mailboxes alone, then both; with both, the aliases message comes first.
    const std::vector<Case> cases = {
        {{virtualName}, critical + "Postfix Virtual Aliases Database" + tail, false, true},
        {{mailboxName}, critical + "Postfix Virtual Mailboxes Database" + tail, true, false},
        {{virtualName, mailboxName},
         critical + "Postfix Virtual Aliases Database" + tail + critical +
             "Postfix Virtual Mailboxes Database" + tail,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messages);
        SetUp();
        addDomain("main.test");
        MailnameManager::createMailname("main.test", "old");
        // The existing home makes the rename fail after the tables changed, so every case reaches
        // the undo.
        MaildirManager::getInstance().createMailnameHome("main.test", "taken");
        const Records aliasesBefore = virtualAliases.dump();
        const Records mailboxesBefore = virtualMailboxes.dump();

        // The wrapper lets the first dump of each listed table through and refuses the second, the
        // one the undo takes.
        const Captured run =
            runInBrokenHost([&] { return withPostmapFailingSecondDumpOf(c.failing); },
                            [] {
                                try {
                                    MailnameManager::renameMailname("main.test", "old", "taken");
                                    return 0;
                                } catch (const boost::filesystem::filesystem_error&) {
                                    // 3 means the original filesystem error still reached the
                                    // caller although the undo failed; 4 would mean another
                                    // exception replaced it.
                                    return 3; // the rename's own error reached the caller
                                } catch (...) {
                                    return 4;
                                }
                            });
        EXPECT_EQ(run.status, 3) << run.err;
        // stderr holds exactly one critical message per table that could not be restored and
        // nothing else.
        EXPECT_EQ(run.err, c.messages);
        // A table whose undo was not broken is back to its before state; a broken one is not.
        EXPECT_EQ(virtualAliases.dump() == aliasesBefore, c.virtualRestored);
        EXPECT_EQ(virtualMailboxes.dump() == mailboxesBefore, c.mailboxRestored);
        if (!c.virtualRestored) {
            EXPECT_EQ(virtualAliases.dump(), (Records{{"taken@main.test", "taken@main.test"}}));
        }
    }
}

TEST_F(MailnameManagerTest, HostileNamesAreRefusedBeforeAnythingChanges) {
    addDomain("main.test");
    MailnameManager::createMailname("main.test", "box");
    const std::vector<Records> before = snapshot();
    const std::vector<std::string> homes = entries(kMailnamesRoot + "/main.test");
    const std::string qmail = readFile(home("box") + "/.qmail");
    // Needed for the createMailAlias overload that takes a batch; it adds immediately.
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);

    // Empty, dot and slash forms, whitespace, control characters, an embedded NUL built with an
    // explicit length so it is not cut at the NUL, DEL split into two literals because \x7fb would
    // read as one hex escape, and a 256-character name.
    const std::vector<std::string> hostile = {"",
                                              "..",
                                              "../box",
                                              "a/b",
                                              "a b",
                                              "a..b",
                                              "a\tb",
                                              "a\nb",
                                              std::string("a\0b", 3),
                                              "a\x01b",
                                              "a\x7f"
                                              "b",
                                              std::string(256, 'a')};
    // Each hostile name is tried as domain, mail name, old and new rename name, and alias, in
    // every operation that takes one.
    for (const std::string& name : hostile) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_THROW(MailnameManager::createMailname("main.test", name), PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::createMailname(name, "box", 10L), PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::removeMailname("main.test", name, RemoveMail),
                     PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::removeMailname(name, "box", RemoveMail),
                     PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::renameMailname("main.test", "box", name),
                     PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::renameMailname("main.test", name, "box"),
                     PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::createMailAlias(batch, "main.test", "box", name),
                     PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::removeMailAlias("main.test", "box", name),
                     PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::addForward(name, "box", "x@y.test"), PostfixDatabaseError);
        EXPECT_THROW(MailnameManager::disableDelivery("main.test", name), PostfixDatabaseError);
    }
    // A local part with "@" would be an address of another domain.
    EXPECT_THROW(MailnameManager::createMailname("main.test", "a@other.test"),
                 PostfixDatabaseError);
    // The batch overload must refuse "@" as well, without adding anything.
    EXPECT_THROW(MailnameManager::createMailAlias(batch, "main.test", "box", "a@other.test"),
                 PostfixDatabaseError);
    // Nothing changed anywhere: tables, homes, no new domain directory under the root, and the
    // existing .qmail file.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(entries(kMailnamesRoot + "/main.test"), homes);
    EXPECT_EQ(entries(kMailnamesRoot), (std::vector<std::string>{"main.test"}));
    EXPECT_EQ(readFile(home("box") + "/.qmail"), qmail);
}

TEST_F(MailnameManagerTest, AnAddressOfAnotherOwnerIsNeitherGivenNorTakenAway) {
    domainWithTwoAliases();
    MailnameManager::createMailname("main.test", "joe");
    MailnameManager::createMailname("main.test", "ann");
    MailnameManager::createMailAlias("main.test", "ann", "info");
    // A hand-made forward and a mailbox whose alias record went missing.
    virtualAliases.create(merged(virtualAliases.dump(), Records{{"ext@one.test", "x@else.test"}}));
    // half has a mailbox record but no alias record, so ownership must be read from the mailbox
    // table too.
    virtualMailboxes.create(
        merged(virtualMailboxes.dump(), Records{{"half@main.test", "main.test/half/Maildir/"}}));
    const std::vector<Records> before = snapshot();

    // Each case pairs an operation with the text its PostfixDatabaseError must contain.
    const struct {
        const char* what;
        std::function<void()> op;
        const char* refusal;
    } cases[] = {
        {"alias onto a mailbox",
         [] { MailnameManager::createMailAlias("main.test", "joe", "ann"); },
         "unable to add alias ann@main.test of joe@main.test: ann@main.test belongs to the "
         "mailbox ann@main.test"},
        {"alias onto another's alias",
         [] { MailnameManager::createMailAlias("main.test", "joe", "info"); },
         "unable to add alias info@main.test of joe@main.test: info@main.test is an alias of "
         "ann@main.test"},
        {"alias onto a mailbox without its alias record",
         [] { MailnameManager::createMailAlias("main.test", "joe", "half"); },
         "half@main.test belongs to the mailbox half@main.test"},
        {"alias taken at a domain alias",
         [] { MailnameManager::createMailAlias("main.test", "joe", "ext"); },
         "ext@one.test is an alias of x@else.test"},
        {"mail name onto an alias", [] { MailnameManager::createMailname("main.test", "info"); },
         "unable to add mail name info@main.test: info@main.test is an alias of ann@main.test"},
        {"removing another's alias",
         [] { MailnameManager::removeMailAlias("main.test", "joe", "info"); },
         "unable to remove alias info@main.test of joe@main.test: info@main.test is an alias of "
         "ann@main.test"},
        {"removing a mailbox as an alias",
         [] { MailnameManager::removeMailAlias("main.test", "joe", "ann"); },
         "ann@main.test belongs to the mailbox ann@main.test"},
        {"removing an alias as a mail name",
         [] { MailnameManager::removeMailname("main.test", "info", RemoveMail); },
         "unable to remove mail name info@main.test: info@main.test is an alias of "
         "ann@main.test"},
        {"checking before other stores change",
         [] { MailnameManager::requireOwnMailname("main.test", "info"); },
         "info@main.test is an alias of ann@main.test"},
    };
    // Any exception other than PostfixDatabaseError escapes the loop and fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.op();
            ADD_FAILURE() << "not refused";
        } catch (const PostfixDatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        // Every refusal leaves all tables exactly as before.
        EXPECT_EQ(snapshot(), before);
    }
    // The refused mail name info never got a home.
    EXPECT_FALSE(std::filesystem::exists(home("info")));

    // The owner's own addresses, and a standard address nobody has taken, may be taken again.
    MailnameManager::createMailAlias("main.test", "ann", "info");
    MailnameManager::createMailname("main.test", "ann");
    virtualAliases.create(
        merged(virtualAliases.dump(),
               Records{{"postmaster@main.test", "postmaster@localhost.localdomain"}}));
    MailnameManager::createMailAlias("main.test", "joe", "postmaster");
    // Taking it over also gives joe the postmaster address at each domain alias.
    EXPECT_EQ(virtualAliases.dump().at("postmaster@one.test"), "joe@main.test");
    MailnameManager::removeMailAlias("main.test", "ann", "info");
    // Removing ann's alias drops it at the domain aliases too.
    EXPECT_EQ(virtualAliases.dump().count("info@two.test"), 0U);
}

TEST_F(MailnameManagerTest, ForwardsAndDeliveryEditTheQmailFile) {
    addDomain("main.test");
    MailnameManager::createMailname("main.test", "box");
    // Enabling delivery writes the deliverquota line; forwards added afterwards follow it in the
    // order added.
    MailnameManager::enableDelivery("main.test", "box");
    MailnameManager::addForward("main.test", "box", "a@x.test");
    MailnameManager::addForward("main.test", "box", "b@x.test");
    const std::string both = readFile(home("box") + "/.qmail");
    EXPECT_LT(both.find("deliverquota"), both.find("a@x.test")) << both;
    EXPECT_LT(both.find("a@x.test"), both.find("b@x.test")) << both;

    MailnameManager::removeForward("main.test", "box", "a@x.test");
    // Removing one forward and disabling delivery leaves the other forward in place.
    MailnameManager::disableDelivery("main.test", "box");
    const std::string left = readFile(home("box") + "/.qmail");
    EXPECT_EQ(left.find("a@x.test"), std::string::npos) << left;
    EXPECT_EQ(left.find("deliverquota"), std::string::npos) << left;
    EXPECT_NE(left.find("b@x.test"), std::string::npos) << left;
}

} // namespace
