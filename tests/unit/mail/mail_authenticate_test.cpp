// The mail authentication database on real SQLite files in temporary directories: what each
// operation stores, names that look like SQL, the password hashing, broken and locked files,
// concurrent writers, the read side and the maintenance operations.
#include "mail/mail_auth_support.h"
#include "mail/mail_authenticate.h"
#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <crypt.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace mailvane_test;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;

namespace {

// Exercises every account and domain operation of the mail authentication database on a fresh
// SQLite file per test. The AuthDb fixture creates the schema in a temporary directory and points
// the library's global path at it in SetUp. Its log capture collects messages, which most tests
// drain with take() and compare exactly. Outcomes are read straight from the file with accounts(),
// domains() and queryRows(), not through the library. The lock and concurrency tests fork children
// with spawn() and hold a write transaction with WriteLockHolder to show operations wait instead
// of failing. The maintenance tests at the end build their own directories without the fixture.
class AuthDb : public testing::Test {
protected:
    // The schema is created before the path is set, so every operation in the test meets a ready
    // database.
    void SetUp() override {
        createAuthDb(path);
        mailAuthDBSetPath(path.c_str());
    }

    // Hashes clear with the given setting through crypt_r. When setting is a full stored hash, the
    // result equals it only if clear is the password it was made from, which is how the tests
    // verify stored hashes. A null result becomes the empty string.
    std::string cryptWith(const std::string& clear, const std::string& setting) {
        auto data = std::make_unique<crypt_data>();
        const char* out = crypt_r(clear.c_str(), setting.c_str(), data.get());
        return out != nullptr ? out : "";
    }

    AuthDbLocationGuard location;
    TempDir dir;
    // Declared after dir so the directory exists when the path is built; members initialise in
    // declaration order.
    const std::string path = dir / "passwd.db";
    LogCapture log;
};

TEST_F(AuthDb, SetStoresThePasswordInTheColumnItsFlagsChoose) {
    EXPECT_EQ(mailAuthSet("alice", "a.test", "clear", 0), 0);
    EXPECT_EQ(mailAuthSet("bob", "b.test", "$6$salt$hash", MAIL_AUTH_ENCRYPTED), 0);
    EXPECT_EQ(mailAuthSet("carol", "c.test", "pw", MAIL_AUTH_USER_DISABLED), 0);
    EXPECT_EQ(mailAuthSet("dave", "d.test", "enc", MAIL_AUTH_ENCRYPTED | MAIL_AUTH_DOMAIN_DISABLED),
              0);
    // Rows read as address|clear|hash|user disabled|domain disabled. The encrypted flag moves the
    // password into the hash column, and the domain-disabled flag marks the newly created domain
    // disabled.
    EXPECT_THAT(accounts(path),
                ElementsAre("alice@a.test|clear|<null>|0|0", "bob@b.test|<null>|$6$salt$hash|0|0",
                            "carol@c.test|pw|<null>|1|0", "dave@d.test|<null>|enc|0|1"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(AuthDb, SetReplacesTheWholeAccountAndLeavesAnExistingDomainAsItIs) {
    ASSERT_EQ(mailAuthSet("alice", "a.test", "old-clear", MAIL_AUTH_USER_DISABLED), 0);
    ASSERT_EQ(mailAuthSet("bob", "a.test", "bob-pw", 0), 0);
    // The replacement rewrites alice's password columns and flags entirely: the clear text becomes
    // null and the user flag drops to 0. a.test already exists, so it keeps status 0 despite the
    // domain-disabled flag.
    EXPECT_EQ(
        mailAuthSet("alice", "a.test", "$6$x$new", MAIL_AUTH_ENCRYPTED | MAIL_AUTH_DOMAIN_DISABLED),
        0);
    EXPECT_THAT(accounts(path),
                ElementsAre("alice@a.test|<null>|$6$x$new|0|0", "bob@a.test|bob-pw|<null>|0|0"));
    EXPECT_THAT(domains(path), ElementsAre("a.test|0"));
}

TEST_F(AuthDb, NamesThatLookLikeSqlAreStoredAndFoundLiterally) {
    // Quotes, backslashes, SQL comments, format specifiers, a bare placeholder and UTF-8 would
    // break or change any query that pasted them in rather than binding them.
    const std::string domain = "ev'il\\\"; DROP TABLE domains; --.test";
    const std::vector<std::string> names = {
        "o'brien", "a\\b", "x'; DELETE FROM users; --", "' OR '1'='1", "%s%n", "?", "caf\xc3\xa9",
    };
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(mailAuthSet(names[i].c_str(), domain.c_str(), ("pw" + std::to_string(i)).c_str(),
                              MAIL_AUTH_ENCRYPTED),
                  0)
            << names[i];
    ASSERT_EQ(accounts(path).size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string seen;
        // Captureless, so it converts to the plain function pointer the check takes; it stores the
        // hash column, where every password went because of MAIL_AUTH_ENCRYPTED.
        const auto remember = [](const char*, const char* enc, int, int, void* arg) {
            *static_cast<std::string*>(arg) = enc;
            return 0;
        };
        EXPECT_EQ(mailAuthCheckShort(names[i].c_str(), domain.c_str(), remember, &seen), 0);
        EXPECT_EQ(seen, "pw" + std::to_string(i)) << names[i];
    }

    EXPECT_EQ(mailAuthRemove("' OR '1'='1", domain.c_str()), 0);
    EXPECT_EQ(mailAuthRename("a\\b", "a'b", domain.c_str()), 0);
    // '%' would match every name in a LIKE pattern; matched literally it names no account and
    // removes nothing.
    EXPECT_EQ(mailAuthRemove("%", domain.c_str()), 0);
    const auto rows = accounts(path);
    // Only the "' OR '1'='1" account is gone: seven names, six rows.
    EXPECT_EQ(rows.size(), names.size() - 1);
    for (const std::string& row : rows)
        EXPECT_EQ(row.find("' OR '1'='1@"), std::string::npos) << row;
    // The test's own LIKE finds the renamed account, whose backslash became a quote.
    EXPECT_THAT(queryRows(path, "SELECT name FROM users WHERE name LIKE 'a%b'"),
                ElementsAre("a'b"));
    EXPECT_THAT(domains(path), ElementsAre(domain + "|0"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(AuthDb, RemoveDeletesOnlyTheNamedAccountAndMissingOnesAreSuccess) {
    ASSERT_EQ(mailAuthSet("alice", "a.test", "1", 0), 0);
    ASSERT_EQ(mailAuthSet("alice", "b.test", "2", 0), 0);
    ASSERT_EQ(mailAuthSet("bob", "a.test", "3", 0), 0);
    EXPECT_EQ(mailAuthRemove("alice", "a.test"), 0);
    // An unknown user, or a user in an unknown domain, is success and logs nothing.
    EXPECT_EQ(mailAuthRemove("ghost", "a.test"), 0);
    EXPECT_EQ(mailAuthRemove("alice", "nowhere.test"), 0);
    EXPECT_THAT(accounts(path),
                ElementsAre("bob@a.test|3|<null>|0|0", "alice@b.test|2|<null>|0|0"));
    EXPECT_THAT(domains(path), ElementsAre("a.test|0", "b.test|0"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(AuthDb, RenameKeepsTheAccountAndRefusesToOverwriteAnother) {
    ASSERT_EQ(mailAuthSet("alice", "a.test", "$6$a", MAIL_AUTH_ENCRYPTED), 0);
    ASSERT_EQ(mailAuthSet("bob", "a.test", "$6$b", MAIL_AUTH_ENCRYPTED), 0);
    EXPECT_EQ(mailAuthRename("alice", "alicia", "a.test"), 0);
    // A missing user in a known domain is success; an unknown domain, below, is an error.
    EXPECT_EQ(mailAuthRename("ghost", "spirit", "a.test"), 0);
    EXPECT_THAT(log.take(), IsEmpty());

    EXPECT_EQ(mailAuthRename("alicia", "x", "nowhere.test"), -1);
    EXPECT_THAT(log.take(),
                ElementsAre("3: No such domain 'nowhere.test' in the mail authentication DB"));
    // Renaming onto an existing name hits the UNIQUE constraint over name and domain id; the
    // SQLite text is logged and both accounts stay.
    EXPECT_EQ(mailAuthRename("alicia", "bob", "a.test"), -1);
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to execute the mail authorization renaming "
                                        "query: UNIQUE constraint failed: users.name, "
                                        "users.dom_id"));
    EXPECT_THAT(accounts(path),
                ElementsAre("alicia@a.test|<null>|$6$a|0|0", "bob@a.test|<null>|$6$b|0|0"));
}

TEST_F(AuthDb, DomainOperations) {
    ASSERT_EQ(mailAuthSet("alice", "a.test", "1", 0), 0);
    ASSERT_EQ(mailAuthSet("bob", "a.test", "2", 0), 0);
    ASSERT_EQ(mailAuthSet("carol", "c.test", "3", 0), 0);

    // Domain status is the second column of domains(): 1 disabled, 0 enabled.
    EXPECT_EQ(mailAuthDisableDomain("a.test"), 0);
    EXPECT_THAT(domains(path), ElementsAre("a.test|1", "c.test|0"));
    EXPECT_EQ(mailAuthEnableDomain("a.test"), 0);
    EXPECT_EQ(mailAuthDisableDomain("c.test"), 0);
    EXPECT_THAT(domains(path), ElementsAre("a.test|0", "c.test|1"));

    // a.test becomes b.test with its accounts; moving it onto c.test then fails on the UNIQUE name
    // constraint.
    EXPECT_EQ(mailAuthRenameDomain("a.test", "b.test"), 0);
    EXPECT_EQ(mailAuthRenameDomain("b.test", "c.test"), -1);
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to execute the mail domain authorization name "
                                        "change query: UNIQUE constraint failed: domains.name"));

    // Removing a domain removes its accounts too, leaving only carol.
    EXPECT_EQ(mailAuthRemoveDomain("b.test"), 0);
    EXPECT_THAT(accounts(path), ElementsAre("carol@c.test|3|<null>|0|1"));
    EXPECT_THAT(domains(path), ElementsAre("c.test|1"));

    // A domain that is not in the file: success, and nothing is created.
    EXPECT_EQ(mailAuthRemoveDomain("nowhere.test"), 0);
    EXPECT_EQ(mailAuthEnableDomain("nowhere.test"), 0);
    EXPECT_EQ(mailAuthDisableDomain("nowhere.test"), 0);
    EXPECT_EQ(mailAuthRenameDomain("nowhere.test", "elsewhere.test"), 0);
    EXPECT_THAT(domains(path), ElementsAre("c.test|1"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(AuthDb, SchemaRefusesAccountsOfUnknownDomains) {
    ASSERT_EQ(mailAuthSet("alice", "a.test", "1", 0), 0);
    try {
        // Raw SQL goes past the library to test the schema itself: an account pointing at a
        // missing domain id is rejected on insert and on update.
        execSql(path, "INSERT INTO users (dom_id, name) VALUES (999, 'x')");
        ADD_FAILURE() << "orphan insert accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("insert on table \"users\" violates foreign key "
                                                 "constraint \"fk_domains_id\""));
    }
    try {
        execSql(path, "UPDATE users SET dom_id = 999");
        ADD_FAILURE() << "orphan update accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("update on table \"users\" violates foreign key "
                                                 "constraint \"fk_domains_id\""));
    }
    // Neither refused statement changed the existing account.
    EXPECT_THAT(accounts(path), ElementsAre("alice@a.test|1|<null>|0|0"));
}

TEST_F(AuthDb, CloneCopiesPasswordAndStatesOfTheSource) {
    ASSERT_EQ(mailAuthSet("enc", "src.test", "$6$e", MAIL_AUTH_ENCRYPTED), 0);
    ASSERT_EQ(mailAuthSet("clear", "src.test", "c", MAIL_AUTH_USER_DISABLED), 0);
    ASSERT_EQ(mailAuthSet("none", "src.test", nullptr, 0), 0);
    ASSERT_EQ(mailAuthSet("off", "off.test", "$6$o", MAIL_AUTH_ENCRYPTED), 0);
    ASSERT_EQ(mailAuthDisableDomain("off.test"), 0);
    ASSERT_EQ(mailAuthSet("old", "dst.test", "stale", 0), 0);

    EXPECT_EQ(mailAuthClone("enc", "src.test", "old", "dst.test"), 0);
    EXPECT_EQ(mailAuthClone("clear", "src.test", "clear", "dst.test"), 0);
    EXPECT_EQ(mailAuthClone("none", "src.test", "none", "dst.test"), 0);
    // The destination domain is created disabled like its source, but an existing one keeps
    // its own state.
    EXPECT_EQ(mailAuthClone("off", "off.test", "off", "new.test"), 0);
    EXPECT_EQ(mailAuthClone("off", "off.test", "off", "dst.test"), 0);
    // Nothing to copy.
    EXPECT_EQ(mailAuthClone("ghost", "src.test", "ghost", "dst.test"), 0);
    // An unknown source user or domain is success and creates neither account nor destination
    // domain; other.test appears nowhere below.
    EXPECT_EQ(mailAuthClone("enc", "nowhere.test", "enc", "other.test"), 0);

    EXPECT_THAT(accounts(path),
                ElementsAre("clear@dst.test|c|<null>|1|0", "none@dst.test|<null>|<null>|0|0",
                            "off@dst.test|<null>|$6$o|0|0", "old@dst.test|<null>|$6$e|0|0",
                            "off@new.test|<null>|$6$o|0|1", "off@off.test|<null>|$6$o|0|1",
                            "clear@src.test|c|<null>|1|0", "enc@src.test|<null>|$6$e|0|0",
                            "none@src.test|<null>|<null>|0|0"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(AuthDb, PreparePasswordHashesOnlyClearText) {
    std::string first;
    std::string second;
    int flags = -1;
    // Clear text becomes a $6$ crypt hash with a 16-character salt and an 86-character hash, and
    // the encrypted bit is added to the caller's flags.
    ASSERT_EQ(mailAuthPreparePassword("s3cret", MAIL_AUTH_DOMAIN_DISABLED, first, flags), 0);
    EXPECT_EQ(flags, MAIL_AUTH_ENCRYPTED | MAIL_AUTH_DOMAIN_DISABLED);
    EXPECT_THAT(first, MatchesRegex("\\$6\\$[./0-9A-Za-z]{16}\\$[./0-9A-Za-z]{86}"));
    EXPECT_EQ(cryptWith("s3cret", first), first);
    EXPECT_NE(cryptWith("s3cres", first), first);
    ASSERT_EQ(mailAuthPreparePassword("s3cret", 0, second, flags), 0);
    // The first 20 characters are "$6$", the 16-character salt and the next "$", so equal prefixes
    // would mean a repeated salt.
    EXPECT_NE(first.substr(0, 20), second.substr(0, 20)) << "the salt must not repeat";

    // Already-encrypted, empty and null inputs pass through with flags unchanged; null is stored
    // as the empty string, and the "junk" start shows the output is overwritten in each case.
    const struct {
        const char* password;
        int flags;
        const char* stored;
    } unchanged[] = {
        {"$1$abc$def", MAIL_AUTH_ENCRYPTED, "$1$abc$def"},
        {"plain-looking", MAIL_AUTH_ENCRYPTED | MAIL_AUTH_USER_DISABLED, "plain-looking"},
        {"", MAIL_AUTH_DOMAIN_DISABLED, ""},
        {nullptr, 0, ""},
    };
    for (const auto& c : unchanged) {
        std::string stored = "junk";
        ASSERT_EQ(mailAuthPreparePassword(c.password, c.flags, stored, flags), 0);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(flags, c.flags);
    }
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(AuthDb, PostboxPasswordIsStoredHashedOrRemovesTheAccount) {
    // Clear text is hashed into the hash column, so userPassword stays null; a given hash flagged
    // encrypted is stored as it is.
    EXPECT_EQ(set_postbox_passwd("alice", "a.test", "clear pw", MAIL_AUTH_DOMAIN_DISABLED), 0);
    EXPECT_EQ(set_postbox_passwd("bob", "a.test", "$6$given", MAIL_AUTH_ENCRYPTED), 0);
    EXPECT_EQ(set_postbox_passwd("carol", "a.test", "x", MAIL_AUTH_USER_DISABLED), 0);
    EXPECT_THAT(queryRows(path, "SELECT name, userPassword, status FROM users ORDER BY name"),
                ElementsAre("alice|<null>|0", "bob|<null>|0", "carol|<null>|1"));
    const auto stored = queryRows(path, "SELECT cmusaslsecretPLAIN FROM users ORDER BY name");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_THAT(stored[0], MatchesRegex("\\$6\\$.{16}\\$.{86}"));
    EXPECT_EQ(cryptWith("clear pw", stored[0]), stored[0]);
    EXPECT_EQ(stored[1], "$6$given");
    EXPECT_EQ(cryptWith("x", stored[2]), stored[2]);
    // The first call created a.test with the domain-disabled flag.
    EXPECT_THAT(domains(path), ElementsAre("a.test|1"));

    // An empty or null password removes the account; a missing account or domain is still success,
    // and a.test keeps its status.
    EXPECT_EQ(set_postbox_passwd("alice", "a.test", "", 0), 0);
    EXPECT_EQ(set_postbox_passwd("bob", "a.test", nullptr, MAIL_AUTH_ENCRYPTED), 0);
    EXPECT_EQ(set_postbox_passwd("ghost", "nowhere.test", nullptr, 0), 0);
    EXPECT_THAT(queryRows(path, "SELECT name FROM users"), ElementsAre("carol"));
    EXPECT_THAT(domains(path), ElementsAre("a.test|1"));
    EXPECT_THAT(log.take(), IsEmpty());
}

// Every operation on a file that is no database, on a missing file, and below a missing
// directory: the Part's messages, -1, and the file as it was.
TEST_F(AuthDb, BrokenFilesFailWithTheirMessagesAndStayAsTheyWere) {
    const std::string selectDomain = "SELECT id FROM domains WHERE name=?";
    const struct {
        const char* what;
        std::function<int()> run;
        std::string statement; // the first statement prepared; empty for the clone
        bool namesTheDomain;   // "No such domain" follows a failed lookup
    } ops[] = {
        {"set", [] { return mailAuthSet("alice", "a.test", "pw", 0); }, selectDomain, true},
        {"postbox", [] { return set_postbox_passwd("alice", "a.test", "pw", 0); }, selectDomain,
         true},
        {"remove", [] { return mailAuthRemove("alice", "a.test"); }, selectDomain, false},
        {"rename", [] { return mailAuthRename("alice", "bob", "a.test"); }, selectDomain, false},
        {"remove domain", [] { return mailAuthRemoveDomain("a.test"); },
         "DELETE FROM domains WHERE name=?", false},
        {"disable", [] { return mailAuthDisableDomain("a.test"); },
         "UPDATE domains SET status=? WHERE name=?", false},
        {"rename domain", [] { return mailAuthRenameDomain("a.test", "b.test"); },
         "UPDATE domains SET name=? WHERE name=?", false},
        {"clone", [] { return mailAuthClone("alice", "a.test", "alice", "b.test"); }, "", false},
    };
    // Not SQLite data; it is compared byte for byte afterwards to show no operation rewrote it.
    const std::string garbage(4096, 'G');
    const std::string noDir = dir / "no-such-dir/passwd.db";
    const std::string openFailure = "unable to open database file";
    const std::string listFailure = "3: Unable to get users list from MTA password database";

    // Each operation meets three broken states in turn. The clone opens read-only first and
    // reports its failed lookup or open followed by the users-list line. Every other operation
    // fails preparing its first statement, and only set and postbox add a "No such domain" line.
    for (const auto& op : ops) {
        SCOPED_TRACE(op.what);
        // Not a database.
        writeFile(path, garbage);
        mailAuthDBSetPath(path.c_str());
        EXPECT_EQ(op.run(), -1);
        std::vector<std::string> expected;
        if (op.statement.empty()) {
            expected = {"3: Unable to get domain id: file is not a database", listFailure};
        } else {
            expected = {"3: Unable to prepare SQL statement for query '" + op.statement +
                        "': file is not a database"};
            if (op.namesTheDomain)
                expected.push_back("3: No such domain 'a.test' in the mail authentication DB");
        }
        EXPECT_EQ(log.take(), expected);
        EXPECT_EQ(readFile(path), garbage);

        // No file: a writer's open makes an empty one that holds no table.
        unlink(path.c_str());
        EXPECT_EQ(op.run(), -1);
        if (op.statement.empty()) {
            expected = {"3: Unable to open database(readonly) " + path + ": " + openFailure,
                        listFailure};
        } else {
            expected = {"3: Unable to prepare SQL statement for query '" + op.statement +
                        "': no such table: domains"};
            if (op.namesTheDomain)
                expected.push_back("3: No such domain 'a.test' in the mail authentication DB");
        }
        EXPECT_EQ(log.take(), expected);
        // The writer's open may leave an empty file behind, but never writes into it.
        EXPECT_TRUE(!exists(path) || lstatOf(path).st_size == 0);

        // No directory.
        mailAuthDBSetPath(noDir.c_str());
        EXPECT_EQ(op.run(), -1);
        if (op.statement.empty())
            expected = {"3: Unable to open database(readonly) " + noDir + ": " + openFailure,
                        listFailure};
        else
            expected = {"3: Unable to open database " + noDir + ": " + openFailure};
        EXPECT_EQ(log.take(), expected);
        // No operation creates the missing directory.
        EXPECT_FALSE(exists(noDir));
    }
}

// The Postfix user owns the spool directory: a link put in place of the file must not lead
// root to write to, or read from, another file.
TEST_F(AuthDb, ALinkInPlaceOfTheFileIsNeverFollowed) {
    const std::string victim = dir / "victim";
    writeFile(victim, "");
    ASSERT_EQ(mailAuthSet("alice", "a.test", "pw", 0), 0);
    const std::string link = dir / "link.db";
    // link.db points at an empty victim; the writer's open must fail instead of following it and
    // turning the victim into a database.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    mailAuthDBSetPath(link.c_str());
    EXPECT_EQ(mailAuthSet("bob", "b.test", "pw", 0), -1);
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to open database " + link +
                                        ": unable to open database file"));
    EXPECT_EQ(readFile(victim), "");

    ASSERT_EQ(unlink(victim.c_str()), 0);
    // Now the link leads to the real database, so following it would succeed; the clone's
    // read-only open must still refuse, and the real file keeps its single account.
    ASSERT_EQ(symlink(path.c_str(), victim.c_str()), 0); // a link to a real database
    mailAuthDBSetPath(victim.c_str());
    EXPECT_EQ(mailAuthClone("alice", "a.test", "alice", "copy.test"), -1);
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to open database(readonly) " + victim +
                                            ": unable to open database file",
                                        "3: Unable to get users list from MTA password database"));
    EXPECT_THAT(accounts(path), ElementsAre("alice@a.test|pw|<null>|0|0"));
}

// A writer that holds the file longer than the busy timeout only delays the operations: an
// exclusive lock makes them wait while preparing, a reserved one while stepping.
TEST_F(AuthDb, OperationsWaitOutALockHeldLongerThanTheBusyTimeout) {
    // The read side is checked too: looking up src must complete once the lock goes.
    const auto checkSrc = [] {
        const auto fromCallback = [](const char*, const char*, int, int, void*) { return 0; };
        return mailAuthCheckShort("src", "a.test", fromCallback, nullptr);
    };
    const std::vector<std::function<int()>> writes = {
        [] { return mailAuthSet("new", "fresh.test", "5", 0); },
        [] { return set_postbox_passwd("hashed", "a.test", "6", 0); },
        [] { return mailAuthRemove("gone", "a.test"); },
        [] { return mailAuthRename("old", "renamed", "a.test"); },
        [] { return mailAuthRemoveDomain("doomed.test"); },
        [] { return mailAuthDisableDomain("a.test"); },
        [] { return mailAuthRenameDomain("renamed.test", "moved.test"); },
        [] { return mailAuthClone("src", "a.test", "copy", "a.test"); },
    };
    for (const char* begin : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
        SCOPED_TRACE(begin);
        // substr(6) drops "BEGIN ", giving each lock mode its own file, EXCLUSIVE.db or
        // IMMEDIATE.db.
        const std::string file = dir / (std::string(begin).substr(6) + ".db");
        createAuthDb(file);
        mailAuthDBSetPath(file.c_str());
        ASSERT_EQ(mailAuthSet("gone", "a.test", "1", 0), 0);
        ASSERT_EQ(mailAuthSet("old", "a.test", "2", 0), 0);
        ASSERT_EQ(mailAuthSet("src", "a.test", "$6$s", MAIL_AUTH_ENCRYPTED), 0);
        ASSERT_EQ(mailAuthSet("x", "doomed.test", "3", 0), 0);
        ASSERT_EQ(mailAuthSet("y", "renamed.test", "4", 0), 0);

        WriteLockHolder holder(file, begin);
        ASSERT_TRUE(holder.locked());
        std::vector<pid_t> writers;
        // Each child turns a nonzero result into exit status 1, so waitFor() returning 0 means
        // that operation succeeded.
        for (const auto& op : writes)
            writers.push_back(spawn([&] { return op() == 0 ? 0 : 1; }));
        const pid_t reader = spawn([&] { return checkSrc() == 0 ? 0 : 1; });
        // Four busy timeouts: an operation that gave up after one would have ended by now.
        usleep(200 * 1000);
        for (pid_t writer : writers)
            EXPECT_TRUE(stillRunning(writer)) << "a write ended while the file was locked";
        ASSERT_TRUE(holder.release());
        for (pid_t writer : writers)
            EXPECT_EQ(waitFor(writer), 0);
        EXPECT_EQ(waitFor(reader), 0);

        // Five accounts, plus new, hashed and copy, minus gone and doomed.test's x, leave six. old
        // became renamed, y moved with its domain, and a.test ended disabled, so its rows end in
        // 1.
        const auto rows = accounts(file);
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[0], "copy@a.test|<null>|$6$s|0|1");
        EXPECT_THAT(rows[1], MatchesRegex("hashed@a\\.test\\|<null>\\|\\$6\\$.*\\|0\\|1"));
        EXPECT_EQ(rows[2], "renamed@a.test|2|<null>|0|1");
        EXPECT_EQ(rows[3], "src@a.test|<null>|$6$s|0|1");
        EXPECT_EQ(rows[4], "new@fresh.test|5|<null>|0|0");
        EXPECT_EQ(rows[5], "y@moved.test|4|<null>|0|0");
    }
}

// Several processes change accounts in one file, some creating the same new domains at the
// same moment, while another process holds a write transaction: every change lands.
TEST_F(AuthDb, ConcurrentWritersAllLand) {
    constexpr int writers = 6;
    constexpr int perWriter = 12;
    std::string hash;
    int flags = 0;
    // One hash for every row to be compared against; flags come back with the encrypted bit set,
    // so the children store the hash unchanged.
    ASSERT_EQ(mailAuthPreparePassword("shared secret", 0, hash, flags), 0);

    // The children start while this write transaction is held, so they all queue on the lock and
    // contend when it is released.
    WriteLockHolder holder(path, "BEGIN IMMEDIATE");
    ASSERT_TRUE(holder.locked());
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        children.push_back(spawn([&, w] {
            int failures = 0;
            for (int i = 0; i < perWriter; ++i) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                // i % 3 spreads each writer's 12 accounts over three shared domains, four in each,
                // so several processes create the same domain at once.
                const std::string domain = "shared" + std::to_string(i % 3) + ".test";
                failures += mailAuthSet(name.c_str(), domain.c_str(), hash.c_str(), flags) != 0;
            }
            const std::string base = "w" + std::to_string(w);
            // w-0, w-1 and w-2 sit in shared0, shared1 and shared2 because 0, 1 and 2 mod 3 are
            // themselves; each child renames the first, removes the second and clones the third.
            failures += mailAuthRename((base + "-0").c_str(), (base + "-renamed").c_str(),
                                       "shared0.test") != 0;
            failures += mailAuthRemove((base + "-1").c_str(), "shared1.test") != 0;
            failures += mailAuthClone((base + "-2").c_str(), "shared2.test", (base + "-2").c_str(),
                                      "alias.test") != 0;
            // The exit status counts failed operations, so 0 means all 15 succeeded.
            return failures;
        }));
    }
    usleep(100 * 1000);
    ASSERT_TRUE(holder.release());
    for (pid_t child : children)
        EXPECT_EQ(waitFor(child), 0);

    EXPECT_THAT(domains(path),
                ElementsAre("alias.test|0", "shared0.test|0", "shared1.test|0", "shared2.test|0"));
    std::vector<std::string> expected;
    // Per writer: the clone in alias.test plus 11 of 12 accounts, w-1 dropped and w-0 renamed, 12
    // rows each and 72 in all.
    for (int w = 0; w < writers; ++w) {
        const std::string base = "w" + std::to_string(w);
        expected.push_back(base + "-2@alias.test");
        for (int i = 0; i < perWriter; ++i) {
            if (i == 1)
                continue;
            const std::string name = i == 0 ? base + "-renamed" : base + "-" + std::to_string(i);
            expected.push_back(name + "@shared" + std::to_string(i % 3) + ".test");
        }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> actual;
    for (const std::string& row :
         queryRows(path, "SELECT u.name || '@' || d.name || '|' || u.cmusaslsecretPLAIN FROM "
                         "users u JOIN domains d ON u.dom_id = d.id")) {
        // Neither an address nor the hash contains '|', so the first bar splits the row; every
        // stored hash must equal the shared one.
        const auto bar = row.find('|');
        EXPECT_EQ(row.substr(bar + 1), hash) << row;
        actual.push_back(row.substr(0, bar));
    }
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
}

// Records what describeAccount was given and how often, so a test can show the callback was never
// reached.
struct Seen {
    int calls = 0;
    std::string text;
};

// Joins its four values with nulls shown as <null>, and returns 7 so the tests can see the check
// hands the callback's result back.
int describeAccount(const char* password, const char* enc, int userOff, int domainOff, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    ++seen->calls;
    seen->text = std::string(password ? password : "<null>") + "|" + (enc ? enc : "<null>") + "|" +
                 std::to_string(userOff) + "|" + std::to_string(domainOff);
    return 7;
}

TEST_F(AuthDb, CheckHandsTheStoredAccountToTheCallback) {
    ASSERT_EQ(mailAuthSet("alice", "a.test", "clear", MAIL_AUTH_USER_DISABLED), 0);
    ASSERT_EQ(mailAuthSet("bob", "b.test", "$6$b", MAIL_AUTH_ENCRYPTED | MAIL_AUTH_DOMAIN_DISABLED),
              0);
    ASSERT_EQ(mailAuthSet("nopw", "a.test", nullptr, 0), 0);

    Seen seen;
    // The check returns the callback's result; the arguments are clear password, hash,
    // user-disabled and domain-disabled.
    EXPECT_EQ(mailAuthCheck("alice@a.test", describeAccount, &seen), 7);
    EXPECT_EQ(seen.text, "clear|<null>|1|0");
    EXPECT_EQ(mailAuthCheckShort("bob", "b.test", describeAccount, &seen), 7);
    EXPECT_EQ(seen.text, "<null>|$6$b|0|1");
    EXPECT_THAT(log.take(), IsEmpty());

    seen = Seen();
    // An empty string, a missing '@', or an empty user or domain part is rejected before any
    // lookup.
    for (const char* bad : {"", "alice", "@a.test", "alice@"}) {
        EXPECT_EQ(mailAuthCheck(bad, describeAccount, &seen), -1);
        EXPECT_THAT(log.take(), ElementsAre("3: Invalid mail address '" + std::string(bad) + "'"));
    }
    EXPECT_EQ(mailAuthCheck("ghost@a.test", describeAccount, &seen), -1);
    EXPECT_THAT(log.take(), ElementsAre("3: No such user 'ghost@a.test' in mail authorization "
                                        "database"));
    // A user that exists only in another domain is not found.
    EXPECT_EQ(mailAuthCheck("alice@b.test", describeAccount, &seen), -1);
    EXPECT_THAT(log.take(), ElementsAre("3: No such user 'alice@b.test' in mail authorization "
                                        "database"));
    // An account with neither password column is refused with a log line; calls stays 0 across all
    // these failures.
    EXPECT_EQ(mailAuthCheck("nopw@a.test", describeAccount, &seen), -1);
    EXPECT_THAT(log.take(), ElementsAre("6: NULL password fields (noth plain and encrypted) for "
                                        "user nopw@a.test, skipped"));
    EXPECT_EQ(seen.calls, 0);
}

// Rows gathered by collectAccount; a nonzero stopAfter is the row count at which the walk is told
// to stop.
struct Walk {
    std::vector<std::string> rows;
    int stopAfter = 0;
};

int collectAccount(const char* address, const char* password, const char* enc, int userOff,
                   int domainOff, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    walk->rows.push_back(std::string(address) + "|" + (password ? password : "<null>") + "|" +
                         (enc ? enc : "<null>") + "|" + std::to_string(userOff) + "|" +
                         std::to_string(domainOff));
    // Returns 5 when the stopAfter-th row is recorded and 0 otherwise; with stopAfter 0 the walk
    // is never stopped.
    return walk->stopAfter != 0 && static_cast<int>(walk->rows.size()) == walk->stopAfter ? 5 : 0;
}

TEST_F(AuthDb, IterateAllWalksTheAccountsInOrder) {
    ASSERT_EQ(mailAuthSet("zed", "b.test", "z", 0), 0);
    ASSERT_EQ(mailAuthSet("amy", "b.test", "$6$a", MAIL_AUTH_ENCRYPTED), 0);
    ASSERT_EQ(mailAuthSet("zed", "a.test", "z2", MAIL_AUTH_USER_DISABLED), 0);
    ASSERT_EQ(mailAuthSet("nopw", "a.test", nullptr, 0), 0);
    ASSERT_EQ(mailAuthDisableDomain("b.test"), 0);

    Walk all;
    // Here the rows come by domain, then by name. The account without a password is skipped with a
    // log line instead of ending the walk.
    EXPECT_EQ(mailAuthIterateAll(collectAccount, &all, nullptr), 0);
    EXPECT_THAT(all.rows, ElementsAre("zed@a.test|z2|<null>|1|0", "amy@b.test|<null>|$6$a|0|1",
                                      "zed@b.test|z|<null>|0|1"));
    EXPECT_THAT(log.take(), ElementsAre("3: empty password properties (both plain and encrypted) "
                                        "for user nopw@a.test, skipped"));

    Walk named;
    // A user name limits the walk to that name in every domain; the rows are sorted because only
    // their set is checked.
    EXPECT_EQ(mailAuthIterateAll(collectAccount, &named, "zed"), 0);
    std::sort(named.rows.begin(), named.rows.end());
    EXPECT_THAT(named.rows, ElementsAre("zed@a.test|z2|<null>|1|0", "zed@b.test|z|<null>|0|1"));

    Walk stopped;
    stopped.stopAfter = 2;
    // A nonzero callback result ends the walk and becomes its result: two rows, result 5.
    EXPECT_EQ(mailAuthIterateAll(collectAccount, &stopped, nullptr), 5);
    EXPECT_EQ(stopped.rows.size(), 2u);
}

// Rows of sqlite_master ordered by name, so two schemas compare equal however they were created.
std::vector<std::string> schemaOf(const std::string& path) {
    return queryRows(path, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

TEST(AuthDbMaintenance, InitRecreatesTheFileWithTheSchema) {
    AuthDbLocationGuard location;
    TempDir dir;
    LogCapture log;
    const std::string reference = dir / "reference.db";
    createAuthDb(reference);
    // Two directory levels that don't exist yet; init must create them.
    const std::string path = dir / "new/deeper/passwd.db";
    mailAuthDBSetPath(path.c_str());

    EXPECT_EQ(mailAuthDBInit(), 0);
    EXPECT_EQ(schemaOf(path), schemaOf(reference));
    ASSERT_EQ(mailAuthSet("alice", "a.test", "pw", 0), 0);
    // A second init on a file with data starts it over empty.
    EXPECT_EQ(mailAuthDBInit(), 0);
    EXPECT_THAT(accounts(path), IsEmpty());
    EXPECT_THAT(domains(path), IsEmpty());
    EXPECT_THAT(log.take(), IsEmpty());

    // A regular file stands where a directory is needed, so creating plain/sub fails with ENOTDIR
    // and init returns -1.
    writeFile(dir / "plain", "not a directory");
    const std::string blocked = dir / "plain/sub/passwd.db";
    mailAuthDBSetPath(blocked.c_str());
    EXPECT_EQ(mailAuthDBInit(), -1);
    EXPECT_THAT(log.take(), ElementsAre("2: recursive mkdir(" + dir / "plain/sub" +
                                        ") failed: " + std::strerror(ENOTDIR)));
}

TEST(AuthDbMaintenance, SetAccessWorksOnDescriptorsAndNeverFollowsALink) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    AuthDbLocationGuard location;
    TempDir dir;
    LogCapture log;
    const Nobody who = nobody();
    const std::string db = dir / "auth/passwd.db";
    // The directory exists before the call; only its owner and mode change, 0710 for it and 0640
    // for the file.
    mkdir((dir / "auth").c_str(), 0755);
    createAuthDb(db);
    mailAuthDBSetPath(db.c_str());

    EXPECT_EQ(mailAuthDBSetAccess(who.uid, who.gid, 0710, 0640), 0);
    for (const auto& [file, mode] : {std::pair{dir / "auth", 0710u}, std::pair{db, 0640u}}) {
        const struct stat st = lstatOf(file);
        EXPECT_EQ(st.st_uid, who.uid) << file;
        EXPECT_EQ(st.st_gid, who.gid) << file;
        EXPECT_EQ(st.st_mode & 07777, mode) << file;
    }
    EXPECT_THAT(log.take(), IsEmpty());

    // The directory's owner could have put a link in place of the file.
    const std::string victim = dir / "victim";
    writeFile(victim, "precious");
    chmod(victim.c_str(), 0644);
    // The file becomes a link to a root-owned 0644 file. chown must fail with ELOOP rather than
    // follow it, and the victim keeps owner root and mode 0644.
    unlink(db.c_str());
    ASSERT_EQ(symlink(victim.c_str(), db.c_str()), 0);
    EXPECT_EQ(mailAuthDBSetAccess(who.uid, who.gid, 0710, 0666), -1);
    EXPECT_THAT(log.take(),
                ElementsAre("2: chown(\"" + db + "\", " + std::to_string(who.uid) + ", " +
                            std::to_string(who.gid) + ") failed: " + std::strerror(ELOOP)));
    const struct stat st = lstatOf(victim);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A relative path and a file directly under / are both refused before anything is touched.
    for (const char* bad : {"passwd.db", "/passwd.db"}) {
        mailAuthDBSetPath(bad);
        EXPECT_EQ(mailAuthDBSetAccess(0, 0, 0700, 0600), -1);
        EXPECT_THAT(log.take(),
                    ElementsAre("3: Invalid mail authentication DB path " + std::string(bad)));
    }
}

TEST(AuthDbMaintenance, InitStyleOtherThanTheSpoolKeepsThePathAndGivesItToRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    AuthDbLocationGuard location;
    TempDir dir;
    LogCapture log;
    const std::string db = dir / "style/passwd.db";
    mailAuthDBSetPath(db.c_str());
    // Style 5 is not the spool's, so the path set above is kept; the directory gets 0750, the file
    // 0600 and owner root.
    EXPECT_EQ(mailAuthDBInitStyle(5), 0);
    EXPECT_EQ(mailAuthDB, db);
    EXPECT_EQ(lstatOf(dir / "style").st_mode & 07777, 0750u);
    EXPECT_EQ(lstatOf(db).st_mode & 07777, 0600u);
    EXPECT_EQ(lstatOf(db).st_uid, 0u);
    // The prepared file accepts a write, so it holds the schema.
    EXPECT_EQ(mailAuthSet("alice", "a.test", "pw", 0), 0);
    EXPECT_THAT(log.take(), IsEmpty());
}

} // namespace
