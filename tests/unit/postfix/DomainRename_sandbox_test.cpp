// The domain rename against the real postmap and the sandbox's mail-names root: what moves and
// what does not (subdomains and domains whose names merely look alike), the undo of the table
// steps when a later step fails, the rollback message when an undo fails too, and the names
// refused before anything changes. Failures are made real in a child of a private mount
// namespace: a postmap wrapper that cannot dump chosen tables, or a read-only mail-names root.
#include "postfix/DomainManager.h"

#include "mail/MaildirManager.h"
#include "postfix/MailnameManager.h"
#include "postfix/PostfixError.h"
#include "postfix/mail_model_support.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace mailvane_test;
using zavik::mail::MaildirManager;
using zavik::mail::postfix::DomainManager;
using zavik::mail::postfix::MailnameManager;
using zavik::mail::postfix::PostfixDatabaseError;
using zavik::mail::postfix::PostfixError;

namespace {

const std::string oldName = "main.test";
const std::string newName = "new.test";
// Domains that are not main.test, though their names contain it.
const std::vector<std::string> lookAlikes = {"main.test.au", "xmain.test", "sub.main.test"};

std::string root(const std::string& domain) {
    return kMailnamesRoot + "/" + domain;
}

// The three tables of the mail model with main.test called domain, and the look-alikes beside
// it; lists in the form a rebuild writes them, so that a restored table is equal byte for byte.
Records domainsAt(const std::string& domain) {
    Records records{{domain, domain + "/"}};
    for (const std::string& other : lookAlikes) {
        records[other] = other + "/";
    }
    return records;
}

Records aliasesAt(const std::string& domain) {
    Records records = merged(standardAddresses(domain), standardAddresses("alias.test"));
    const std::string joe = "joe@" + domain;
    records.insert({{joe, joe},
                    {"@" + domain, joe},
                    {"al@" + domain, joe},
                    // main.test's domain alias: its keys stay, its targets move.
                    {"alias.test", "1"},
                    {"joe@alias.test", joe},
                    {"list@other.test",
                     joe + ", joe@main.test.au, joe@xmain.test, joe@sub.main.test, " + domain},
                    {"fwd@main.test.au", joe}});
    for (const std::string& other : lookAlikes) {
        records = merged(records, standardAddresses(other));
        records["joe@" + other] = "joe@" + other;
    }
    return records;
}

Records mailboxesAt(const std::string& domain) {
    Records records{{"joe@" + domain, domain + "/joe/Maildir/"}};
    for (const std::string& other : lookAlikes) {
        records["joe@" + other] = other + "/joe/Maildir/";
    }
    return records;
}

class DomainRenameTest : public MailModelTest {
protected:
    // main.test with a mail name, a mail alias, a catch-all, a domain alias and a forward from
    // elsewhere, and the look-alikes with a mail name each; every domain with its mail root.
    void host() {
        virtualDomains.create(domainsAt(oldName));
        virtualAliases.create(aliasesAt(oldName));
        virtualMailboxes.create(mailboxesAt(oldName));
        MaildirManager& storage = MaildirManager::getInstance();
        for (const std::string& domain : {oldName, lookAlikes[0], lookAlikes[1], lookAlikes[2]}) {
            storage.createDomainRoot(domain);
            storage.createMailnameHome(domain, "joe");
        }
        writeFile(root(oldName) + "/joe/Maildir/new/1.mail", "hello");
    }

    // snapshot() as it is with main.test called domain.
    static std::vector<Records> tablesAt(const std::string& domain) {
        return {domainsAt(domain), aliasesAt(domain), mailboxesAt(domain), {}, {}};
    }
};

TEST_F(DomainRenameTest, EveryRecordAtTheDomainAndItsRootMoveButNoLookAlike) {
    host();
    ASSERT_EQ(snapshot(), tablesAt(oldName));

    DomainManager::renameDomain(oldName, newName);
    EXPECT_EQ(snapshot(), tablesAt(newName));
    EXPECT_EQ(entries(kMailnamesRoot), (std::vector<std::string>{"main.test.au", "new.test",
                                                                 "sub.main.test", "xmain.test"}));
    EXPECT_EQ(readFile(root(newName) + "/joe/Maildir/new/1.mail"), "hello");
    EXPECT_EQ(ownership(root(newName)), "root:popuser 0750");
    EXPECT_EQ(ownership(root(newName) + "/joe"), "popuser:popuser 0700");

    // Back again, to exactly where it started.
    DomainManager::renameDomain(newName, oldName);
    EXPECT_EQ(snapshot(), tablesAt(oldName));
    EXPECT_EQ(readFile(root(oldName) + "/joe/Maildir/new/1.mail"), "hello");

    // A disabled domain has no virtual_domains record, and gets none.
    virtualDomains.create(domainsAt("sub.main.test"));
    DomainManager::renameDomain(oldName, newName);
    EXPECT_EQ(virtualDomains.dump(), domainsAt("sub.main.test"));
    EXPECT_EQ(virtualAliases.dump(), aliasesAt(newName));
}

// What the rename did in the child: 0 done, 3 the storage error, 4 a table error, 5 anything
// else.
int renameInChild() {
    try {
        DomainManager::renameDomain(oldName, newName);
        return 0;
    } catch (const boost::filesystem::filesystem_error&) {
        return 3;
    } catch (const PostfixError&) {
        return 4;
    } catch (...) {
        return 5;
    }
}

TEST_F(DomainRenameTest, AFailingStepLeavesTheThreeTablesAsTheyWereAndItsErrorReachesTheCaller) {
    const std::string vmailbox = virtualMailboxes.name();
    const std::string virtualTable = virtualAliases.name();
    struct Case {
        const char* what;
        std::function<bool()> breakHost;
        int status;
        std::vector<std::string> roots; // below the mail-names root afterwards
    };
    const std::vector<std::string> unmoved = {"main.test", "main.test.au", "sub.main.test",
                                              "xmain.test"};
    const std::vector<Case> cases = {
        {"the new root, a real directory, exists when the root is moved",
         [&] {
             return withPostmapWrapper({{vmailbox, "    mkdir -p " + root(newName) + "/mark"}});
         },
         3,
         {"main.test", "main.test.au", "new.test", "sub.main.test", "xmain.test"}},
        {"the mail-names root is read-only", withReadOnlyMailnames, 3, unmoved},
        {"the old root is missing",
         [] { return std::filesystem::remove_all(root(oldName)) > 0; },
         3,
         {"main.test.au", "sub.main.test", "xmain.test"}},
        {"vmailbox cannot be read",
         [&] {
             return withPostmapWrapper({{vmailbox, failingEveryDump}});
         },
         4, unmoved},
        {"virtual cannot be read",
         [&] {
             return withPostmapWrapper({{virtualTable, failingEveryDump}});
         },
         4, unmoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        host();
        const std::vector<Records> before = snapshot();

        const Captured run = runInBrokenHost(c.breakHost, renameInChild);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(entries(kMailnamesRoot), c.roots);
        if (std::filesystem::exists(root(oldName))) {
            EXPECT_EQ(readFile(root(oldName) + "/joe/Maildir/new/1.mail"), "hello");
        }
    }
}

TEST_F(DomainRenameTest, FailedUndoIsReportedWithTheDomainsTitleAndTheNextUndoStillRuns) {
    const std::string message = std::string(MailnameManager::doubleErrorHead) +
                                "Postfix Virtual Domains Database" +
                                MailnameManager::doubleErrorTail + "\n";
    EXPECT_EQ(message,
              "CRITICAL ERROR: Unable to properly restore Postfix Virtual Domains Database used by "
              "Zavik.\nMail system may be not usable at the moment and it cannot be repaired "
              "automatically.\nConstact Quilmar support to resolve this issue.\n");

    const std::string domains = virtualDomains.name();
    const std::string aliases = virtualAliases.name();
    const std::string mailboxes = virtualMailboxes.name();
    struct Case {
        std::vector<std::string> failing; // tables whose undo cannot read them
        std::vector<bool> restored;       // virtual_domains, virtual, vmailbox
    };
    const std::vector<Case> cases = {
        {{domains}, {false, true, true}},
        {{aliases}, {true, false, true}},
        {{mailboxes}, {true, true, false}},
        {{domains, aliases, mailboxes}, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.failing));
        SetUp();
        host();
        const std::vector<Records> before = snapshot();
        const std::vector<Records> renamed = tablesAt(newName);

        // The root cannot move, and the undo of each failing table cannot read it.
        const Captured run = runInBrokenHost(
            [&] { return withPostmapFailingSecondDumpOf(c.failing) && withReadOnlyMailnames(); },
            renameInChild);
        EXPECT_EQ(run.status, 3) << run.err;
        std::string messages;
        for (std::size_t i = 0; i < c.failing.size(); ++i) {
            messages += message;
        }
        EXPECT_EQ(run.err, messages);
        const std::vector<Records> after = snapshot();
        for (std::size_t table = 0; table < c.restored.size(); ++table) {
            SCOPED_TRACE(table);
            EXPECT_EQ(after[table], c.restored[table] ? before[table] : renamed[table]);
        }
        EXPECT_TRUE(std::filesystem::exists(root(oldName) + "/joe/Maildir/new/1.mail"));
        EXPECT_FALSE(std::filesystem::exists(root(newName)));
    }
}

TEST_F(DomainRenameTest, HostileNamesAreRefusedBeforeAnythingChanges) {
    host();
    const std::vector<Records> before = snapshot();
    const std::vector<std::string> roots = entries(kMailnamesRoot);

    const std::vector<std::string> hostile = {"",
                                              ".",
                                              "..",
                                              "/",
                                              "a/b",
                                              "../../etc",
                                              "a b.test",
                                              "a\tb.test",
                                              "a\nb.test",
                                              std::string("x\0y", 3),
                                              "a\x01"
                                              "b.test",
                                              "#x.test",
                                              std::string(256, 'a')};
    for (const std::string& name : hostile) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_THROW(DomainManager::renameDomain(oldName, name), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::renameDomain(name, newName), PostfixDatabaseError);
        EXPECT_THROW(DomainManager::renameDomain(name, name), PostfixDatabaseError);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(entries(kMailnamesRoot), roots);
}

TEST_F(DomainRenameTest, ANameThatIsAnotherDomainOrAnAliasIsRefusedBeforeAnythingChanges) {
    host();
    // A mail root alone (a real directory with content), a virtual_domains record alone.
    MaildirManager::getInstance().createMailnameHome("rootonly.test", "ann");
    virtualDomains.create(merged(virtualDomains.dump(), Records{{"recordonly.test", "x/"}}));
    const std::vector<Records> before = snapshot();
    const std::vector<std::string> roots = entries(kMailnamesRoot);

    const struct {
        const char* name;
        const char* owner;
    } cases[] = {
        {"main.test.au", "is a mail domain"},
        {"rootonly.test", "is a mail domain"},
        {"recordonly.test", "is a mail domain"},
        {"alias.test", "is a domain alias"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DomainManager::renameDomain(oldName, c.name);
            ADD_FAILURE() << "not refused";
        } catch (const PostfixDatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), "unable to rename the domain main.test to " +
                                                 std::string(c.name) + ": " + c.name + " " +
                                                 c.owner);
        }
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(entries(kMailnamesRoot), roots);
    }

    // A domain renamed to its own name stays as it is.
    DomainManager::renameDomain(oldName, oldName);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(entries(kMailnamesRoot), roots);
}

} // namespace
