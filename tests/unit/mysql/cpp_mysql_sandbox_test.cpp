// The object layer against the sandbox's server: escaped values come back byte for byte
// (so they cannot have changed the statement), rows by column name with NULLs told apart,
// query text that starts afresh after every run, and the mError texts of failing statements.
#include "mysql/cpp_mysql.h"
#include "mysql/panel_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zavik::mysql;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// Built once on the first call and kept for the process. Each entry holds quotes, backslashes,
// comment markers or control bytes that would change the statement if inserted unescaped. The
// explicit length keeps the bytes after the embedded NUL, which a plain literal would drop.
const std::vector<std::string>& hostileTexts() {
    static const std::vector<std::string> texts = {
        "O'Brien",
        "back\\slash",
        "trailing backslash\\",
        "\\'",
        "x' OR '1'='1",
        "'; DROP TABLE misc; -- ",
        "\"double\" and `back`",
        std::string("nul\0byte", 8),
        "line\nfeed\r\x1a",
        "m\xc3\xbcller %s %d",
        "",
    };
    return texts;
}

} // namespace

TEST(CppMysqlServer, ValuesAreLookedUpLiterally) {
    Connection conn(true);
    ASSERT_TRUE(conn.isOpen());
    for (const std::string& text : hostileTexts()) {
        SCOPED_TRACE(text);
        // The same text is inserted twice: as a std::string, whose bytes must come back unchanged
        // in v, and through c_str(), so LENGTH counts only the bytes before the first NUL. For the
        // "nul\0byte" entry that length is 3, not 8.
        Result result = conn << "SELECT '" << asValue << text << "' AS v, LENGTH('" << asValue
                             << text.c_str() << "') AS cstr_length" << Query::fetch;
        Result::row_t row;
        ASSERT_TRUE(result.fetch(row));
        EXPECT_EQ(row["v"].str(), text);
        // A C string ends at its NUL; the std::string insertion keeps every byte.
        EXPECT_EQ(static_cast<std::size_t>(static_cast<long>(row["cstr_length"])),
                  std::string(text.c_str()).size());
        // Exactly one row is expected, so a second fetch that finds a row would mean the text
        // changed the query's shape.
        EXPECT_FALSE(result.fetch(row));
    }
}

TEST(CppMysqlServer, EscapeHonoursItsLength) {
    Connection conn; // escape opens the connection itself
    EXPECT_EQ(conn.escape("it's"), "it\\'s");
    EXPECT_TRUE(conn.isOpen());
    // The length argument bounds the input: only the first 2 bytes, "it", are escaped, so the
    // quote never reaches the result.
    EXPECT_EQ(conn.escape("it's", 2), "it");
    // With length 4 the embedded NUL is included; it comes out as backslash-zero, followed by the
    // escaped quote.
    EXPECT_EQ(conn.escape("a\0'b", 4), "a\\0\\'b");
}

TEST(CppMysqlServer, NamesAreLookedUpLiterally) {
    Connection conn(true);
    // The statement supplies the surrounding back quotes, so asName must double any back quote
    // inside the name. Without that, the fourth name would close the label early and add columns,
    // which the size check of 1 would catch.
    for (const std::string name : {"plain", "a`b", "``", "x` AS y, 2 AS `z", "it's"}) {
        SCOPED_TRACE(name);
        Result result = conn << "SELECT 1 AS `" << asName << name << "`" << Query::fetch;
        Result::row_t row;
        ASSERT_TRUE(result.fetch(row));
        ASSERT_EQ(row.size(), 1u);
        // The label must come back as the original name, with one back quote for each doubled
        // pair.
        EXPECT_EQ(row.begin()->first, name);
        EXPECT_EQ(row[name].str(), "1");
    }
}

TEST(CppMysqlServer, RowsByNameWithNulls) {
    Connection conn(true);
    // The first row pairs a NULL with an empty string, a negative integer and a decimal. The
    // second row puts text where the NULL was, so the NULL flag belongs to the row's value and not
    // to the column.
    Result result = conn << "SELECT NULL AS n, '' AS e, 42 AS i, -3 AS neg, 2.5 AS d "
                            "UNION ALL SELECT 'x', 'y', 7, 8, 9"
                         << Query::fetch;
    Result::row_t row;
    ASSERT_TRUE(result.fetch(row));
    EXPECT_TRUE(row["n"].isNull());
    // A NULL field still reads as an empty string, so isNull is the only way to tell it apart from
    // column e.
    EXPECT_EQ(row["n"].str(), "");
    EXPECT_FALSE(row["e"].isNull());
    EXPECT_EQ(row["e"].str(), "");
    EXPECT_EQ(static_cast<int>(row["i"]), 42);
    EXPECT_EQ(static_cast<long>(row["neg"]), -3);
    EXPECT_EQ(row["d"].str(), "2.5");
    // A name the row does not hold throws mError instead of yielding an empty field.
    EXPECT_THROW(row["missing"], mError);

    ASSERT_TRUE(result.fetch(row));
    EXPECT_FALSE(row["n"].isNull());
    EXPECT_EQ(row["n"].str(), "x");
    EXPECT_EQ(static_cast<unsigned int>(row["neg"]), 8u);
    EXPECT_FALSE(result.fetch(row));
}

TEST(CppMysqlServer, FailuresThrowWithTheirTexts) {
    Connection conn(true);
    try {
        // The misspelled keyword fails when the statement is executed. The message carries the
        // server's error number and text, then the stage after a line feed.
        conn << "SELEC 1" << Query::exec;
        FAIL() << "no exception";
    } catch (const mError& e) {
        EXPECT_THAT(e.what(), MatchesRegex("Mysql error 1064: You have an error in your SQL "
                                           "syntax.*\n executing query"));
    }
    // The failed text is gone: the next query starts afresh, in raw mode.
    EXPECT_EQ(conn.text(), "");

    try {
        // SET yields no result set, so asking to fetch it fails in the fetching stage. The
        // expected text is the Unknown error form that mError builds when it is given no error
        // text.
        conn << "SET @x = 1" << Query::fetch;
        FAIL() << "no exception";
    } catch (const mError& e) {
        EXPECT_STREQ(e.what(), "Unknown error\n fetching result");
    }

    // Two columns labelled a run without error. Only turning the row into a name map throws,
    // because one name cannot address both columns.
    Result duplicated = conn << "SELECT 1 AS a, 2 AS a" << Query::fetch;
    Result::row_t row;
    try {
        duplicated.fetch(row);
        FAIL() << "no exception";
    } catch (const mError& e) {
        EXPECT_STREQ(e.what(), "duplicated field a in query");
    }
}

TEST(CppMysqlServer, EachRunStartsANewQueryText) {
    Connection conn(true);
    // A SELECT run for its effect leaves nothing pending that would block the next statement.
    conn << "SELECT 1 AS one" << Query::exec;
    EXPECT_EQ(conn.text(), "");
    // The quotes around the value come from the statement and only the value is escaped. Reading
    // the session variable back shows the text was stored unchanged.
    conn << "SET @mailvane_test = '" << asValue << "a'b"
         << "'" << Query::exec;
    Result result = conn << "SELECT @mailvane_test AS v" << Query::fetch;
    Result::row_t row;
    ASSERT_TRUE(result.fetch(row));
    EXPECT_EQ(row["v"].str(), "a'b");
}

TEST(CppMysqlServer, LostConnectionThrowsWithTheServerError) {
    Connection conn(true);
    mailvane_test::RootDb root;
    // The connection's server thread is killed from a separate root session, so the next query
    // fails at execution. The regex accepts any error number.
    root.exec("KILL CONNECTION " + std::to_string(mysql_thread_id(conn.handle())));
    try {
        conn << "SELECT 1" << Query::fetch;
        FAIL() << "no exception";
    } catch (const mError& e) {
        EXPECT_THAT(e.what(), MatchesRegex("Mysql error [0-9]+: .+\n executing query"));
    }
}
