// The parts of the main.cf manager that need no Postfix: the diagnostics classifier, list
// splitting and joining, the mynetworks rewriting rule and the two list filters.
#include "postfix/MainCfManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zavik::mail::postfix;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

TEST(MainCfCheckOutput, ClassifiesPostfixDiagnostics) {
    struct Case {
        const char* text;
        bool strict;
        bool clean;
    };
    const Case cases[] = {
        {"", false, true},
        {"", true, true},
        {"postmap: fatal: open x: No such file", false, false},
        {"postconf: warning: x: unknown parameter", false, true},
        {"postconf: warning: x: unknown parameter", true, true},
        {"postsuper: panic: myfree: corrupt or unallocated memory block", false, false},
        {"postmap: error: open database x.db: Permission denied", false, false},
        // Not the "program: severity: text" shape: the severity is not recognised.
        {"fatal: x", false, true},
        {"postmap: fatal: no text after it", false, false},
        {"postmap: fatal:", false, false},
        {"postmap:", false, true},
        {"postmap:fatal: x", false, false},
        {"postmap:    fatal: x", false, false},
        {"no diagnostic here at all", true, true},
        // A warning among other lines, or an error on a later line or a last line without a line
        // feed.
        {"postconf: warning: a: unknown parameter\npostconf: warning: b: unknown parameter\n",
         false, true},
        {"postmap: warning: x\npostmap: fatal: y: z", false, false},
        {"line one\n\npostmap: error: bad: thing\n", false, false},
        // strict: every other severity word counts.
        {"postmap: info: x: y", false, true},
        {"postmap: info: x: y", true, false},
        {"postmap: warning x: y", true, false},
        // The message text may hold ": fatal:" without making the line an error.
        {"postmap: warning: key: fatal: looking", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkOutput(c.text, c.strict), c.clean)
            << '"' << c.text << "\" strict=" << c.strict;
    }
}

TEST(MainCfLists, SplitAndJoin) {
    EXPECT_THAT(splitPlainList("a b,c"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(splitPlainList("a, b  c,b"), ElementsAre("a", "b", "c", "b"));
    EXPECT_THAT(splitPlainList(",\t a ,, b, "), ElementsAre("a", "b"));
    EXPECT_THAT(splitPlainList(""), IsEmpty());
    EXPECT_THAT(splitPlainList(" ,\t"), IsEmpty());

    EXPECT_THAT(splitCompoundList("permit_mynetworks,  check_client_access  pcre:/x.re ,,reject"),
                ElementsAre("permit_mynetworks", "check_client_access  pcre:/x.re", "reject"));
    EXPECT_THAT(splitCompoundList(" , ,"), IsEmpty());
    EXPECT_THAT(splitCompoundList("a\tb\n"), ElementsAre("a\tb"));

    EXPECT_EQ(joinList({}), "");
    EXPECT_EQ(joinList({"a"}), "a");
    EXPECT_EQ(joinList({"a", "b c", "d"}), "a, b c, d");
}

TEST(MainCfMynetworks, BaseAddsOnlyANonLoopbackFirstAddress) {
    EXPECT_EQ(mynetworksBase(""), "127.0.0.0/8");
    EXPECT_EQ(mynetworksBase("127.0.0.1"), "127.0.0.0/8");
    EXPECT_EQ(mynetworksBase("127.1.2.3"), "127.0.0.0/8");
    EXPECT_EQ(mynetworksBase("192.0.2.7"), "127.0.0.0/8, 192.0.2.7/32");
    EXPECT_EQ(mynetworksBase("12.7.0.1"), "127.0.0.0/8, 12.7.0.1/32");
}

TEST(MainCfMynetworks, ComputedDefaultNeverShows) {
    const std::string d = "127.0.0.0/8 192.0.2.0/24 [::1]/128";
    const std::string b = "127.0.0.0/8, 192.0.2.7/32";
    struct Case {
        std::string current;
        bool configured;
        std::string expected;
    };
    const Case cases[] = {
        // Whatever Postfix computed when main.cf does not set it, shorter or longer.
        {d, false, b},
        {"127.0.0.1/32", false, b},
        {d + " 10.9.8.0/24 172.16.0.0/12", false, b},
        {d, true, b},
        {d + ", 10.0.0.0/8", true, b + ", 10.0.0.0/8"},
        // Text in front of the default is dropped, text after it kept as it is.
        {"172.16.0.0/12 " + d + " hash:/p", true, b + " hash:/p"},
        // Lists without the default are the administrator's own, however short: what an edit
        // wrote must read back with its networks.
        {"10.0.0.0/8", true, "10.0.0.0/8"},
        {"127.0.0.0/8, 10.0.0.0/8", true, "127.0.0.0/8, 10.0.0.0/8"},
        {"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16", true,
         "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rewriteMynetworks(c.current, c.configured, d, b), c.expected)
            << c.current << " configured=" << c.configured;
    }
}

// Runs a filter the way filterStringValues does, on a value already read.
template <class Filter> std::vector<std::string> applyFilter(const std::string& value, Filter& f) {
    std::vector<std::string> list;
    for (const std::string& element : splitCompoundList(value)) {
        if (f.keep(element)) {
            list.push_back(element);
        }
    }
    f.append(list);
    return list;
}

TEST(MainCfFilters, CompoundAppenderAddsOnlyAMissingElement) {
    SingleCompoundStringValueAppender present("check_client_access", "pcre:/x.re");
    EXPECT_THAT(applyFilter("permit,check_client_access pcre:/x.re ,reject", present),
                ElementsAre("permit", "check_client_access pcre:/x.re", "reject"));
    EXPECT_FALSE(present.needsWrite());

    // Different inner spacing is a different element.
    SingleCompoundStringValueAppender absent("check_client_access", "pcre:/x.re");
    EXPECT_THAT(
        applyFilter("permit, check_client_access  pcre:/x.re", absent),
        ElementsAre("permit", "check_client_access  pcre:/x.re", "check_client_access pcre:/x.re"));
    EXPECT_TRUE(absent.needsWrite());

    // A key and empty argument match an element of the bare key.
    SingleCompoundStringValueAppender bare("reject", "");
    EXPECT_THAT(applyFilter("reject", bare), ElementsAre("reject"));
    EXPECT_FALSE(bare.needsWrite());
}

TEST(MainCfFilters, RblFilterReplacesEveryRblElement) {
    const std::vector<std::string> hosts{"a.example", "", "b.example"};
    SetRBLFilter<std::vector<std::string>::const_iterator> filter(hosts.begin(), hosts.end());
    EXPECT_THAT(applyFilter("permit_mynetworks, reject_rbl_client old.example, "
                            "check_x reject_rbl_client_y, reject",
                            filter),
                ElementsAre("permit_mynetworks", "reject", "reject_rbl_client a.example",
                            "reject_rbl_client b.example"));
    EXPECT_TRUE(filter.needsWrite());

    const std::vector<std::string> none;
    SetRBLFilter<std::vector<std::string>::const_iterator> clear(none.begin(), none.end());
    EXPECT_THAT(applyFilter("reject_rbl_client x, permit", clear), ElementsAre("permit"));
    EXPECT_TRUE(clear.needsWrite());
}

} // namespace
