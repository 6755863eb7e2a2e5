// The parts of the table store that need no postmap: which records are refused before postmap
// could misread them, the record lines the producer feeds it, and the source path of a table.
#include "postfix/DatabaseHelper.h"
#include "postfix/PostfixError.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

using zavik::mail::postfix::DatabaseHelper;
using zavik::mail::postfix::PostfixDatabaseError;

namespace {

// Passed as the table to every check, and each refusal must begin with this name followed by ":
// refusing ".
const std::string table = "hash:/var/spool/postfix/zavik/virtual";

// The refusal text, or "" when the record is accepted.
std::string refusal(const std::string& key, const std::string& value) {
    // Only PostfixDatabaseError is caught, so any other exception from checkRecord escapes and
    // fails the test instead of reading as a refusal.
    try {
        DatabaseHelper::checkRecord(table, key, value);
        return "";
    } catch (const PostfixDatabaseError& e) {
        return e.what();
    }
}

TEST(DatabaseHelperChecks, RefusesWhatPostmapWouldReadAsSomethingElse) {
    using std::string_literals::operator""s;
    // A null problem marks an accepted record; the cases with a NUL are built with the s literal
    // so that the NUL stays inside the string instead of ending it, and "a\0b"s keeps all three
    // characters.
    const struct {
        std::string key;
        std::string value;
        const char* problem; // nullptr: accepted
    } cases[] = {
        {"info@a.test", "x@b.test, y@c.test", nullptr},
        {"_zavik_bounce_a.test", "\"|/usr/lib/bounce 'no such user'\"", nullptr},
        {"caf\xC3\xA9@a.test", "\xF0\x9F\x98\x80 \xE2\x82\xAC", nullptr},
        {"-", "1", nullptr},
        {"", "v", "the key is empty"},
        {"#info@a.test", "v", "starting with \"#\""},
        {"a b", "v", "blanks or tabs"},
        {"a\tb", "v", "blanks or tabs"},
        {"a\nb", "v", "CR, LF or NUL"},
        {"a\rb", "v", "CR, LF or NUL"},
        {"a\0b"s, "v", "CR, LF or NUL"},
        {"k", "", "the value is empty"},
        {"k", "x\ninjected@a.test y", "CR, LF or NUL"},
        {"k", "x\r", "CR, LF or NUL"},
        {"k", "x\0y"s, "CR, LF or NUL"},
        {"\xC3", "v", "not valid UTF-8"},             // cut short
        {"\xC0\xAF", "v", "not valid UTF-8"},         // overlong
        {"\xE0\x80\xAF", "v", "not valid UTF-8"},     // overlong
        {"\xED\xA0\x80", "v", "not valid UTF-8"},     // surrogate
        {"\xF4\x90\x80\x80", "v", "not valid UTF-8"}, // above U+10FFFF
        {"\xFF", "v", "not valid UTF-8"},
        {"k", "\xC3\xA9\xC3", "not valid UTF-8"},
        {"k", "a\x80", "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string text = refusal(c.key, c.value);
        if (c.problem == nullptr) {
            EXPECT_EQ(text, "") << c.key;
        } else {
            // A refusal must name its problem, and rfind at position 0 tests that the text starts
            // with the table name and ": refusing ".
            EXPECT_NE(text.find(c.problem), std::string::npos) << text;
            EXPECT_EQ(text.rfind(table + ": refusing ", 0), 0u) << text;
            // The message stays one line whatever the refused text holds.
            EXPECT_EQ(text.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << text;
        }
    }
    // checkKey applies the key rules alone: a blank is refused, an address is accepted.
    EXPECT_THROW(DatabaseHelper::checkKey(table, "a b"), PostfixDatabaseError);
    EXPECT_NO_THROW(DatabaseHelper::checkKey(table, "a@b"));
}

TEST(DatabaseHelperProducer, FormsOneRecordLinePerCallAndSaysWhenItIsTheLast) {
    const std::list<std::pair<std::string, std::string>> records = {
        {"a@x.test", "b@y.test"}, {"bounce", "\"|prog a b\""}, {"k", "v"}};
    std::vector<char> buffer;
    std::vector<bool> more;
    auto it = records.cbegin();
    do {
        // Each call appends one line to buffer, moves the iterator on to the next record and
        // returns whether records remain, so the loop stops after the third call returns false.
        more.push_back(DatabaseHelper::formRecord(buffer, it, records.cend()));
    } while (more.back());
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    // Key and value are joined by one space and end with a newline; the quotes and blanks in the
    // value go in unchanged.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
              "a@x.test b@y.test\nbounce \"|prog a b\"\nk v\n");
}

TEST(DatabaseHelperSourcePath, IsTheNameAfterTheFirstColon) {
    EXPECT_EQ(DatabaseHelper::sourcePath("hash:/var/spool/postfix/zavik/virtual"),
              "/var/spool/postfix/zavik/virtual");
    EXPECT_EQ(DatabaseHelper::sourcePath("/var/spool/postfix/zavik/virtual"),
              "/var/spool/postfix/zavik/virtual");
    // Only the text up to the first colon goes, so a nested type keeps its inner prefix, and a
    // name with no colon comes back as it is.
    EXPECT_EQ(DatabaseHelper::sourcePath("proxy:hash:/x"), "hash:/x");
}

} // namespace
