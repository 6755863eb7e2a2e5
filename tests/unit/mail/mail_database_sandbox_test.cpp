// Panel mail queries and the alias-wide changes of the mail authentication database, inside the
// sandbox: the panel's MariaDB server holds the domains, aliases and mail names, and the changes
// land in the spool's passwd.db. Covers names that look like SQL, a server that is not there, a
// wrong panel password, and a broken authentication file.
#include "common/string.h"
#include "mail/mail_authenticate.h"
#include "mail/mail_database.h"
#include "mysql/dbconnect.h"
#include "mysql/panel_support.h"
#include "support/files.h"

#include "mail/mail_auth_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <crypt.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace mailvane_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

namespace {

// Path of the style-1 authentication database; SetUp selects style 1 before clearing it, so the
// functions under test and these checks use the same file.
const std::string spoolDb = MAIL_AUTH_DB_PATH_STYLE1;

// The strings of a list, which it frees; "<null list>" for a null one.
std::vector<std::string> take(char** list) {
    // A sentinel row rather than an empty vector, so a matcher that expects names fails clearly on
    // a null list, and a null list is never mistaken for an empty one.
    if (list == nullptr)
        return {"<null list>"};
    std::vector<std::string> out;
    for (char** item = list; *item != nullptr; ++item)
        out.emplace_back(*item);
    // The strings are copied before the list is freed. Sorting makes the matchers independent of
    // the order in which the query returns its rows.
    free_array(list);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> accountNames(const std::string& path) {
    std::vector<std::string> names;
    for (const std::string& row : accounts(path))
        names.push_back(row.substr(0, row.find('|')));
    std::sort(names.begin(), names.end());
    return names;
}

class PanelMail : public testing::Test {
protected:
    // Empties the four panel tables and the spool's domains and users, so each test sees only the
    // rows it adds itself.
    void SetUp() override {
        for (const char* table : {"domains", "domainaliases", "mail", "mail_aliases"})
            root.exec(std::string("DELETE FROM ") + table);
        mailAuthDBSelectStyle(1);
        execSql(spoolDb, "DELETE FROM domains; DELETE FROM users;");
    }

    long addDomain(const std::string& name) {
        // The name goes in through hexLiteral and is never spliced in as quoted text.
        // LAST_INSERT_ID is read on the same root connection, so it is the id of this insert.
        root.exec("INSERT INTO domains (name) VALUES (" + hexLiteral(name) + ")");
        return std::stol(root.scalar("SELECT LAST_INSERT_ID()"));
    }
    void addDomainAlias(const std::string& name, long domain) {
        root.exec("INSERT INTO domainaliases (name, dom_id) VALUES (" + hexLiteral(name) + ", " +
                  std::to_string(domain) + ")");
    }
    long addMail(const std::string& name, long domain) {
        root.exec("INSERT INTO mail (mail_name, dom_id) VALUES (" + hexLiteral(name) + ", " +
                  std::to_string(domain) + ")");
        return std::stol(root.scalar("SELECT LAST_INSERT_ID()"));
    }
    void addMailAlias(const std::string& alias, long mail) {
        root.exec("INSERT INTO mail_aliases (alias, mn_id) VALUES (" + hexLiteral(alias) + ", " +
                  std::to_string(mail) + ")");
    }

    // example.test with two domain aliases; john with two aliases, mary with none; and
    // lonely.test without any alias.
    void addExampleDomains() {
        // Three domain names under example.test, and three mail names that reach it from john.
        // Account counts in later tests follow from these: 3 names × 3 domains gives 9 records.
        const long example = addDomain("example.test");
        addDomainAlias("alias1.test", example);
        addDomainAlias("alias2.test", example);
        const long john = addMail("john", example);
        addMailAlias("jo", john);
        addMailAlias("johnny", john);
        addMail("mary", example);
        addMail("solo", addDomain("lonely.test"));
    }

    RootDb root;
    LogCapture log;
};

// Each query runs twice, once with a null connection and once with one from db_connect, and both
// runs must give the same rows.
TEST_F(PanelMail, ListQueriesGiveTheirRowsOrANullList) {
    addExampleDomains();
    // A domain alias row whose name is NULL. It shows that NULL values count as no rows.
    const long other = addDomain("other.test");
    root.exec("INSERT INTO domainaliases (name, dom_id) VALUES (NULL, " + std::to_string(other) +
              ")");
    const zavik::mysql::UniqueHandle given(db_connect());
    ASSERT_TRUE(given);

    for (MYSQL* conn : {static_cast<MYSQL*>(nullptr), given.get()}) {
        char** list = nullptr;
        EXPECT_EQ(get_domaliases_by_domain(conn, &list, "example.test"), 0);
        EXPECT_THAT(take(list), ElementsAre("alias1.test", "alias2.test"));
        list = nullptr;
        EXPECT_EQ(get_aliases_by_mailname(conn, &list, "john", "example.test"), 0);
        EXPECT_THAT(take(list), ElementsAre("jo", "johnny"));
        list = nullptr;
        EXPECT_EQ(get_mailnames_by_domain(conn, &list, "example.test"), 0);
        EXPECT_THAT(take(list), ElementsAre("john", "mary"));

        // No rows, and rows whose value is NULL: a null list.
        for (const auto& query : std::vector<std::function<int(char***)>>{
                 [&](char*** out) { return get_domaliases_by_domain(conn, out, "lonely.test"); },
                 [&](char*** out) { return get_domaliases_by_domain(conn, out, "other.test"); },
                 [&](char*** out) {
                     return get_aliases_by_mailname(conn, out, "mary", "example.test");
                 },
                 [&](char*** out) {
                     return get_aliases_by_mailname(conn, out, "john", "lonely.test");
                 },
                 [&](char*** out) { return get_mailnames_by_domain(conn, out, "nowhere.test"); },
             }) {
            // Starting from a non-null value proves that the query writes nullptr itself, rather
            // than leaving the caller's value in place.
            list = reinterpret_cast<char**>(&list); // anything but null
            EXPECT_EQ(query(&list), 0);
            EXPECT_EQ(list, nullptr);
        }

        char* domain = nullptr;
        EXPECT_EQ(get_domain_by_domainalias(conn, &domain, "alias2.test"), 0);
        ASSERT_NE(domain, nullptr);
        EXPECT_STREQ(domain, "example.test");
        std::free(domain);
        // With no matching alias, the call returns 0 and leaves the output pointer alone. Pointing
        // it at a stack array lets the test check this by address, with nothing to free.
        char untouched[] = "untouched";
        domain = untouched;
        EXPECT_EQ(get_domain_by_domainalias(conn, &domain, "example.test"), 0);
        EXPECT_EQ(domain, untouched);
    }
    // None of the lookups above, successful or empty, writes a log line.
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(PanelMail, NamesThatLookLikeSqlAreLookedUpLiterally) {
    // Quotes, backslashes, a comment marker and the LIKE wildcards % and _. Each becomes its own
    // domain with one domain alias, one mail name and one mail alias.
    const std::vector<std::string> hostile = {
        "o'hara.test", "back\\slash.test", "x' OR '1'='1", "y\\' OR 1=1 -- ", "%", "_"};
    for (const std::string& name : hostile) {
        const long id = addDomain(name);
        addDomainAlias("alias-of-" + name, id);
        addMailAlias("alias-of-mail-of-" + name, addMail("mail-of-" + name, id));
    }
    addExampleDomains();

    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        // Names come back in the lower case every store keeps them in.
        std::string lower = name;
        // Only the ASCII letters change. "x' OR '1'='1" is expected back as "x' or '1'='1", while
        // "o'hara.test" comes back unchanged.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        char** list = nullptr;
        EXPECT_EQ(get_domaliases_by_domain(nullptr, &list, name.c_str()), 0);
        EXPECT_THAT(take(list), ElementsAre("alias-of-" + lower));
        list = nullptr;
        EXPECT_EQ(get_mailnames_by_domain(nullptr, &list, name.c_str()), 0);
        EXPECT_THAT(take(list), ElementsAre("mail-of-" + lower));
        list = nullptr;
        EXPECT_EQ(
            get_aliases_by_mailname(nullptr, &list, ("mail-of-" + name).c_str(), name.c_str()), 0);
        EXPECT_THAT(take(list), ElementsAre("alias-of-mail-of-" + lower));
        char* domain = nullptr;
        EXPECT_EQ(get_domain_by_domainalias(nullptr, &domain, ("alias-of-" + name).c_str()), 0);
        EXPECT_STREQ(domain, lower.c_str());
        std::free(domain);
    }
    // Text that would widen an unescaped query finds nothing.
    for (const char* probe : {"' OR '1'='1", "nothing' OR d.name LIKE '%", "\\"}) {
        char** list = nullptr;
        EXPECT_EQ(get_domaliases_by_domain(nullptr, &list, probe), 0);
        EXPECT_EQ(list, nullptr) << probe;
        EXPECT_EQ(get_aliases_by_mailname(nullptr, &list, probe, probe), 0);
        EXPECT_EQ(list, nullptr) << probe;
    }

    // The alias-wide operations reach exactly the hostile names' own records.
    EXPECT_EQ(set_mass_postbox_passwd("mail-of-o'hara.test", "o'hara.test", "pw", 0), 1);
    EXPECT_THAT(accountNames(spoolDb),
                ElementsAre("alias-of-mail-of-o'hara.test@alias-of-o'hara.test",
                            "alias-of-mail-of-o'hara.test@o'hara.test",
                            "mail-of-o'hara.test@alias-of-o'hara.test",
                            "mail-of-o'hara.test@o'hara.test"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(PanelMail, PasswordsAreHashedOnceAndStoredUnderEveryAlias) {
    addExampleDomains();
    // A clear password with MAIL_AUTH_DOMAIN_DISABLED. Below, the three domains show status 1 and
    // the three names × three domains give nine records.
    EXPECT_EQ(set_mass_postbox_passwd("john", "example.test", "s3cret", MAIL_AUTH_DOMAIN_DISABLED),
              1);
    EXPECT_THAT(queryRows(spoolDb, "SELECT COUNT(*) FROM users WHERE userPassword IS NOT NULL"),
                ElementsAre("0"))
        << "no clear text";
    // DISTINCT over every user row yields one value only if all nine records hold the identical
    // hash string. So the password was hashed once, with one salt.
    const auto hashRows = queryRows(spoolDb, "SELECT DISTINCT cmusaslsecretPLAIN FROM users");
    ASSERT_EQ(hashRows.size(), 1u) << "one hash under every name";
    const std::string hash = hashRows[0];
    auto data = std::make_unique<crypt_data>();
    // crypt_r with the stored hash as its setting hashes again with the same salt. Getting back
    // the same string proves the hash is of "s3cret". crypt_data is large, so it lives on the
    // heap.
    EXPECT_STREQ(crypt_r("s3cret", hash.c_str(), data.get()), hash.c_str());
    EXPECT_THAT(accountNames(spoolDb),
                ElementsAre("jo@alias1.test", "jo@alias2.test", "jo@example.test",
                            "john@alias1.test", "john@alias2.test", "john@example.test",
                            "johnny@alias1.test", "johnny@alias2.test", "johnny@example.test"));
    EXPECT_THAT(domains(spoolDb), ElementsAre("alias1.test|1", "alias2.test|1", "example.test|1"));

    // An encrypted password is stored as it came; a mail name without aliases gives 0.
    EXPECT_EQ(set_mass_postbox_passwd("mary", "example.test", "$6$given", MAIL_AUTH_ENCRYPTED), 0);
    EXPECT_THAT(queryRows(spoolDb, "SELECT DISTINCT cmusaslsecretPLAIN || '|' || status FROM users "
                                   "WHERE name = 'mary'"),
                ElementsAre("$6$given|0"));
    // solo has no mail aliases, so the result is 0. Its clear-text column stays NULL because the
    // password was hashed.
    EXPECT_EQ(set_passwd_for_domains("solo", "lonely.test", "pw", 0), 0);
    EXPECT_EQ(queryRows(spoolDb, "SELECT userPassword FROM users WHERE name = 'solo'"),
              std::vector<std::string>{"<null>"});

    // No password removes the records under every name.
    EXPECT_EQ(set_mass_postbox_passwd("john", "example.test", "", 0), 1);
    EXPECT_EQ(set_passwd_for_domains("mary", "example.test", nullptr, 0), 1);
    EXPECT_THAT(accountNames(spoolDb), ElementsAre("solo@lonely.test"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(PanelMail, RemovalsAndDomainActionsReachEveryAlias) {
    addExampleDomains();
    // Precomputed hashes with MAIL_AUTH_ENCRYPTED, so the later status checks do not depend on
    // hashing.
    ASSERT_EQ(set_mass_postbox_passwd("john", "example.test", "$6$j", MAIL_AUTH_ENCRYPTED), 1);
    ASSERT_EQ(set_passwd_for_domains("mary", "example.test", "$6$m", MAIL_AUTH_ENCRYPTED), 1);
    ASSERT_EQ(set_passwd_for_domains("solo", "lonely.test", "$6$s", MAIL_AUTH_ENCRYPTED), 0);

    // The result is 1 for a domain with aliases and 0 for lonely.test, which has none. Either way,
    // the domain's own row is changed too.
    EXPECT_EQ(domain_auth_action("example.test", mailAuthDisableDomain, "disable auth records"), 1);
    EXPECT_EQ(domain_auth_action("lonely.test", mailAuthDisableDomain, "disable auth records"), 0);
    EXPECT_THAT(domains(spoolDb),
                ElementsAre("alias1.test|1", "alias2.test|1", "example.test|1", "lonely.test|1"));
    // Enabling changes example.test and both its aliases back to 0. lonely.test keeps the 1 set
    // above.
    EXPECT_EQ(domain_auth_action("example.test", mailAuthEnableDomain, "enable auth records"), 1);
    EXPECT_THAT(domains(spoolDb),
                ElementsAre("alias1.test|0", "alias2.test|0", "example.test|0", "lonely.test|1"));

    EXPECT_EQ(rm_mname_from_domains("mary", "example.test"), 1);
    EXPECT_EQ(rm_mname_from_domains("solo", "lonely.test"), 0);
    // After mary, solo and john with his aliases are removed, no record is left under any domain.
    EXPECT_EQ(rm_mails_from_domains("john", "example.test"), 1);
    EXPECT_THAT(accounts(spoolDb), IsEmpty());

    ASSERT_EQ(set_passwd_for_domains("solo", "lonely.test", "$6$s", MAIL_AUTH_ENCRYPTED), 0);
    // The result for a domain without aliases is again 0, and for one with aliases 1. Both remove
    // the domain rows.
    EXPECT_EQ(domain_auth_action("lonely.test", mailAuthRemoveDomain, "remove auth record"), 0);
    EXPECT_EQ(domain_auth_action("example.test", mailAuthRemoveDomain, "remove auth record"), 1);
    EXPECT_THAT(domains(spoolDb), IsEmpty());
    EXPECT_THAT(log.take(), IsEmpty());
}

// A global, since failOnFirstAlias is passed where mailAuthDisableDomain goes and receives only
// the domain name.
std::vector<std::string> actionCalls;
int failOnFirstAlias(const char* domain) {
    actionCalls.emplace_back(domain);
    // The first call is the domain itself (checked below), so the second call, the first alias, is
    // the one that fails.
    return actionCalls.size() == 2 ? -1 : 0;
}

TEST_F(PanelMail, DomainActionStopsAtTheFirstFailingAlias) {
    addExampleDomains();
    actionCalls.clear();
    // Which alias is visited first is not fixed, so the expected log line takes the name from the
    // recorded second call.
    EXPECT_EQ(domain_auth_action("example.test", failOnFirstAlias, "frobnicate"), -1);
    ASSERT_EQ(actionCalls.size(), 2u) << "later aliases are not processed";
    EXPECT_EQ(actionCalls[0], "example.test");
    EXPECT_THAT(log.take(),
                ElementsAre("3: Unable to frobnicate for domain alias " + actionCalls[1]));
    actionCalls.clear();
    // A domain without aliases gets just one call, for itself, and that call succeeds.
    EXPECT_EQ(domain_auth_action("lonely.test", failOnFirstAlias, "frobnicate"), 0);
    EXPECT_EQ(actionCalls.size(), 1u);
}

TEST_F(PanelMail, AMailDomainListedAsADomainAliasRefusesTheListAndWhatNeedsIt) {
    addExampleDomains();
    // mary's record under alias2.test as a domain of its own; the checks below must find it
    // unchanged.
    ASSERT_EQ(set_postbox_passwd("mary", "alias2.test", "$6$victim", MAIL_AUTH_ENCRYPTED), 0);
    // alias2.test is a mail domain of its own: it has a mail root.
    const std::string root = "/var/qmail/mailnames/alias2.test";
    // A directory under the mail-names root is what marks alias2.test as a mail domain here.
    ASSERT_TRUE(std::filesystem::create_directories(root));
    char** list = nullptr;
    // One such alias is enough for the whole list to be refused: -1 with a null list, not the list
    // minus that alias.
    EXPECT_EQ(get_domaliases_by_domain(nullptr, &list, "example.test"), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_THAT(log.take(),
                ElementsAre("3: The domain alias alias2.test of example.test is a mail domain of "
                            "its own",
                            "3: Unable to get domain aliases from database for: example.test"));
    // Nothing that goes over the domain's aliases reaches the other domain's account.
    EXPECT_EQ(set_passwd_for_domains("mary", "example.test", "$6$thief", MAIL_AUTH_ENCRYPTED), -1);
    EXPECT_EQ(rm_mname_from_domains("mary", "example.test"), -1);
    EXPECT_EQ(domain_auth_action("example.test", mailAuthRemoveDomain, "remove auth record"), -1);
    EXPECT_THAT(queryRows(spoolDb, "SELECT u.name, u.cmusaslsecretPLAIN FROM users u JOIN domains "
                                   "d ON u.dom_id = d.id WHERE d.name = 'alias2.test'"),
                ElementsAre("mary|$6$victim"));
    // Removing the mail root keeps alias2.test an ordinary alias for later tests. The log is
    // drained because its lines were checked above.
    std::filesystem::remove_all(root);
    (void)log.take();
}

TEST_F(PanelMail, DomainAliasesGetAndLoseCopiesOfTheAccounts) {
    addExampleDomains();
    ASSERT_EQ(set_mass_postbox_passwd("john", "example.test", "$6$j", MAIL_AUTH_ENCRYPTED), 1);
    // mary gets a clear password, "m", set directly under example.test only, disabled per user;
    // then the whole domain is disabled.
    ASSERT_EQ(mailAuthSet("mary", "example.test", "m", MAIL_AUTH_USER_DISABLED), 0);
    ASSERT_EQ(mailAuthDisableDomain("example.test"), 0);

    // The clone copies each record's password columns and user status, and carries the source
    // domain's status: mary's row is "mary|m|<null>|1|1".
    EXPECT_EQ(add_domain_auth_alias("example.test", "fresh.test"), 1);
    EXPECT_THAT(queryRows(spoolDb, "SELECT u.name, u.userPassword, u.cmusaslsecretPLAIN, u.status, "
                                   "d.status FROM users u JOIN domains d ON u.dom_id = d.id WHERE "
                                   "d.name = 'fresh.test' ORDER BY u.name"),
                ElementsAre("jo|<null>|$6$j|0|1", "john|<null>|$6$j|0|1", "johnny|<null>|$6$j|0|1",
                            "mary|m|<null>|1|1"));
    EXPECT_EQ(add_domain_auth_alias("nowhere.test", "fresh2.test"), 0);

    // alias1.test belongs to example.test; fresh.test belongs to no domain in the panel.
    EXPECT_EQ(rm_domain_auth_alias("alias1.test"), 0);
    EXPECT_EQ(rm_domain_auth_alias("fresh.test"), 0);
    EXPECT_THAT(domains(spoolDb), ElementsAre("alias2.test|0", "example.test|1"));
    EXPECT_EQ(accountNames(spoolDb).size(), 7u);
    EXPECT_THAT(log.take(), IsEmpty());
}

// The panel server out of reach or refusing the password: the query's messages, -1, and the
// steps done before the failure stay done.
TEST_F(PanelMail, PanelServerDownOrWrongPassword) {
    addExampleDomains();
    // The trailing newline makes this a full password file line. The test later checks that the
    // text never reaches the messages.
    const std::string wrong = "not-the-password\n";
    const struct {
        const char* what;
        std::function<bool()> prepare;
        const char* connectMessage;
    } faults[] = {
        {"server down", [] { return mountEmpty("/run/mysqld"); },
         "Unable to connect to Zavik Database: Can't connect to local server through socket"},
        {"wrong password", [&] { return replacePasswordFile(&wrong); },
         "Unable to connect to Zavik Database: Access denied for user 'admin'@'localhost'"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Runs once per fault, so the second fault starts without the domain rows the first one
        // wrote.
        execSql(spoolDb, "DELETE FROM domains");
        // prepare breaks the host only inside the child's private mounts. The child sends its log
        // to the utility log, whose text the test reads back from c.err.
        const Captured c = inPrivateMounts(fault.prepare, [] {
            zavik_log = _zavik_utility_log;
            char** list = nullptr;
            const bool queryFailed =
                get_domaliases_by_domain(nullptr, &list, "example.test") == -1 && list == nullptr;
            const bool setFailed =
                set_passwd_for_domains("john", "example.test", "$6$j", MAIL_AUTH_ENCRYPTED) == -1;
            // Exits 0 only if both calls fail; anything else turns up as a status mismatch, with
            // c.err shown.
            return queryFailed && setFailed ? 0 : 1;
        });
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_THAT(c.err, HasSubstr(fault.connectMessage));
        EXPECT_THAT(c.err, HasSubstr("\nUnable to connect to mysql database\nUnable to get "
                                     "domain aliases from database for: example.test\n"));
        // This longer text also asserts that, on the set path, the alias lookup's messages are
        // followed by the setter's own line.
        EXPECT_THAT(c.err, HasSubstr("\nUnable to connect to mysql database\nUnable to get "
                                     "domain aliases from database for: example.test\nUnable to "
                                     "get domain aliases for domain example.test\n"));
        EXPECT_THAT(c.err, testing::Not(HasSubstr("not-the-password")));
        // The record of the domain itself was set before the alias lookup failed.
        EXPECT_THAT(accountNames(spoolDb), ElementsAre("john@example.test"));
    }
}

TEST_F(PanelMail, ABrokenAuthFileFailsTheOperationAndTheFileStaysAsItWas) {
    addExampleDomains();
    // The destructor of Restore writes the saved content back however the test ends, so later
    // tests get a working file.
    const std::string saved = readFile(spoolDb);
    struct Restore {
        std::string content;
        ~Restore() { writeFile(spoolDb, content); }
    } restore{saved};
    // 8192 bytes of 'X' give a file that opens but is not a database, so each statement fails at
    // prepare.
    const std::string garbage(8192, 'X');
    writeFile(spoolDb, garbage);

    EXPECT_EQ(set_mass_postbox_passwd("john", "example.test", "pw", 0), -1);
    EXPECT_THAT(log.take(),
                ElementsAre("3: Unable to prepare SQL statement for query 'SELECT id FROM domains "
                            "WHERE name=?': file is not a database",
                            "3: No such domain 'example.test' in the mail authentication DB",
                            "3: Unable to set password for mailname john@example.test"));
    // The clone fails on a name taken from the server, and the server's order is not fixed, so the
    // regex accepts any of the three.
    EXPECT_EQ(add_domain_auth_alias("example.test", "fresh.test"), -1);
    // The first mail name the server lists, or its first alias, is the first clone to fail.
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to get domain id: file is not a database",
                                        "3: Unable to get users list from MTA password database",
                                        testing::MatchesRegex("3: Unable to clone auth record for "
                                                              "(jo|johnny|mary)@fresh\\.test")));
    EXPECT_EQ(domain_auth_action("example.test", mailAuthRemoveDomain, "remove auth record"), -1);
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to prepare SQL statement for query 'DELETE FROM "
                                        "domains WHERE name=?': file is not a database",
                                        "3: Unable to remove auth record for domain example.test"));
    // Nothing was written to the broken file: it is byte for byte what the test put there.
    EXPECT_EQ(readFile(spoolDb), garbage);
}

TEST_F(PanelMail, ExecMysqlQueryCollectsTheFirstColumn) {
    addExampleDomains();
    const zavik::mysql::UniqueHandle given(db_connect());
    ASSERT_TRUE(given);
    char** list = nullptr;
    // Two columns are selected, but only the first goes into the list.
    EXPECT_EQ(exec_mysql_query(given.get(), "SELECT name, id FROM domains", &list), 0);
    EXPECT_THAT(take(list), ElementsAre("example.test", "lonely.test"));
    list = nullptr;
    // No rows gives 0 and a null list. A bad column gives -1, one log line, and the list stays
    // null.
    EXPECT_EQ(exec_mysql_query(nullptr, "SELECT name FROM domains WHERE id < 0", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(exec_mysql_query(nullptr, "SELECT no_such_column FROM domains", &list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to get data from mysql database"));
}

} // namespace
