// Panel parameters and domain limits read from the sandbox's panel database: exact values,
// NULL and absent rows, names and ids holding quotes or SQL looked up literally, the boolean
// rule, the one panel connection that the getters share when given none, and the messages of
// failures.
#include "mysql/get.h"
#include "mysql/panel_support.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using mailvane_test::Captured;
using mailvane_test::hexLiteral;
using mailvane_test::RootDb;
using mailvane_test::runCaptured;
using testing::HasSubstr;
using testing::MatchesRegex;
using zavik::mail::restore::getBoolMiscParamSafe;
using zavik::mail::restore::getStringMiscParam;
using zavik::mysql::Connection;
using zavik::mysql::UniqueHandle;

namespace {

// Unescaped, this name would select the row of "mvtest.true" as well.
const std::string injectedParam = "mvtest.x' OR param='mvtest.true";
// And this one defeats an escape that only doubles single quotes.
const std::string backslashInjectedParam = "mvtest.\\' OR param='mvtest.true' -- ";

// Counts this process's descriptors whose link target starts with "socket:". A test can then see
// whether a getter opened or released a server connection. If /proc/self/fd cannot be opened, the
// loop never runs and the count is 0.
int openSockets() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not add a terminator. Reading at most one byte less than the zeroed buffer
        // keeps a final NUL before the prefix test.
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            ++count;
    }
    if (dir != nullptr)
        closedir(dir);
    return count;
}

// Returns a panel connection whose server thread has just been killed from a root session, so the
// next query on it fails. If db_connect returns null, that null handle is returned unchanged.
UniqueHandle killedConnection() {
    UniqueHandle handle(db_connect());
    if (handle) {
        RootDb root;
        root.exec("KILL CONNECTION " + std::to_string(mysql_thread_id(handle.get())));
    }
    return handle;
}

} // namespace

class PanelValues : public testing::Test {
protected:
    // Runs once before the suite's tests. It removes rows with the mvtest. prefix and the fixed
    // ids, then inserts known parameters, two domains and their limits.
    static void SetUpTestSuite() {
        RootDb root;
        // Deleting first lets the suite run again on the same database without duplicate rows.
        root.exec("DELETE FROM misc WHERE param LIKE 'mvtest.%'");
        root.exec("DELETE FROM domains WHERE id IN (9101, 9102)");
        root.exec("DELETE FROM Limits WHERE id IN (9201, 9202)");
        const struct {
            std::string param;
            const char* val; // null: SQL NULL
        } misc[] = {
            {"mvtest.true", "true"},
            {"mvtest.capital", "True"},
            {"mvtest.upper", "TRUE"},
            {"mvtest.one", "1"},
            {"mvtest.blank", "true "},
            {"mvtest.empty", ""},
            {"mvtest.null", nullptr},
            {"mvtest.O'Brien\\", "true"},
            {"mvtest.quoted", "va'l\\ue \"x\""},
        };
        // Parameter names and values are written through hexLiteral rather than as quoted text. A
        // null val is inserted as SQL NULL.
        for (const auto& row : misc)
            root.exec("INSERT INTO misc (param, val) VALUES (" + hexLiteral(row.param) + ", " +
                      (row.val != nullptr ? hexLiteral(row.val) : "NULL") + ")");
        root.exec("INSERT INTO domains (id, name, limits_id) VALUES "
                  "(9101, 'mvtest-one.example', 9201), (9102, 'mvtest-two.example', 9202)");
        // Domain 9101 gets three limits, one with a quote in its name and one whose value is NULL.
        // Domain 9102 has only other, so a lookup of mbox_quota for 9102 must find nothing.
        root.exec("INSERT INTO Limits (id, limit_name, value) VALUES (9201, 'mbox_quota', "
                  "'1048576'), (9201, " +
                  hexLiteral("mvtest'quota") +
                  ", '77'), (9201, 'nullable', NULL), (9202, 'other', '5')");
    }
};

TEST_F(PanelValues, BooleanParameterIsTrueOnlyForTheTextTrue) {
    Connection conn;
    const struct {
        std::string name;
        bool expected;
    } cases[] = {
        {"mvtest.true", true},   {"mvtest.O'Brien\\", true},      {"mvtest.capital", false},
        {"mvtest.upper", false}, {"mvtest.one", false},           {"mvtest.blank", false},
        {"mvtest.empty", false}, {"mvtest.null", false},          {"mvtest.absent", false},
        {injectedParam, false},  {backslashInjectedParam, false},
    };
    // Only the exact lower-case text true counts. Capitals, 1, a trailing blank, empty, NULL and a
    // missing row all give false. Both crafted names must match no row; otherwise they would pull
    // in the mvtest.true row and give true.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getBoolMiscParamSafe(c.name, conn), c.expected);
    }
}

TEST_F(PanelValues, StringParameterKeepsNullApartFromEmpty) {
    Connection conn(true);
    // The result is a Field, so stored quotes, backslash and double quotes come back intact, and
    // NULL can be told apart from empty.
    const zavik::mysql::Field quoted = getStringMiscParam("mvtest.quoted", conn);
    EXPECT_FALSE(quoted.isNull());
    EXPECT_EQ(quoted.str(), "va'l\\ue \"x\"");
    EXPECT_EQ(getStringMiscParam("mvtest.O'Brien\\", conn).str(), "true");

    const zavik::mysql::Field empty = getStringMiscParam("mvtest.empty", conn);
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(empty.str(), "");
    // A NULL value, a missing row and both crafted names give the same NULL field. The crafted
    // names would instead return a value if their text changed the statement.
    for (const std::string& name : {std::string("mvtest.null"), std::string("mvtest.absent"),
                                    injectedParam, backslashInjectedParam}) {
        SCOPED_TRACE(name);
        const zavik::mysql::Field field = getStringMiscParam(name, conn);
        EXPECT_TRUE(field.isNull());
        EXPECT_EQ(field.str(), "");
    }
}

TEST_F(PanelValues, BooleanParameterWarnsAndAnswersFalseOnADatabaseError) {
    // Runs in a captured child. The connection is killed before the query, so getBoolMiscParamSafe
    // must catch the error, warn and answer false, giving exit status 0.
    const Captured r = runCaptured([] {
        Connection conn(true);
        RootDb root;
        root.exec("KILL CONNECTION " + std::to_string(mysql_thread_id(conn.handle())));
        return getBoolMiscParamSafe("mvtest.true", conn) ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, MatchesRegex("Warning: MySQL Error on Mail Authentication Type query: "
                                    "Mysql error [0-9]+: [^\n]+\n executing query, ignored\n"));
    // The warning is written with the same text to both streams.
    EXPECT_EQ(r.out, r.err);
}

TEST_F(PanelValues, GetParamWithOrWithoutAHandle) {
    char message[4097] = {};
    UniqueHandle handle(zavik_db_connect(message, sizeof message));
    ASSERT_TRUE(handle) << message;
    const struct {
        std::string name;
        const char* expected;
    } cases[] = {
        {"mvtest.true", "true"}, {"mvtest.quoted", "va'l\\ue \"x\""},
        {"mvtest.null", ""},     {"mvtest.absent", ""},
        {injectedParam, ""},     {backslashInjectedParam, ""},
    };
    // A given handle is used as it is; without one, every getter shares the process's panel
    // connection: one socket however many values are read, gone when it is closed.
    zavik::mysql::closePanelConnection();
    // Closing first means the shared connection is not yet counted here, so the nullptr pass must
    // show exactly one extra socket.
    const int socketsBefore = openSockets();
    // The given handle was opened before the count, so reads through it must add no socket. With
    // nullptr, the first read opens the shared connection and every later read reuses it, so the
    // count stays one above.
    for (MYSQL* given : {handle.get(), static_cast<MYSQL*>(nullptr)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (given != nullptr ? " (given handle)" : " (shared)"));
            // A NULL value, a missing row and the crafted names all come back as an empty string,
            // never as a null pointer.
            const char* value = get_param(c.name.c_str(), given);
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.expected);
            EXPECT_EQ(openSockets(), socketsBefore + (given != nullptr ? 0 : 1));
        }
    }
    // Closing the shared connection must release its socket, bringing the count back to where it
    // started.
    zavik::mysql::closePanelConnection();
    EXPECT_EQ(openSockets(), socketsBefore);
}

TEST_F(PanelValues, BigQueryTakesTheFirstRowsColumn) {
    const struct {
        const char* query;
        unsigned int column;
        std::string expected;
    } cases[] = {
        {"SELECT 'a', NULL, 'c' UNION ALL SELECT 'second', 'row', 'here'", 0, "a"},
        {"SELECT 'a', NULL, 'c'", 1, ""},
        {"SELECT 'a', NULL, 'c'", 2, "c"},
        {"SELECT 'a', NULL, 'c'", 3, ""},
        {"SELECT val FROM misc WHERE 0", 0, ""},
        {"SELECT REPEAT('x', 5000)", 0, std::string(4095, 'x')},
    };
    // Only the first row is read. A NULL cell, a column past the last one and an empty result all
    // give an empty string. The 5000-character value comes back cut to 4095 characters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + (" column " + std::to_string(c.column)));
        const char* value = get_param_from_bigquery(c.query, nullptr, c.column);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(PanelValues, DomainLimitsAreLookedUpLiterally) {
    const struct {
        std::string domainId;
        std::string limit;
        const char* expected;
    } cases[] = {
        {"9101", "mbox_quota", "1048576"},
        {"9101", "mvtest'quota", "77"},
        {"9101", "nullable", ""},
        {"9101", "absent", ""},
        {"9102", "mbox_quota", ""},
        {"9102' OR d.id='9101", "mbox_quota", ""},
        {"9102", "other' OR l.limit_name='mbox_quota", ""},
        {"9102", "other\\' OR l.limit_name='mbox_quota' -- ", ""},
    };
    // With the shared connection closed first, every lookup through nullptr must leave exactly one
    // extra socket open.
    zavik::mysql::closePanelConnection();
    const int socketsBefore = openSockets();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domainId + " / " + c.limit);
        // Each crafted id or limit name would select domain 9101's mbox_quota value of 1048576 if
        // its text changed the statement. All of them must give an empty string.
        const char* value = get_dom_Limit(c.domainId.c_str(), c.limit.c_str(), nullptr);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.expected);
        EXPECT_EQ(openSockets(), socketsBefore + 1);
    }

    // Each getter has a buffer of its own.
    const char* limit = get_dom_Limit("9101", "mbox_quota", nullptr);
    // The limit pointer is read only after get_param has run, so it must still show 1048576 and
    // not get_param's result.
    ASSERT_NE(get_param("mvtest.true", nullptr), nullptr);
    EXPECT_STREQ(limit, "1048576");
}

TEST_F(PanelValues, QueryFailuresAreReportedAndReturnNull) {
    // Three failures in one child: a syntax error, then lookups on two separately killed
    // connections. Each getter must return null, and the child exits with a distinct code for the
    // first step that does not.
    const Captured r = runCaptured([] {
        if (get_param_from_bigquery("SELEC 1", nullptr, 0) != nullptr)
            return 1;
        UniqueHandle killed = killedConnection();
        if (!killed || get_dom_Limit("9101", "mbox_quota", killed.get()) != nullptr)
            return 2;
        killed = killedConnection();
        if (!killed || get_param("mvtest.true", killed.get()) != nullptr)
            return 3;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // Each message names what was being read. For get_param that is the full select text with the
    // parameter in quotes, followed by the server's error text.
    EXPECT_THAT(r.err, HasSubstr("Unable to query parameter by query SELEC 1: You have an error "
                                 "in your SQL syntax"));
    EXPECT_THAT(r.err, MatchesRegex(".*\nUnable to query domain limit mbox_quota: [^\n]+\n.*"));
    EXPECT_THAT(r.err, MatchesRegex(".*\nUnable to query parameter by query select val from "
                                    "misc where param='mvtest.true': [^\n]+\n.*"));
    // Every failure message is written identically to stdout and stderr.
    EXPECT_EQ(r.out, r.err);
}

TEST(PanelValuesServerDown, EveryReaderFailsCleanly) {
    // With the socket directory hidden, every reader must fail inside the child without escaping
    // it. The three C getters return null, getStringMiscParam throws mError with the text
    // "connection failed", and getBoolMiscParamSafe answers false.
    const Captured r = mailvane_test::inPrivateMounts(
        [] { return mailvane_test::mountEmpty("/run/mysqld"); },
        [] {
            if (get_param("mvtest.true", nullptr) != nullptr ||
                get_param_from_bigquery("SELECT 1", nullptr, 0) != nullptr ||
                get_dom_Limit("9101", "mbox_quota", nullptr) != nullptr)
                return 1;
            Connection conn;
            try {
                getStringMiscParam("mvtest.true", conn);
                return 2;
            } catch (const zavik::mysql::mError& e) {
                if (std::string(e.what()) != "connection failed")
                    return 3;
            }
            return getBoolMiscParamSafe("mvtest.true", conn) ? 4 : 0;
        });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string refused = "Unable to connect to Zavik Database: Can't connect to local "
                                "server through socket '/run/mysqld/mysqld.sock'";
    // The connect failure text with the socket path must appear at least once.
    EXPECT_THAT(r.err, HasSubstr(refused));
    // At least three "Unable to connect to the mysql database" lines are required, matching the
    // three C getter calls.
    EXPECT_THAT(r.err, MatchesRegex("(.*\nUnable to connect to the mysql database\n){3}.*"));
    EXPECT_THAT(r.err, HasSubstr("\nWarning: MySQL Error on Mail Authentication Type query: "
                                 "connection failed, ignored\n"));
    // Both streams must carry the same text here as well.
    EXPECT_EQ(r.out, r.err);
}
