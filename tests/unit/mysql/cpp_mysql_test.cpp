// The parts of the object layer that need no server: back-quote doubling, raw query building,
// field conversions, error texts and the missing-column error.
#include "mysql/cpp_mysql.h"
#include "support/captured.h"

#include <boost/lexical_cast.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using namespace zavik::mysql;

TEST(CppMysql, EscapeNameDoublesBackQuotesOnly) {
    // Each case gives the input, a length where 0 means up to the NUL, and the expected output.
    // Only back quotes are doubled; single quotes, double quotes and backslashes pass through.
    const struct {
        std::string in;
        std::size_t length; // 0: to the NUL
        std::string out;
    } cases[] = {
        {"", 0, ""},
        {"plain name 'x' \"y\" \\z", 0, "plain name 'x' \"y\" \\z"},
        {"a`b", 0, "a``b"},
        {"a``b", 0, "a````b"},
        {"``a`b`", 0, "````a``b``"},
        {"a`bc", 2, "a``"},
        {std::string("a\0`", 3), 3, std::string("a\0``", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The last case passes length 3, so the back quote after the embedded NUL is reached and
        // doubled, giving 4 bytes. The "a`bc" case with length 2 stops after the back quote,
        // giving "a``".
        EXPECT_EQ(Connection::escape_name(c.in.c_str(), c.length), c.out);
    }
}

TEST(CppMysql, RawAndNameInsertionsBuildTheTextWithoutAServer) {
    Connection conn;
    // Numbers go in raw mode in their default formats, so 2.5 is written as 2.500000. asName
    // doubles only the back quote in we`ird.
    conn << "SELECT " << 5 << ", " << -7L << ", " << 2.5 << ", " << 3000000000ULL << " AS `"
         << asName << "we`ird"
         << "`" << std::string(" FROM t");
    // Building text alone leaves the connection closed.
    EXPECT_FALSE(conn.isOpen());
    EXPECT_EQ(conn.text(), "SELECT 5, -7, 2.500000, 3000000000 AS `we``ird` FROM t");

    // The name mode applies to the next insertion only, whatever its type.
    conn << asName << 12 << "`";
    EXPECT_EQ(conn.text(), "SELECT 5, -7, 2.500000, 3000000000 AS `we``ird` FROM t12`");
}

TEST(CppMysql, FieldConversions) {
    // Field takes the text and a NULL flag. A conversion parses the whole text, so "12abc" throws,
    // and so does a value outside the target's range, such as 70000 for short.
    const Field number("-42", false);
    EXPECT_EQ(static_cast<int>(number), -42);
    EXPECT_EQ(static_cast<short>(number), -42);
    EXPECT_EQ(static_cast<long>(number), -42L);
    EXPECT_EQ(static_cast<unsigned int>(Field("4000000000", false)), 4000000000u);
    const std::string text = Field("v'al", false);
    EXPECT_EQ(text, "v'al");

    EXPECT_THROW(static_cast<void>(static_cast<int>(Field("12abc", false))),
                 boost::bad_lexical_cast);
    EXPECT_THROW(static_cast<void>(static_cast<short>(Field("70000", false))),
                 boost::bad_lexical_cast);

    // A default-built Field is NULL and reads as empty. An empty text with the flag false is not
    // NULL.
    const Field null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.str(), "");
    EXPECT_FALSE(Field("", false).isNull());
}

TEST(CppMysql, ErrorTexts) {
    // A null message becomes Unknown error and the context follows after a line feed. A single
    // text is used as it is.
    EXPECT_STREQ(mError(nullptr, " executing query").what(), "Unknown error\n executing query");
    EXPECT_STREQ(mError("connection failed").what(), "connection failed");
    const Result::row_t empty;
    try {
        static_cast<void>(empty["val"]);
        FAIL() << "no exception";
    } catch (const mError& e) {
        EXPECT_STREQ(e.what(), "No field named val in result set");
    }
}

TEST(CppMysql, SelfCheckPassesAllFourChecks) {
    // runCaptured collects the exit status and both output streams of the self-check. Stdout must
    // stay empty, and stderr must hold exactly four "passed" lines, one per escape_name check.
    const auto r = mailvane_test::runCaptured([] {
        Connection::test();
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::MatchesRegex("(cpp_mysql: escape_name\\([^\n]*\\) == "
                                             "[^\n]*: passed\n){4}"));
}
