// The domain manager against the real postmap, the panel's MariaDB server and the sandbox's
// mail-names root: the records of enabled and disabled domains, bounce and catch-all records,
// domain-alias wiring from the panel's mail names, removal of a domain with its mail root, and
// hostile names refused before anything changes.
#include "postfix/DomainManager.h"

#include "common/sh_quoting.h"
#include "mail/MaildirManager.h"
#include "postfix/BatchDatabaseHelper.h"
#include "postfix/mail_model_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

using namespace mailvane_test;
using zavik::mail::BackupMail;
using zavik::mail::KeepMail;
using zavik::mail::OnRemoval;
using zavik::mail::RemoveMail;
using zavik::mail::postfix::BatchDatabaseHelper;
using zavik::mail::postfix::BatchMode;
using zavik::mail::postfix::BatchTiming;
using zavik::mail::postfix::DomainManager;
using zavik::mail::postfix::PostfixDatabaseError;

namespace {

// Adds nothing of its own; the tables, the panel, the mail-names root and helpers such as
// snapshot, merged and standardAddresses come from MailModelTest.
class DomainManagerTest : public MailModelTest {};

// Every bounce record must start with this program after a quote and a pipe; argumentOf relies on
// that prefix to find the message argument.
const std::string bounceProgram = "/usr/lib/zavik-9.0/bouncemessage";

TEST_F(DomainManagerTest, EnabledDomainHasItsDeclarationAndDisabledOnlyTheStandardAddresses) {
    DomainManager::createDomain("enabled.test", false);
    // The second argument true leaves the domain without a virtual_domains record, yet it still
    // gets its standard addresses and a mail root, as the three checks below show.
    DomainManager::createDomain("disabled.test", true);

    EXPECT_EQ(virtualDomains.dump(), (Records{{"enabled.test", "enabled.test/"}}));
    EXPECT_EQ(virtualAliases.dump(),
              merged(standardAddresses("enabled.test"), standardAddresses("disabled.test")));
    EXPECT_EQ(entries(kMailnamesRoot), (std::vector<std::string>{"disabled.test", "enabled.test"}));
    // The domain root belongs to root with group popuser and mode 0750.
    EXPECT_EQ(ownership(kMailnamesRoot + "/enabled.test"), "root:popuser 0750");
}

TEST_F(DomainManagerTest, DisableThenEnableRestoresTheSameRecords) {
    DomainManager::createDomain("example.test", false);
    DomainManager::createDomain("other.test", false);
    // Taken with both domains present, so the round trip must give back every table exactly, while
    // other.test stays untouched throughout.
    const std::vector<Records> before = snapshot();

    DomainManager::disableDomain("example.test");
    EXPECT_EQ(virtualDomains.dump(), (Records{{"other.test", "other.test/"}}));
    EXPECT_EQ(virtualAliases.dump(), standardAddresses("other.test"));

    DomainManager::enableDomain("example.test");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DomainManagerTest, DeferredDomainRecordWritesNothingUntilCommitted) {
    // A deferred batch only collects: createDomainRecord writes neither table until commit, and
    // then both appear.
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::deferred);
    DomainManager::createDomainRecord(batch, "example.test", false);
    EXPECT_TRUE(virtualDomains.dump().empty());
    EXPECT_TRUE(virtualAliases.dump().empty());
    batch.commit();
    EXPECT_EQ(virtualDomains.dump(), (Records{{"example.test", "example.test/"}}));
    EXPECT_EQ(virtualAliases.dump(), standardAddresses("example.test"));
}

// What the shell makes of the bounce record: the program's one argument after the alias
// delivery's shell has read the command. The bounce program reads that argument once more as
// shell text, so a second evaluation must give back the message.
std::string argumentOf(const std::string& record, int evaluations) {
    const std::string head = "\"|" + bounceProgram + " ";
    // The bare form without a message has no blank after the program, so it is reported here
    // instead of being parsed.
    if (record.compare(0, head.size(), head) != 0 || record.back() != '"') {
        return "<not a bounce command: " + record + ">";
    }
    // Drops the head and the closing quote, leaving the quoted message, e.g. 'Mailbox closed' with
    // its single quotes.
    std::string argument = record.substr(head.size(), record.size() - head.size() - 1);
    for (int i = 0; i < evaluations; ++i) {
        int status = 0;
        // printf %s prints the argument after sh has parsed it once as shell text; shellQuoted
        // keeps the outer /bin/sh -c command line from parsing it first. With 'Mailbox closed' one
        // round prints Mailbox closed.
        argument = commandOutput("/bin/sh -c " + shellQuoted("printf %s " + argument), status);
        // A failed shell gives a marker that cannot equal any expected argument.
        if (status != 0) {
            return "<shell failed>";
        }
    }
    return argument;
}

TEST_F(DomainManagerTest, BounceCommandCarriesTheMessageQuotedTwiceOnOneLine) {
    // The alias is registered with the panel, so setBounce below writes records for alias.test as
    // well as for example.test.
    const long id = addDomain("example.test");
    addDomainAlias(id, "alias.test");

    // An empty message gives the bare program with no argument, and each domain's catch-all key
    // sends mail to its own bounce alias at localhost.localdomain.
    DomainManager::setBounce("example.test", "");
    const std::string bare = "\"|" + bounceProgram + "\"";
    EXPECT_EQ(localAliases.dump(),
              (Records{{"_zavik_bounce_example.test", bare}, {"_zavik_bounce_alias.test", bare}}));
    EXPECT_EQ(virtualAliases.dump(),
              (Records{{"@example.test", "_zavik_bounce_example.test@localhost.localdomain"},
                       {"@alias.test", "_zavik_bounce_alias.test@localhost.localdomain"}}));

    struct Case {
        std::string message;
        std::string delivered; // what the bounce program ends up with
    };
    // The newline case shows a line break becoming a blank so the record stays on one postmap
    // line; the third case holds shell metacharacters that must come through as plain text.
    const std::vector<Case> cases = {
        {"Mailbox closed", "Mailbox closed"},
        {"first line\nsecond line", "first line second line"},
        {"it's \"gone\"; $(touch /tmp/pwned) `id` & * | > <", ""},
    };
    // Taken by value so that an empty delivered can be filled with the message itself.
    for (Case c : cases) {
        if (c.delivered.empty()) {
            c.delivered = c.message;
        }
        DomainManager::setBounce("example.test", c.message);
        const Records aliases = localAliases.dump();
        const std::string record = aliases.at("_zavik_bounce_example.test");
        // Domain and alias must carry the same command.
        EXPECT_EQ(aliases.at("_zavik_bounce_alias.test"), record);
        EXPECT_EQ(record.find('\n'), std::string::npos);
        // After the alias delivery's shell the argument must still be the message in sh_quote
        // form, so the bounce program's own evaluation yields the message exactly.
        EXPECT_EQ(argumentOf(record, 1), zavik::sh_quote(c.delivered)) << record;
        EXPECT_EQ(argumentOf(record, 2), c.delivered) << record;
    }
    // Had either evaluation run the command substitution, this file would exist.
    EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));
}

TEST_F(DomainManagerTest, CatchallReplacesTheBounceButTheBounceProgramRecordStays) {
    const long id = addDomain("example.test");
    addDomainAlias(id, "alias.test");
    DomainManager::setBounce("example.test", "no");
    const Records bounceAliases = localAliases.dump();

    DomainManager::createCatchall("example.test", "boss@example.test");
    // The catch-all takes over the @ keys of the domain and of its alias, pointing both at the
    // given address.
    EXPECT_EQ(virtualAliases.dump(), (Records{{"@example.test", "boss@example.test"},
                                              {"@alias.test", "boss@example.test"}}));
    // local_aliases keeps the bounce program records from the setBounce call.
    EXPECT_EQ(localAliases.dump(), bounceAliases);
}

TEST_F(DomainManagerTest, RemoveCatchallRemovesTheKeysOfTheDomainAndEachAlias) {
    const long id = addDomain("example.test");
    addDomainAlias(id, "one.test");
    addDomainAlias(id, "two.test");
    // A catch-all of another domain and an ordinary address in example.test, neither of which
    // removeCatchall may touch.
    virtualAliases.create({{"@other.test", "x@other.test"}, {"a@example.test", "a@example.test"}});

    DomainManager::createCatchall("example.test", "boss@example.test");
    // The two records above plus @example.test, @one.test and @two.test.
    EXPECT_EQ(virtualAliases.dump().size(), 5U);
    DomainManager::removeCatchall("example.test");
    EXPECT_EQ(virtualAliases.dump(),
              (Records{{"@other.test", "x@other.test"}, {"a@example.test", "a@example.test"}}));
}

TEST_F(DomainManagerTest, CreatingADomainDropsTheRecordsOfAnEarlierAliasDomainOfThatName) {
    // was.test mapped to 1 is the declaration of a domain alias, as in the wired records further
    // down; its keys and its list entries are what createDomain must drop.
    virtualAliases.create({
        {"was.test", "1"},
        {"info@was.test", "info@main.test"},
        {"postmaster@was.test", "postmaster@localhost.localdomain"},
        {"list@main.test", "a@main.test,b@was.test"},
        {"only@main.test", "c@was.test"},
    });
    DomainManager::createDomain("was.test", false);
    EXPECT_EQ(virtualAliases.dump(),
              merged(standardAddresses("was.test"), Records{{"list@main.test", "a@main.test"}}));
    EXPECT_EQ(virtualDomains.dump(), (Records{{"was.test", "was.test/"}}));
}

TEST_F(DomainManagerTest, CreatingADomainAgainKeepsItsMailnamesAndAliases) {
    DomainManager::createDomain("main.test", false);
    const Records own{{"joe@main.test", "joe@main.test"},
                      {"jo@main.test", "joe@main.test"},
                      {"list@other.test", "joe@main.test, x@other.test"}};
    // The current dump is merged in so the standard addresses stay beside the new records.
    virtualAliases.create(merged(virtualAliases.dump(), own));
    const Records before = virtualAliases.dump();
    DomainManager::createDomain("main.test", false);
    EXPECT_EQ(virtualAliases.dump(), before);
}

TEST_F(DomainManagerTest, CreatingADomainWithAQuotaAppliesItToMailboxesWithoutALimit) {
    const long id = addDomain("quota.test");
    // An mbox_quota of -1 makes this the mailbox without a limit that the domain quota is applied
    // to.
    panel.exec("INSERT INTO mail (mail_name, dom_id, mbox_quota) VALUES ('box', " +
               std::to_string(id) + ", '-1')");
    zavik::mail::MaildirManager::getInstance().createMailnameHome("quota.test", "box");
    // Attachments count against the limit; without them the file holds the limit itself.
    std::filesystem::remove(kMailnamesRoot + "/quota.test/box/@attachments");

    DomainManager::createDomain("quota.test", 3000L, false);
    EXPECT_EQ(virtualDomains.dump(), (Records{{"quota.test", "quota.test/"}}));
    EXPECT_EQ(virtualAliases.dump(), standardAddresses("quota.test"));
    const std::string sizeFile = kMailnamesRoot + "/quota.test/box/Maildir/maildirsize";
    // Only the first line of maildirsize is compared; it carries the domain's 3000 in its S field.
    EXPECT_EQ(readFile(sizeFile).substr(0, readFile(sizeFile).find('\n')), "3000S,0C");
}

TEST_F(DomainManagerTest, RemovingADomainDropsItsRecordsAndHandlesTheRootByMode) {
    struct Case {
        OnRemoval mode;
        const char* root; // what stays below the mail-names root: "kept", "gone", "backup"
    };
    for (const Case c :
         {Case{KeepMail, "kept"}, Case{RemoveMail, "gone"}, Case{BackupMail, "backup"}}) {
        SCOPED_TRACE(c.root);
        // SetUp is called again by hand so each mode starts from a fresh sandbox within this one
        // test.
        SetUp();
        DomainManager::createDomain("gone.test", false);
        DomainManager::createDomain("stay.test", false);
        // gone.test is reached three ways: its own mailbox key, an element of the forward list in
        // stay.test and its catch-all.
        virtualAliases.create(
            merged(merged(standardAddresses("gone.test"), standardAddresses("stay.test")),
                   Records{{"box@gone.test", "box@gone.test"},
                           {"fwd@stay.test", "box@gone.test,x@stay.test"},
                           {"@gone.test", "x@stay.test"}}));
        virtualMailboxes.create(
            {{"box@gone.test", "gone.test/box/Maildir/"}, {"y@stay.test", "stay.test/y/Maildir/"}});
        // A file inside the root lets the backup case prove the content moved with it.
        writeFile(kMailnamesRoot + "/gone.test/mark", "mail");

        DomainManager::removeDomain("gone.test", c.mode);

        EXPECT_EQ(virtualDomains.dump(), (Records{{"stay.test", "stay.test/"}}));
        EXPECT_EQ(virtualAliases.dump(), merged(standardAddresses("stay.test"),
                                                Records{{"fwd@stay.test", "x@stay.test"}}));
        EXPECT_EQ(virtualMailboxes.dump(), (Records{{"y@stay.test", "stay.test/y/Maildir/"}}));
        const std::vector<std::string> names = entries(kMailnamesRoot);
        // Only RemoveMail leaves stay.test alone; keep and backup leave a second entry for
        // gone.test, which comes first in the listing.
        ASSERT_EQ(names.size(), std::string(c.root) == "gone" ? 1U : 2U);
        EXPECT_EQ(names.back(), "stay.test");
        if (std::string(c.root) == "kept") {
            EXPECT_EQ(names.front(), "gone.test");
        } else if (std::string(c.root) == "backup") {
            // The backup root starts with the domain name and .ZavikSaved.; the rest of its name
            // is not checked.
            EXPECT_EQ(names.front().rfind("gone.test.ZavikSaved.", 0), 0U) << names.front();
            EXPECT_EQ(readFile(kMailnamesRoot + "/" + names.front() + "/mark"), "mail");
        }
    }
}

TEST_F(DomainManagerTest, DomainReferencesLeaveEveryKeyAndListWithOrWithoutSubdomains) {
    const Records start = {
        {"a@d.test", "a@d.test"},
        {"@d.test", "x@other.test"},
        {"list@other.test", "a@d.test,b@sub.d.test,c@other.test"},
        {"only@other.test", "a@d.test"},
        {"s@sub.d.test", "s@sub.d.test"},
        {"keep@notd.test", "z@notd.test"},
    };
    const Records boxes = {{"a@d.test", "d.test/a/Maildir/"},
                           {"s@sub.d.test", "sub.d.test/s/Maildir/"},
                           {"k@other.test", "other.test/k/Maildir/"}};

    virtualAliases.create(start);
    virtualMailboxes.create(boxes);
    DomainManager::removeDomainReferences("d.test", false);
    EXPECT_EQ(virtualAliases.dump(), (Records{{"list@other.test", "b@sub.d.test, c@other.test"},
                                              {"s@sub.d.test", "s@sub.d.test"},
                                              {"keep@notd.test", "z@notd.test"}}));
    EXPECT_EQ(virtualMailboxes.dump(), (Records{{"s@sub.d.test", "sub.d.test/s/Maildir/"},
                                                {"k@other.test", "other.test/k/Maildir/"}}));

    virtualAliases.create(start);
    virtualMailboxes.create(boxes);
    DomainManager::removeDomainReferences("d.test", true);
    EXPECT_EQ(virtualAliases.dump(),
              (Records{{"list@other.test", "c@other.test"}, {"keep@notd.test", "z@notd.test"}}));
    EXPECT_EQ(virtualMailboxes.dump(), (Records{{"k@other.test", "other.test/k/Maildir/"}}));
}

TEST_F(DomainManagerTest, DomainAliasReachesEveryMailNameAndMailAliasAndCanMoveAndGo) {
    const long id = addDomain("main.test");
    const long alice = addMail(id, "alice");
    addMailAlias(alice, "al");
    addMailAlias(alice, "ally");
    addMail(id, "bob");
    const Records unrelated = {{"x@other.test", "bob@alias.test,y@other.test"}};
    virtualAliases.create(unrelated);

    DomainManager::createDomainAlias("main.test", "alias.test");
    // Every mail name and every mail alias of main.test gets a key at the alias pointing to the
    // mail name's own address.
    const Records wired = {
        {"alias.test", "1"},
        {"al@alias.test", "alice@main.test"},
        {"ally@alias.test", "alice@main.test"},
        {"alice@alias.test", "alice@main.test"},
        {"bob@alias.test", "bob@main.test"},
    };
    EXPECT_EQ(virtualAliases.dump(),
              merged(merged(unrelated, standardAddresses("alias.test")), wired));

    DomainManager::renameDomainAlias("alias.test", "moved.test");
    Records moved = standardAddresses("moved.test");
    for (const auto& [key, value] : wired) {
        std::string k = key;
        // 10 is the length of both alias.test and moved.test, so the replacement keeps the rest of
        // the key.
        k.replace(k.find("alias.test"), 10, "moved.test");
        moved[k] = value;
    }
    // A rewritten list is written back with ", " between its elements.
    moved["x@other.test"] = "bob@moved.test, y@other.test";
    EXPECT_EQ(virtualAliases.dump(), moved);

    DomainManager::removeDomainAlias("moved.test");
    EXPECT_EQ(virtualAliases.dump(), (Records{{"x@other.test", "y@other.test"}}));
}

TEST_F(DomainManagerTest, ADomainAliasNeverTakesTheNameOfAMailDomainOrAnotherAlias) {
    const long id = addDomain("main.test");
    addMail(id, "alice");
    DomainManager::createDomain("victim.test", false);
    DomainManager::createDomainAlias("main.test", "alias.test");
    DomainManager::createDomainAlias("main.test", "second.test");
    // Taken after both aliases exist, so each refused call below must leave every table exactly as
    // it was.
    const std::vector<Records> before = snapshot();

    const struct {
        std::function<void()> op;
        const char* refusal;
    } cases[] = {
        {[] { DomainManager::createDomainAlias("main.test", "victim.test"); },
         "unable to add the domain alias victim.test to main.test: victim.test is a mail domain"},
        {[] { DomainManager::renameDomainAlias("alias.test", "victim.test"); },
         "unable to rename the domain alias alias.test to victim.test: victim.test is a mail "
         "domain"},
        {[] { DomainManager::renameDomainAlias("alias.test", "second.test"); },
         "second.test is a domain alias already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        try {
            c.op();
            // Reached only if the call returned normally.
            ADD_FAILURE() << "not refused";
        } catch (const PostfixDatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(DomainManagerTest, HostileDomainNamesAreRefusedBeforeAnythingChanges) {
    DomainManager::createDomain("example.test", false);
    virtualMailboxes.create({{"a@example.test", "example.test/a/Maildir/"}});
    const std::vector<Records> before = snapshot();
    const std::vector<std::string> rootBefore = entries(kMailnamesRoot);
    // The batch is only used by createCatchallFor, which receives a list whose second name is
    // hostile after a valid first one.
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);

    // The string built with a length of 3 keeps its embedded NUL instead of ending after x.
    const std::vector<std::string> hostile = {
        "",         "..",      "a/b",       "../../etc",
        "a b.test", "a..test", "a\nb.test", std::string("x\0y", 3),
        "#x.test"};
    for (const std::string& name : hostile) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_THROW(DomainManager::createDomain(name, false), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::createDomain(name, 100L, false), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::removeDomain(name, RemoveMail), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::removeDomainReferences(name, true), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::createDomainAlias("example.test", name), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::removeDomainAlias(name), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::setBounce(name, "x"), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::createCatchallFor(
                         batch, std::list<std::string>{"example.test", name}, "x@example.test"),
                     PostfixDatabaseError);
    }
    // Not one of the calls above may have changed a table or created, moved or removed a mail
    // root.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(entries(kMailnamesRoot), rootBefore);

    // A message postmap would split into two records is refused as well.
    EXPECT_THROW(DomainManager::setBounce("example.test", "a\rb"), PostfixDatabaseError);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DomainManagerTest, RefusalNamesTheValue) {
    try {
        DomainManager::createDomain("../../etc", false);
        FAIL() << "no refusal";
    } catch (const PostfixDatabaseError& e) {
        // The refusal quotes the name and names the character that makes it unusable as a file
        // name.
        EXPECT_EQ(std::string(e.what()),
                  "Invalid domain name '../../etc': a file name cannot contain \"/\"");
    }
}

} // namespace
