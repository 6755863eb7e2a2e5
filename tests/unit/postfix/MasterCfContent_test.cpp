// The master.cf grammar and the content it fills: which files parse, the fields of each entry,
// how the input is cut into lines (nothing lost, nothing added), duplicates, the changes of
// whole entries, the text form with its one added newline, and the line of a new entry.
#include "postfix/MasterCfContent.h"
#include "postfix/master_cf_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace zavik::mail::postfix;
using mailvane_test::joined;
using mailvane_test::MatchedLine;
using mailvane_test::parseText;
using mailvane_test::RecordingContent;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// Shorthands for the three states of the yes/no fields: a "-" in a master.cf line reads as u
// (indeterminate), so a parsed "n - n" gives n, u, n.
const boost::tribool y = true;
const boost::tribool n = false;
const boost::tribool u = boost::indeterminate;

// Builds a ModuleInfo with each compared field stated in the call, so a case reads as one row. A
// wakeup or maxproc of -1 is what a "-" column parses to, and ifUsed is true only where the wakeup
// column carries a trailing "?".
ModuleInfo entry(const std::string& name, ModuleType type, boost::tribool priv,
                 boost::tribool unpriv, boost::tribool chroot, int wakeup, bool ifUsed, int maxproc,
                 std::vector<std::string> command) {
    ModuleInfo info;
    info.name = name;
    info.type = type;
    info.priv = priv;
    info.unpriv = unpriv;
    info.chroot = chroot;
    info.wakeup = wakeup;
    info.wakeupIfUsed = ifUsed;
    info.maxproc = maxproc;
    // command is taken by value, so it is moved in rather than copied a second time.
    info.command = std::move(command);
    return info;
}

// Copies the content's lines into a vector so gmock matchers can check them in order. An entry and
// its continuation lines form one element, for example "a unix y - - - 2 new\n  -o x=y".
std::vector<std::string> linesOf(const MasterCfContent& content) {
    return {content.lines().begin(), content.lines().end()};
}

// Shown in failures with its control characters visible.
std::string shown(const std::string& text) {
    // Escapes only newline, carriage return, tab and NUL; every other byte passes through
    // unchanged. For example "a\r\n" is shown as a\r\n with visible backslashes, so a failing case
    // with line ends or an embedded NUL can still be told apart in the output.
    std::string out;
    for (const char c : text) {
        out += c == '\n'   ? std::string("\\n")
               : c == '\r' ? std::string("\\r")
               : c == '\t' ? std::string("\\t")
               : c == '\0' ? std::string("\\0")
                           : std::string(1, c);
    }
    return out;
}

// Parses one entry per case and compares every field with the expected ModuleInfo, covering the
// five types, the "?" suffix, tabs, missing blanks, CRLF and continuations.
TEST(MasterCfGrammar, ReadsTheFieldsOfEachEntry) {
    const auto inet = ModuleType::inet;
    const auto unix = ModuleType::unix;
    struct Case {
        std::string text;
        ModuleInfo expected;
    };
    // The cases below also pin number reading: "007" and "08" are decimal 7 and 8, 2147483647 is
    // the largest accepted wakeup, and a "?" after maxproc does not belong to it, so "1? smtpd"
    // gives maxproc 1 and "?" as the first command word.
    const Case cases[] = {
        {"smtp inet n - n - - smtpd\n  -o smtpd_tls_wrappermode=yes",
         entry("smtp", inet, n, u, n, -1, false, -1, {"smtpd", "-o", "smtpd_tls_wrappermode=yes"})},
        {"pickup fifo n - n 60? 1 pickup",
         entry("pickup", ModuleType::fifo, n, u, n, 60, true, 1, {"pickup"})},
        {"qmgr      unix  n       -       n       300     1       qmgr",
         entry("qmgr", unix, n, u, n, 300, false, 1, {"qmgr"})},
        {"tlsmgr    unix  -       -       y       1000?   1       tlsmgr",
         entry("tlsmgr", unix, u, u, y, 1000, true, 1, {"tlsmgr"})},
        // The five transport types; "unix-dgram" is not "unix" followed by more.
        {"postlog   unix-dgram n  -       n       -       1       postlogd",
         entry("postlog", ModuleType::unix_dgram, n, u, n, -1, false, 1, {"postlogd"})},
        {"smtpd     pass  -       -       y       -       -       smtpd",
         entry("smtpd", ModuleType::pass, u, u, y, -1, false, -1, {"smtpd"})},
        {"maildrop  unix  -       n       n       -       -       pipe\n"
         "  flags=DRXhu user=vmail argv=/usr/bin/maildrop -d ${recipient}",
         entry("maildrop", unix, u, n, n, -1, false, -1,
               {"pipe", "flags=DRXhu", "user=vmail", "argv=/usr/bin/maildrop", "-d",
                "${recipient}"})},
        {"smtp\tinet\ty\ty\ty\t0\t0\tsmtpd", entry("smtp", inet, y, y, y, 0, false, 0, {"smtpd"})},
        // Fields that cannot run into each other need no blank between them.
        {"smtp inet n-n--smtpd", entry("smtp", inet, n, u, n, -1, false, -1, {"smtpd"})},
        {"smtp inet n - n - 1? smtpd", entry("smtp", inet, n, u, n, -1, false, 1, {"?", "smtpd"})},
        {"x unix - - - 007 08 cmd", entry("x", unix, u, u, u, 7, false, 8, {"cmd"})},
        {"x unix - - - 2147483647 - cmd",
         entry("x", unix, u, u, u, 2147483647, false, -1, {"cmd"})},
        {"127.0.0.1:sub-mission_2 inet n - y - - smtpd",
         entry("127.0.0.1:sub-mission_2", inet, n, u, y, -1, false, -1, {"smtpd"})},
        {"smtp inet n - n - - smtpd\r\n  -o a=b\r\n",
         entry("smtp", inet, n, u, n, -1, false, -1, {"smtpd", "-o", "a=b"})},
        // Comment lines and blank lines between an entry and its continuation.
        {"submission inet n - y - - smtpd\n#  -o syslog_name=postfix/submission\n"
         "  -o smtpd_tls_security_level=encrypt",
         entry("submission", inet, n, u, y, -1, false, -1,
               {"smtpd", "-o", "smtpd_tls_security_level=encrypt"})},
        {"a unix - - n - - cmd\n\n \n\t-o x=y",
         entry("a", unix, u, u, n, -1, false, -1, {"cmd", "-o", "x=y"})},
        {"relay unix - - y - - smtp # why\n  -o a=b",
         entry("relay", unix, u, u, y, -1, false, -1, {"smtp", "-o", "a=b"})},
        // A continuation may come between any two fields.
        {"smtp inet\n  n - n\n - - smtpd", entry("smtp", inet, n, u, n, -1, false, -1, {"smtpd"})},
        {"x unix - - - - - a!\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
         entry("x", unix, u, u, u, -1, false, -1, {"a!\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~"})},
    };
    // Each case gets a fresh content. ASSERT leaves the whole test, so one case that fails to
    // parse stops the later cases, and begin() is never read from an empty map.
    for (const Case& c : cases) {
        MasterCfContent content;
        ASSERT_TRUE(parseText(c.text, content)) << shown(c.text);
        ASSERT_EQ(content.modules().size(), 1U) << shown(c.text);
        // modules() is keyed by name and type; with exactly one entry, begin()->second is that
        // entry's ModuleInfo.
        EXPECT_EQ(content.modules().begin()->second, c.expected) << shown(c.text);
        // Checks that the lookup by key finds what iteration found, so the key built while parsing
        // matches the expected name and type.
        EXPECT_TRUE(content.hasModule(c.expected.name, c.expected.type)) << shown(c.text);
    }
}

// The second entry sets no flag, wakeup or maxproc, and must read all of them as unset, showing
// that values parsed for "a" do not carry over into "b".
TEST(MasterCfGrammar, EachEntryStartsFromTheUnsetFields) {
    MasterCfContent content;
    ASSERT_TRUE(parseText("a unix y n y 60? 5 cmd -x\nb unix - - - - - other", content));
    EXPECT_EQ(content.getModule("a", ModuleType::unix).first,
              entry("a", ModuleType::unix, y, n, y, 60, true, 5, {"cmd", "-x"}));
    EXPECT_EQ(content.getModule("b", ModuleType::unix).first,
              entry("b", ModuleType::unix, u, u, u, -1, false, -1, {"other"}));
}

// Any single bad line makes the whole parse fail: an uppercase name or type, a bracketed address,
// an unknown type, a trailing comment on an entry line, a continuation with no entry before it, a
// missing command, a bad flag, "?" without a number, an out-of-range number, a non-ASCII byte, a
// control character, or a name cut from its type by a newline.
TEST(MasterCfGrammar, RefusesFilesWithAnyLineOutsideTheGrammar) {
    // The NUL case is built with an explicit length: "smtp inet n - n - - smtpd" is 25 bytes, so
    // 26 keeps the trailing NUL that a plain C string would end at.
    const std::string cases[] = {
        "Smtp inet n - n - - smtpd",
        "[::1]:smtp inet n - n - - smtpd",
        "smtp tcp n - n - - smtpd",
        "smtp unix-stream - - n - - smtpd",
        "smtp INET n - n - - smtpd",
        "# fine\nsmtp inet n - n - - smtpd # listener\n",
        "smtp inet n - n - - smtpd\n  -o a=b # why",
        "smtp inet n - n - - smtpd#x",
        "  -o smtpd_tls_wrappermode=yes",
        "# head\n  -o x=y\n",
        "smtp inet n - n - -",
        "smtp inet n - n - - ",
        "smtp inet x - n - - smtpd",
        "smtp inet n - n -? - smtpd",
        "smtp inet n - n 2147483648 - smtpd",
        "smtp inet n - n - 99999999999 smtpd",
        "smtp inet n - n - - sm\xc3\xa9tpd",
        "smtp inet n - n - - smtpd\x01",
        std::string("smtp inet n - n - - smtpd\0", 26),
        "smtp inet n - n - - smtpd\n\x0b",
        "smtp\ninet n - n - - smtpd",
        "smtp inet n - n - - smtpd\n\n#\n  \n x # y\n",
    };
    // Only the result is checked; each case again starts from an empty content.
    for (const std::string& text : cases) {
        MasterCfContent content;
        EXPECT_FALSE(parseText(text, content)) << shown(text);
    }
}

// The grammar cuts the input into lines without losing or adding a byte: the matched texts
// joined by the newlines between them are the input again.
TEST(MasterCfGrammar, CutsTheInputIntoWholeLines) {
    // Each case lists, in input order, the texts recorded as entries and the texts recorded as
    // other lines.
    struct Case {
        std::string text;
        std::vector<std::string> entries; // the texts of the entries, in order
        std::vector<std::string> others;  // the texts of the other lines, in order
    };
    // An empty input is one empty line and "\n" is two, so a final newline always leaves a last
    // empty line. A "\r" stays in its line's text. Comment and blank lines that precede a
    // continuation belong to the entry; those after its last continuation stay lines of their own.
    const Case cases[] = {
        {"", {}, {""}},
        {"\n", {}, {"", ""}},
        {"# only\n\n   \n\t# indented\n", {}, {"# only", "", "   ", "\t# indented", ""}},
        {"#\r\n\r\n", {}, {"#\r", "\r", ""}},
        {"smtp inet n - n - - smtpd\n  -o smtpd_tls_wrappermode=yes",
         {"smtp inet n - n - - smtpd\n  -o smtpd_tls_wrappermode=yes"},
         {}},
        {"relay unix - - y - - smtp\n        -o syslog_name=postfix/$service_name\n"
         "#       -o smtp_helo_timeout=5\nshowq unix n - y - - showq\n",
         {"relay unix - - y - - smtp\n        -o syslog_name=postfix/$service_name",
          "showq unix n - y - - showq"},
         {"#       -o smtp_helo_timeout=5", ""}},
        {"smtp inet n - n - - smtpd  \t", {"smtp inet n - n - - smtpd  \t"}, {}},
        {"smtp inet n - n - - smtpd\r\n# c\r\n", {"smtp inet n - n - - smtpd\r"}, {"# c\r", ""}},
        {"a unix - - n - - cmd\n\n\t-o x=y\n", {"a unix - - n - - cmd\n\n\t-o x=y"}, {""}},
        {"a unix - - n - - cmd\n# c\n\n  # d\n x\n",
         {"a unix - - n - - cmd\n# c\n\n  # d\n x"},
         {""}},
        // A comment on a line of its own after the entry stays a line of its own.
        {"smtp inet n - n - - smtpd\n# listener", {"smtp inet n - n - - smtpd"}, {"# listener"}},
        {"smtp inet n - n - - smtpd\n  \n", {"smtp inet n - n - - smtpd"}, {"  ", ""}},
    };
    for (const Case& c : cases) {
        // RecordingContent keeps every matched line with its text and a flag telling whether it
        // was an entry.
        RecordingContent recorded;
        ASSERT_TRUE(parseText(c.text, recorded)) << shown(c.text);
        // joined puts the newlines back between the recorded texts; equality with the input proves
        // that no byte was dropped or added while cutting.
        EXPECT_EQ(joined(recorded.matched), c.text) << shown(c.text);
        std::vector<std::string> entries;
        std::vector<std::string> others;
        for (const MatchedLine& line : recorded.matched) {
            (line.entry ? entries : others).push_back(line.text);
        }
        EXPECT_EQ(entries, c.entries) << shown(c.text);
        EXPECT_EQ(others, c.others) << shown(c.text);
    }
}

// The first "a unix" keeps its position but takes the text and fields of the later duplicate,
// whose own line disappears. "a inet" differs only in type, so it is a separate key, and four
// entries give three modules.
TEST(MasterCfGrammar, ADuplicateEntryKeepsThePlaceOfTheFirstAndTheTextOfTheLast) {
    MasterCfContent content;
    ASSERT_TRUE(parseText("a unix - - n - - one\n# between\na unix - - y - - two\n"
                          "a inet - - n - - other type\nb unix - - n - - three\n",
                          content));
    EXPECT_THAT(linesOf(content),
                ElementsAre("a unix - - y - - two", "# between", "a inet - - n - - other type",
                            "b unix - - n - - three", ""));
    EXPECT_EQ(content.getModule("a", ModuleType::unix).first,
              entry("a", ModuleType::unix, u, u, y, -1, false, -1, {"two"}));
    EXPECT_EQ(content.modules().size(), 3U);
}

// text() writes every line followed by a newline. A trailing newline in the input already produced
// a last empty line, so "x\n" is written as "x\n\n". An empty input is one empty line and is
// written as "\n".
TEST(MasterCfContent, TheTextFormEndsEveryLineWithANewline) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"a unix - - n - - x\n", "a unix - - n - - x\n\n"},
        {"a unix - - n - - x", "a unix - - n - - x\n"},
        {"# c\r\n\r\na unix - - n - - x\r\n", "# c\r\n\r\na unix - - n - - x\r\n\n"},
        {"", "\n"},
        {"\n", "\n\n"},
        {"# c\n a\n", ""}, // does not parse
    };
    for (const Case& c : cases) {
        MasterCfContent content;
        const bool parsed = parseText(c.text, content);
        // An empty expected text marks the one case that does not parse: " a" is a continuation
        // with no entry before it.
        EXPECT_EQ(parsed, !c.written.empty()) << shown(c.text);
        if (parsed) {
            EXPECT_EQ(content.text(), c.written) << shown(c.text);
        }
    }
}

// addModule with a key that is already present swaps that line's text in place; a new key is
// appended after the last line. The line text passed in is stored as given, continuation included,
// and getModule returns it as the second member of the pair.
TEST(MasterCfContent, AddModuleReplacesInPlaceOrAppends) {
    MasterCfContent content;
    ASSERT_TRUE(parseText("# head\na unix - - n - - one\n# tail", content));
    const ModuleInfo replaced = entry("a", ModuleType::unix, y, u, u, -1, false, 2, {"new"});
    content.addModule(replaced, "a unix y - - - 2 new\n  -o x=y");
    const ModuleInfo added = entry("a", ModuleType::inet, u, u, u, -1, false, -1, {"other"});
    content.addModule(added, "a inet - - - - - other");

    EXPECT_THAT(linesOf(content), ElementsAre("# head", "a unix y - - - 2 new\n  -o x=y", "# tail",
                                              "a inet - - - - - other"));
    const auto got = content.getModule("a", ModuleType::unix);
    EXPECT_EQ(got.first, replaced);
    EXPECT_EQ(got.second, "a unix y - - - 2 new\n  -o x=y");
    EXPECT_EQ(content.getModule("a", ModuleType::inet).first, added);
    EXPECT_EQ(content.text(), "# head\na unix y - - - 2 new\n  -o x=y\n# tail\na inet - - - - - "
                              "other\n");
}

// removeModule returns false and leaves the lines as they were when the name, or only the type,
// does not match. On success it drops the entry's line together with its continuation, keeping the
// comment and the final empty line that follow it.
TEST(MasterCfContent, RemoveModuleTakesOnlyItsOwnLine) {
    MasterCfContent content;
    ASSERT_TRUE(parseText("a unix - - n - - one\n  -o x=y\n# c\nb unix - - n - - two\n", content));
    const std::vector<std::string> before = linesOf(content);

    EXPECT_FALSE(content.removeModule("c", ModuleType::unix));
    EXPECT_FALSE(content.removeModule("a", ModuleType::inet));
    EXPECT_EQ(linesOf(content), before);

    EXPECT_TRUE(content.removeModule("a", ModuleType::unix));
    EXPECT_THAT(linesOf(content), ElementsAre("# c", "b unix - - n - - two", ""));
    EXPECT_FALSE(content.hasModule("a", ModuleType::unix));
    EXPECT_EQ(content.modules().size(), 1U);
    // A second removal of the same key finds nothing.
    EXPECT_FALSE(content.removeModule("a", ModuleType::unix));

    // Adding it again appends it: the place it had is gone with it.
    content.addModule(entry("a", ModuleType::unix, u, u, u, -1, false, -1, {"x"}),
                      "a unix - - - - - x");
    EXPECT_THAT(linesOf(content),
                ElementsAre("# c", "b unix - - n - - two", "", "a unix - - - - - x"));
}

// With no lines at all, text() still writes one empty line. After the only entry is removed the
// content is back to "\n", and that text parses again.
TEST(MasterCfContent, AContentWithoutLinesIsWrittenAsOneEmptyLine) {
    MasterCfContent content;
    EXPECT_EQ(content.text(), "\n");
    content.addModule(entry("a", ModuleType::unix, u, u, u, -1, false, -1, {"x"}),
                      "a unix - - - - - x");
    EXPECT_EQ(content.text(), "a unix - - - - - x\n");
    ASSERT_TRUE(content.removeModule("a", ModuleType::unix));
    EXPECT_EQ(content.text(), "\n");
    MasterCfContent again;
    EXPECT_TRUE(parseText(content.text(), again));
}

// A missing key throws std::out_of_range whose message names only the module, not its type. The
// second member of a found pair is the entry's text without its newline.
TEST(MasterCfContent, GetModuleOfAnUnknownEntryThrows) {
    MasterCfContent content;
    ASSERT_TRUE(parseText("smtp unix - - n - - smtp\n", content));
    try {
        (void)content.getModule("smtp", ModuleType::inet);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no such module smtp");
    }
    EXPECT_THROW((void)content.getModule("nosuch", ModuleType::unix), std::out_of_range);
    EXPECT_EQ(content.getModule("smtp", ModuleType::unix).second, "smtp unix - - n - - smtp");
}

// Ordering compares names as strings before types: "a" < "a-" < "a." because '-' sorts before '.',
// and under one name the types come out as inet, fifo, unix-dgram.
TEST(MasterCfContent, EntriesAreOrderedByNameThenType) {
    MasterCfContent content;
    ASSERT_TRUE(parseText("b unix - - - - - x\na unix-dgram - - - - - x\na fifo - - - - - x\n"
                          "a. inet - - - - - x\na inet - - - - - x\na- inet - - - - - x\n",
                          content));
    std::vector<std::string> keys;
    for (const auto& module : content.modules()) {
        // moduleTypeName gives the spelling used in master.cf, so unix_dgram prints as
        // "unix-dgram".
        keys.push_back(module.first.name + "/" + moduleTypeName(module.first.type));
    }
    EXPECT_THAT(keys, ElementsAreArray(
                          {"a/inet", "a/fifo", "a/unix-dgram", "a-/inet", "a./inet", "b/unix"}));
}

// moduleLine writes each unset flag and each -1 number as "-", adds "?" only to a set wakeup, and
// joins the command words with single spaces even when a word holds a blank. A default ModuleInfo
// gives " inet - - - - -": the empty name leaves a leading space and the empty command adds
// nothing.
TEST(MasterCfModuleLine, JoinsTheFieldsWithSingleSpaces) {
    struct Case {
        ModuleInfo info;
        std::string line;
    };
    const Case cases[] = {
        {entry("smtp", ModuleType::inet, n, u, u, -1, false, -1,
               {"smtpd", "-o smtpd_proxy_filter=127.0.0.1:10025"}),
         "smtp inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025"},
        {entry("pickup", ModuleType::fifo, n, u, n, 60, true, 1, {"pickup"}),
         "pickup fifo n - n 60? 1 pickup"},
        {entry("t", ModuleType::unix, y, y, y, 0, false, 0, {"a", "b"}), "t unix y y y 0 0 a b"},
        {entry("l", ModuleType::unix_dgram, n, u, n, -1, false, 1, {"postlogd"}),
         "l unix-dgram n - n - 1 postlogd"},
        // No "?" without a wakeup time.
        {entry("p", ModuleType::pass, u, n, u, -1, true, 7, {"x"}), "p pass - n - - 7 x"},
        {ModuleInfo(), " inet - - - - -"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moduleLine(c.info), c.line);
    }
    // A line whose words hold no blank reads back as the entry it was made from.
    for (const Case& c : std::vector<Case>(cases + 1, cases + 4)) {
        MasterCfContent content;
        ASSERT_TRUE(parseText(c.line, content)) << c.line;
        EXPECT_EQ(content.getModule(c.info.name, c.info.type).first, c.info);
    }
}

// operator== compares the flags and wakeupIfUsed, since changing either makes a difference. The
// two enum values are fixed here, so reordering ModuleType breaks this test.
TEST(MasterCfModuleLine, ADefaultEntryHasEveryFieldUnset) {
    const ModuleInfo info;
    EXPECT_EQ(info, entry("", ModuleType::inet, u, u, u, -1, false, -1, {}));
    EXPECT_NE(info, entry("", ModuleType::inet, n, u, u, -1, false, -1, {}));
    EXPECT_NE(info, entry("", ModuleType::inet, u, u, u, -1, true, -1, {}));
    EXPECT_STREQ(moduleTypeName(ModuleType::inet), "inet");
    EXPECT_EQ(static_cast<int>(ModuleType::unix), 1);
    EXPECT_EQ(static_cast<int>(ModuleType::unix_dgram), 4);
}

} // namespace
