// The record filters: the element rules, the list and key/value splitting around them, and the
// compositions the mail model runs over its tables.
#include "postfix/ElementsFilter.h"
#include "postfix/KeyValueFilter.h"
#include "postfix/NotInDomainFilter.h"
#include "postfix/ReplaceDomainPart.h"
#include "postfix/ReplaceDomainPath.h"
#include "postfix/ReplaceElementFilterRef.h"
#include "postfix/ValueListFilter.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>

using namespace zavik::mail::postfix::database;

namespace {

// The filters that hold references must not be built from temporaries.
static_assert(!std::is_constructible_v<ReplaceElementFilterRef, std::string, const std::string&>);
// A pair of literals would become temporary std::strings bound to the filter's references, so
// const char* arguments are refused as well.
static_assert(!std::is_constructible_v<ReplaceElementFilterRef, const char*, const char*>);
// ReplaceDomainPart takes two names and a subdomain flag; a temporary as its second name is
// refused the same way.
static_assert(!std::is_constructible_v<ReplaceDomainPart, const std::string&, std::string, bool>);
static_assert(!std::is_constructible_v<ReplaceDomainPath, std::string, std::string>);
// With two lvalue references the type is constructible, so the refusals above come from the
// temporaries and not from the argument count.
static_assert(std::is_constructible_v<ReplaceDomainPath, const std::string&, const std::string&>);

// What a filter made of a line, and what it wrote to std::clog.
struct Result {
    // The filter's verdict for the line.
    bool kept;
    // The rewritten line when kept; empty when dropped, whatever the filter left in it, so a
    // case's "" result stands for a dropped line.
    std::string line;
    // Everything the filter wrote to std::clog during the one call.
    std::string log;
};

// The line is taken by value because the filter rewrites it in place.
template <class Filter> Result apply(const Filter& filter, std::string line) {
    std::ostringstream log;
    // std::clog is pointed at the local stream only around the call and restored before the result
    // is built, so later test output goes to the real stream.
    std::streambuf* saved = std::clog.rdbuf(log.rdbuf());
    const bool kept = filter(line);
    std::clog.rdbuf(saved);
    return {kept, kept ? line : std::string(), log.str()};
}

// Keeps every element unchanged; it serves where only the static members of a filter are
// exercised, as with isListSep.
struct Identity {
    bool operator()(std::string&) const { return true; }
};

// Drops "no" and marks every element it keeps, so the tests see which parts it was given.
struct Marker {
    // Wrapping kept elements in <> makes visible which pieces the filter cut out, and where
    // trimming happened.
    bool operator()(std::string& s) const {
        if (s == "no") {
            return false;
        }
        s = "<" + s + ">";
        return true;
    }
};

// A key with no blank after it is logged as invalid, while a blank followed only by white space
// ("k \t ") gives an empty value that is dropped silently. Blanks inside the value survive:
// "k\t\tv\tw" splits at the first run, so the value is "v\tw".
TEST(KeyValueFilter, SplitsAtTheFirstBlankTrimsTheValueAndRejoinsWithOneBlank) {
    const KeyValueFilter<Marker, Marker> filter{Marker(), Marker()};
    const struct {
        const char* line;
        bool kept;
        const char* result;
        const char* log;
    } cases[] = {
        {"k v", true, "<k> <v>", ""},
        {"k\tv", true, "<k> <v>", ""},
        {"k \t  a, b \t ", true, "<k> <a, b>", ""},
        {"k\t\tv\tw", true, "<k> <v\tw>", ""},
        {"no v", false, "", ""},
        {"k no", false, "", ""},
        {"k", false, "", "invalid key/value 'k'\n"},
        {"", false, "", "invalid key/value ''\n"},
        {"k \t ", false, "", ""},
    };
    // Each case checks verdict, rewritten line and log text together.
    for (const auto& c : cases) {
        const Result r = apply(filter, c.line);
        EXPECT_EQ(r.kept, c.kept) << c.line;
        EXPECT_EQ(r.line, c.result) << c.line;
        EXPECT_EQ(r.log, c.log) << c.line;
    }
}

// A line is split as postmap reads it, and a line postmap would not read back as the record
// written for it is no record: written as it came, it would continue the record before it, be a
// comment, or be cut at the NUL byte.
TEST(KeyValueFilter, ReadsLinesAsPostmapDoesAndDropsWhatCannotBeWrittenBack) {
    // Vertical tab and form feed split like a blank, and a trailing CR is trimmed. A leading
    // blank, a leading '#' or any NUL byte drops the line with a log message, while '#' after the
    // key is kept as part of the value.
    const KeyValueFilter<Marker, Marker> filter{Marker(), Marker()};
    const struct {
        std::string line;
        const char* result; // null: dropped and reported
    } cases[] = {
        {"k\vv", "<k> <v>"},
        {"k\fv w", "<k> <v w>"},
        {"k v\r", "<k> <v>"},
        {"k \r\v", nullptr},
        {" k v", nullptr},
        {"\tk v", nullptr},
        {"#k v", nullptr},
        {"k v #c", "<k> <v #c>"},
        {std::string("k\0x v", 5), nullptr},
        {std::string("k v\0x", 5), nullptr},
    };
    for (const auto& c : cases) {
        const Result r = apply(filter, c.line);
        EXPECT_EQ(r.kept, c.result != nullptr) << c.line;
        EXPECT_EQ(r.line, c.result != nullptr ? c.result : "") << c.line;
        // An empty value is dropped without a word, like the one of "k \t ".
        const bool reported = c.result == nullptr && c.line != "k \r\v";
        // Every other dropped case must leave some message in the log; its wording is not checked
        // here.
        EXPECT_EQ(r.log.empty(), !reported) << c.line;
    }
}

// Runs of commas and white space count as one separator, empty elements are skipped, and survivors
// are joined with ", ". The list is dropped only when no element is left: "a, no ,b" keeps two,
// while "no no" keeps none.
TEST(ValueListFilter, SplitsAtCommasAndWhiteSpaceAndJoinsWithCommaBlank) {
    const ValueListFilter<Marker> filter{Marker()};
    const struct {
        const char* value;
        bool kept;
        const char* result;
    } cases[] = {
        {"a@d.test,  ,b@e.test", true, "<a@d.test>, <b@e.test>"},
        {"a b\tc\n d\v\f\re,,f", true, "<a>, <b>, <c>, <d>, <e>, <f>"},
        {",a,", true, "<a>"},
        {"a, no ,b", true, "<a>, <b>"},
        {"no no", false, ""},
        {", ,", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const Result r = apply(filter, c.value);
        EXPECT_EQ(r.kept, c.kept) << c.value;
        EXPECT_EQ(r.line, c.result) << c.value;
    }
    // Each of the seven separator characters is checked one by one against the static predicate.
    for (const char sep : std::string(",\t\n\v\f\r ")) {
        EXPECT_TRUE(ValueListFilter<Identity>::isListSep(sep)) << int(sep);
    }
    // '@', '.', '_' and '-' occur inside addresses and domains, so none of them may split an
    // element.
    for (const char other : std::string("@._-;:|\"a")) {
        EXPECT_FALSE(ValueListFilter<Identity>::isListSep(other)) << other;
    }
}

// The rule returns false for an element that belongs to the domain, so it is dropped. Subdomains
// count only with the flag, matching needs a label boundary ("userd.test" and "xd.test" stay), the
// comparison is case-sensitive ("D.test" stays), and a longer suffix such as "d.test.au" stays.
TEST(ElementRules, NotInDomainDropsTheDomainAndItsAddresses) {
    const struct {
        const char* domain;
        bool withSubdomains;
        const char* element;
        bool belongs;
    } cases[] = {
        {"d.test", false, "d.test", true},
        {"d.test", false, "info@d.test", true},
        {"d.test", false, "@d.test", true},
        {"d.test", false, "info@mail.d.test", false},
        {"d.test", true, "info@mail.d.test", true},
        {"d.test", true, "mail.d.test", true},
        {"d.test", false, "mail.d.test", false},
        {"d.test", true, "userd.test", false},
        {"d.test", true, "user@xd.test", false},
        {"d.test", true, "D.test", false},
        {"d.test", true, "d.test.au", false},
        {"d.test", true, "info@d.test.au", false},
        {"d.test", true, "est", false},
    };
    for (const auto& c : cases) {
        std::string element = c.element;
        EXPECT_EQ(NotInDomainFilter(c.domain, c.withSubdomains)(element), !c.belongs)
            << c.element << " in " << c.domain << (c.withSubdomains ? " with subdomains" : "");
        // The rule only judges; it never rewrites the element it is given.
        EXPECT_EQ(element, c.element);
    }
}

TEST(ElementRules, ReplacementsRewriteOnlyWhatMatchesAndKeepEverything) {
    const std::string a = "a.test";
    const std::string b = "bb.example";
    const struct {
        bool withSubdomains;
        const char* element;
        const char* result;
    } parts[] = {
        {false, "a.test", "bb.example"},
        {false, "u@a.test", "u@bb.example"},
        {false, "@a.test", "@bb.example"},
        {false, "u@sub.a.test", "u@sub.a.test"},
        {true, "u@sub.a.test", "u@sub.bb.example"},
        {true, "sub.a.test", "sub.bb.example"},
        {true, "u@xa.test", "u@xa.test"},
        {true, "u@a.test.au", "u@a.test.au"},
        {true, "a.test@other.test", "a.test@other.test"},
    };
    for (const auto& c : parts) {
        std::string element = c.element;
        EXPECT_TRUE(ReplaceDomainPart(a, b, c.withSubdomains)(element));
        EXPECT_EQ(element, c.result) << c.element;
    }

    // The trailing slash in from is what keeps "a.test.au/" from matching; a path is rewritten
    // only when it begins with from, so "x/a.test/u/" and a bare "a.test" stay.
    const std::string from = "a.test/";
    const std::string to = "b.test/";
    const struct {
        const char* element;
        const char* result;
    } paths[] = {
        {"a.test/u/Maildir/", "b.test/u/Maildir/"},
        {"a.test.au/u/Maildir/", "a.test.au/u/Maildir/"},
        {"x/a.test/u/", "x/a.test/u/"},
        {"a.test", "a.test"},
    };
    for (const auto& c : paths) {
        std::string element = c.element;
        EXPECT_TRUE(ReplaceDomainPath(from, to)(element));
        EXPECT_EQ(element, c.result) << c.element;
    }

    // The names are held by reference, so they live in named strings for the whole loop.
    const std::string oldName = "old@a.test";
    const std::string newName = "new@a.test";
    // Only an element equal to oldName is renamed; a longer element that contains it, at either
    // end, stays.
    for (const auto& [element, result] :
         {std::pair{"old@a.test", "new@a.test"}, std::pair{"xold@a.test", "xold@a.test"},
          std::pair{"old@a.test.au", "old@a.test.au"}}) {
        std::string e = element;
        EXPECT_TRUE(ReplaceElementFilterRef(oldName, newName)(e));
        EXPECT_EQ(e, result) << element;
    }
}

// The filters as the mail model runs them over whole table lines.
TEST(ElementsFilter, RemovingADomainDropsItsKeysAndItsAddressesFromLists) {
    const ElementsFilter<NotInDomainFilter> filter{NotInDomainFilter("d.test")};
    const ElementsFilter<NotInDomainFilter> withSubdomains{NotInDomainFilter("d.test", true)};
    const ElementsFilter<NotInDomainFilter> other{NotInDomainFilter("g.test")};
    const struct {
        const ElementsFilter<NotInDomainFilter>* filter;
        const char* line;
        const char* result; // nullptr: dropped
    } cases[] = {
        {&filter, "list@e.test\ta@d.test,b@f.test", "list@e.test b@f.test"},
        {&filter, "list@e.test\ta@d.test b@d.test", nullptr},
        {&filter, "d.test\t1", nullptr},
        {&filter, "info@d.test\tx@f.test", nullptr},
        {&filter, "@d.test\tcatch@f.test", nullptr},
        {&filter, "info@mail.d.test\tx@f.test", "info@mail.d.test x@f.test"},
        {&withSubdomains, "info@mail.d.test\tx@f.test", nullptr},
        {&withSubdomains, "x@f.test\ta@mail.d.test, b@f.test", "x@f.test b@f.test"},
        {&other, "k@e.test\ta@d.test,  ,b@e.test", "k@e.test a@d.test, b@e.test"},
    };
    for (const auto& c : cases) {
        const Result r = apply(*c.filter, c.line);
        EXPECT_EQ(r.kept, c.result != nullptr) << c.line;
        EXPECT_EQ(r.line, c.result ? c.result : "") << c.line;
    }
}

TEST(ElementsFilter, RenamesMoveKeysAndListElements) {
    const std::string a = "a.test";
    const std::string b = "b.test";
    // The same domain rule renames the key and each element of the value list.
    const ElementsFilter<ReplaceDomainPart> domain{ReplaceDomainPart(a, b)};
    EXPECT_EQ(apply(domain, "u@a.test\tu@a.test, x@c.test").line, "u@b.test u@b.test, x@c.test");
    EXPECT_EQ(apply(domain, "a.test\t1").line, "b.test 1");
    EXPECT_EQ(apply(domain, "u@c.test\tv@a.test.au").line, "u@c.test v@a.test.au");

    const std::string oldName = "old@a.test";
    const std::string newName = "new@a.test";
    // The names are named strings because the filter keeps references to them.
    const ElementsFilter<ReplaceElementFilterRef> name{ReplaceElementFilterRef(oldName, newName)};
    EXPECT_EQ(apply(name, "old@a.test\told@a.test,x@a.test").line,
              "new@a.test new@a.test, x@a.test");
}

// Here each half gets its own rule and the value is not split into a list.
TEST(KeyValueFilter, MailboxRecordsAreRewrittenWholeNotAsLists) {
    const std::string oldKey = "old@a.test";
    const std::string newKey = "new@a.test";
    const std::string oldPath = "a.test/old/Maildir/";
    const std::string newPath = "a.test/new/Maildir/";
    const KeyValueFilter<ReplaceElementFilterRef, ReplaceElementFilterRef> rename{
        ReplaceElementFilterRef(oldKey, newKey), ReplaceElementFilterRef(oldPath, newPath)};
    EXPECT_EQ(apply(rename, "old@a.test\ta.test/old/Maildir/").line,
              "new@a.test a.test/new/Maildir/");
    // A value is compared as one string: an element of a list would not match.
    EXPECT_EQ(apply(rename, "old@a.test\ta.test/old/Maildir/, x").line,
              "new@a.test a.test/old/Maildir/, x");

    const std::string a = "a.test";
    const std::string b = "b.test";
    const std::string aDir = "a.test/";
    const std::string bDir = "b.test/";
    // The key moves by its domain part and the maildir path by its leading directory, so one
    // record is moved in a single pass.
    const KeyValueFilter<ReplaceDomainPart, ReplaceDomainPath> move{ReplaceDomainPart(a, b),
                                                                    ReplaceDomainPath(aDir, bDir)};
    EXPECT_EQ(apply(move, "u@a.test\ta.test/u/Maildir/").line, "u@b.test b.test/u/Maildir/");
    // A longer domain with the same start is left alone in both halves.
    EXPECT_EQ(apply(move, "u@a.test.au\ta.test.au/u/Maildir/").line,
              "u@a.test.au a.test.au/u/Maildir/");
}

} // namespace
