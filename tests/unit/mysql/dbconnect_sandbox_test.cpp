// Connections to the sandbox's panel database: the fixed account and database, the password
// file's first line used exactly (and never shown), a server that is not there, and a
// connection lost before its options are set.
#include "mysql/dbconnect.h"
#include "mysql/panel_support.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using mailvane_test::Captured;
using mailvane_test::inPrivateMounts;
using mailvane_test::RootDb;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using zavik::mysql::UniqueHandle;

namespace {

// Returns the first column of the first row as a string in every case. A failed query yields
// "query failed: " plus the client's error text, and an empty result or a NULL value yields
// (none).
std::string queryOne(MYSQL* handle, const char* sql) {
    if (mysql_query(handle, sql) != 0)
        return std::string("query failed: ") + mysql_error(handle);
    MYSQL_RES* res = mysql_store_result(handle);
    MYSQL_ROW row = res != nullptr ? mysql_fetch_row(res) : nullptr;
    std::string value = row != nullptr && row[0] != nullptr ? row[0] : "(none)";
    mysql_free_result(res);
    return value;
}

// Child body: tries zavik_db_connect and writes "connected as <user>" or "null: <message>".
int connectAndTell() {
    // Zero-filled so the message is a valid empty string if the connect call writes nothing. Its
    // full size is passed so the call can fill it with a failure text.
    char message[4097] = {};
    UniqueHandle handle(zavik_db_connect(message, sizeof message));
    if (handle)
        std::printf("connected as %s", queryOne(handle.get(), "SELECT CURRENT_USER()").c_str());
    else
        std::printf("null: %s", message);
    return 0;
}

} // namespace

TEST(DbConnect, EveryVariantReachesThePanelDatabaseAsAdmin) {
    using Connect = MYSQL* (*)(char*, std::size_t);
    // Each entry point takes a message buffer and its size, except db_connect, which takes none. A
    // lambda wraps db_connect so it fits the same pointer type.
    const struct {
        const char* name;
        Connect connect;
        bool setsNames;
    } variants[] = {
        {"zavik_db_connect_raw_ex", zavik_db_connect_raw_ex, false},
        {"zavik_db_connect_raw", zavik_db_connect_raw, false},
        {"zavik_db_connect_ex", zavik_db_connect_ex, true},
        {"zavik_db_connect", zavik_db_connect, true},
        {"db_connect_nothrow", db_connect_nothrow, true},
        {"db_connect", [](char*, std::size_t) { return db_connect(); }, true},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        char message[4097] = {};
        UniqueHandle handle(v.connect(message, sizeof message));
        // A null handle stops this variant and shows the message the call left in the buffer.
        ASSERT_TRUE(handle) << message;
        EXPECT_EQ(queryOne(handle.get(), "SELECT CURRENT_USER()"), "admin@localhost");
        EXPECT_EQ(queryOne(handle.get(), "SELECT DATABASE()"), "vop");
        // Only variants flagged setsNames are expected to switch both character sets and leave the
        // process-wide compatibility flag at 1. The raw variants are checked only for account and
        // database.
        if (v.setsNames) {
            EXPECT_EQ(queryOne(handle.get(), "SELECT @@character_set_client"), "utf8mb3");
            EXPECT_EQ(queryOne(handle.get(), "SELECT @@character_set_results"), "utf8mb3");
            EXPECT_EQ(zavik_db_mysql41_compatible_raw(), 1);
        }
    }
}

TEST(DbConnect, PasswordIsTheFirstLineWithOnlyItsLineFeedRemoved) {
    const std::string pw = mailvane_test::adminPassword();
    const std::string fake = "Zq9-not-the-password";
    const std::string denied = "null: Unable to connect to Zavik Database: Access denied for user "
                               "'admin'@'localhost' (using password: ";
    // Each case writes a password file in a private mount, or removes it for nullopt, and runs
    // connectAndTell there. Only one trailing line feed is stripped from the first line. For pw +
    // "\r\n" the password sent is pw plus a carriage return, which is refused with "using
    // password: YES". An empty first line sends no password, so the server reports NO.
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::string expected;
    } cases[] = {
        {"without line feed", pw, "connected as admin@localhost"},
        {"with line feed", pw + "\n", "connected as admin@localhost"},
        {"second line ignored", pw + "\n" + fake + "\n", "connected as admin@localhost"},
        {"trailing blank kept", pw + " \n", denied + "YES)"},
        {"carriage return kept", pw + "\r\n", denied + "YES)"},
        {"empty first line", "\n" + pw + "\n", denied + "NO)"},
        {"wrong password", fake + "\n", denied + "YES)"},
        {"empty file", std::string(),
         "null: Unable to read admin password file: unexpected end of file"},
        {"missing file", std::nullopt,
         "null: Unable to open admin password file: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Captured r = inPrivateMounts(
            [&] { return mailvane_test::replacePasswordFile(c.file ? &*c.file : nullptr); },
            connectAndTell);
        // The child exits 0 even when refused, because connectAndTell reports failure in its
        // output and not its status.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
        // Neither the real nor the fake password may appear on either stream, whatever the
        // outcome.
        for (const std::string& secret : {pw, fake}) {
            EXPECT_THAT(r.out, Not(HasSubstr(secret)));
            EXPECT_THAT(r.err, Not(HasSubstr(secret)));
        }
    }
}

TEST(DbConnect, DbConnectPrintsItsFailureOnBothStreams) {
    // With the password file gone, db_connect must return null so the child exits 0. The same
    // message is expected on both stderr and stdout.
    const Captured r = inPrivateMounts([] { return mailvane_test::replacePasswordFile(nullptr); },
                                       [] { return db_connect() == nullptr ? 0 : 1; });
    ASSERT_EQ(r.status, 0);
    const std::string expected = "Unable to open admin password file: No such file or directory";
    EXPECT_THAT(r.err, HasSubstr(expected));
    EXPECT_THAT(r.out, HasSubstr(expected));
}

TEST(DbConnect, ServerNotRunning) {
    // An empty mount over /run/mysqld hides the server's socket, so the connect fails naming that
    // socket path.
    const Captured r =
        inPrivateMounts([] { return mailvane_test::mountEmpty("/run/mysqld"); }, connectAndTell);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("null: Unable to connect to Zavik Database: Can't connect to "
                                 "local server through socket '/run/mysqld/mysqld.sock'"));
}

TEST(DbConnect, SetOptionsReportsAConnectionLostBeforeIt) {
    char message[4097] = {};
    // The raw variant leaves the options unset, so they can be applied here after the server
    // thread is killed.
    UniqueHandle handle(zavik_db_connect_raw(message, sizeof message));
    ASSERT_TRUE(handle) << message;
    RootDb root;
    root.exec("KILL CONNECTION " + std::to_string(mysql_thread_id(handle.get())));

    // The SET NAMES query then fails: the call returns -1, the message names the query stage and
    // the error number, and the handle keeps a nonzero errno.
    EXPECT_EQ(zavik_db_set_options(handle.get(), message, sizeof message), -1);
    EXPECT_THAT(std::string(message), MatchesRegex("DB error \\(set names query\\) [0-9]+: .+"));
    EXPECT_NE(mysql_errno(handle.get()), 0u);
}
