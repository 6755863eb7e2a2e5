// String helpers: trimming, lower-case copies and the string list.
#include "common/string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Walks a NULL-terminated array of C strings into a vector. A null list gives an empty vector, so
// an empty result alone does not tell a null list from an empty one.
std::vector<std::string> toVector(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p != nullptr && *p != nullptr; ++p)
        out.emplace_back(*p);
    return out;
}

// The cases show the rules of string_split: runs of delimiters at the start are skipped, a
// trailing delimiter gives one empty token, and empty or all-delimiter text gives a single empty
// token. For example, ",one,,two," gives "one", "two" and "". With an empty delimiter set, the
// whole text comes back as one token.
TEST(StringSplit, TokensBetweenDelimiterRuns) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {",one,,two", ",", {"one", "two"}},
        {",one,,two,", ",", {"one", "two", ""}},
        {"", ",", {""}},
        {",,,", ",", {""}},
        {"a, b ,c", ", ", {"a", "b", "c"}},
        {"no delimiter here", ",", {"no delimiter here"}},
        {"x,y", "", {"x,y"}},
    };
    for (const Case& c : cases) {
        // ASSERT_NE stops the test before toVector or free_array could be given a null list.
        char** list = string_split(c.text, c.delimiters);
        ASSERT_NE(list, nullptr) << c.text;
        EXPECT_EQ(toVector(list), c.tokens) << '"' << c.text << '"';
        free_array(list);
    }
    // Null text gives a null result, not a list.
    EXPECT_EQ(string_split(nullptr, ","), nullptr);
}

TEST(StringToMas, AppendsCopiesToNewAndExistingLists) {
    char word[] = "first";
    // A null list makes string_to_mas start a new array; it returns the array, which may have
    // moved.
    char** list = string_to_mas(nullptr, word);
    ASSERT_NE(list, nullptr);
    // "first" is still expected below, so string_to_mas must have stored its own copy of the word.
    word[0] = 'X'; // the list holds a copy
    list = string_to_mas(list, "second");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(toVector(list), (std::vector<std::string>{"first", "second"}));
    // The list stays NULL-terminated after each append.
    EXPECT_EQ(list[2], nullptr);

    // string_to_mas also appends to arrays that string_split made, and free_array frees arrays
    // from either function.
    char** split = string_split("a,b", ",");
    split = string_to_mas(split, "c");
    EXPECT_EQ(toVector(split), (std::vector<std::string>{"a", "b", "c"}));
    free_array(split);
    free_array(list);
    // free_array accepts null.
    free_array(nullptr);
}

TEST(ZavikTrim, TrimsInPlaceOnBothSides) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  value with  inner blanks \t\r\n", "value with  inner blanks"},
        {"plain", "plain"},
        {"", ""},
        {" \t\n ", ""},
    };
    for (const Case& c : cases) {
        // zavik_trim writes into its argument, so the text is copied into a writable buffer that
        // ends in a NUL.
        std::vector<char> buffer(c.text.begin(), c.text.end());
        buffer.push_back('\0');
        // The result may point past leading blanks into the buffer. The check below measures the
        // buffer from its own start. For "  plain \n" it keeps the two leading spaces and ends
        // after the last non-blank byte, so its length is 7. For all-blank text the length is 0.
        const char* result = zavik_trim(buffer.data());
        EXPECT_EQ(std::string(result), c.trimmed) << '"' << c.text << '"';
        // Trailing space is overwritten inside the caller's buffer.
        EXPECT_EQ(std::string(buffer.data()).size(),
                  c.text.find_first_not_of(" \t\r\n") == std::string::npos
                      ? 0
                      : c.text.find_last_not_of(" \t\r\n") + 1);
    }
    // Null in gives null out.
    EXPECT_EQ(zavik_trim(nullptr), nullptr);
}

TEST(StrtolowerDynamic, LowerCaseCopyOfAsciiLetters) {
    const char original[] = "MiXeD.Example.COM-\xC3\x84";
    // The copy is heap memory that the caller frees with std::free. Only ASCII letters change; the
    // bytes C3 84 pass through, and the original stays as it was.
    char* lower = strtolower_dynamic(original);
    ASSERT_NE(lower, nullptr);
    EXPECT_STREQ(lower, "mixed.example.com-\xC3\x84");
    EXPECT_STREQ(original, "MiXeD.Example.COM-\xC3\x84");
    std::free(lower);
    EXPECT_EQ(strtolower_dynamic(nullptr), nullptr);
}

} // namespace

// Unlike string_split, splitWords returns a vector and drops empty runs. So ",," gives no words at
// all, where string_split gives one empty token.
TEST(SplitWords, RunsBetweenSeparatorsWithoutEmptyOnes) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(zavik::splitWords("a, b,,c ", ", "), (Words{"a", "b", "c"}));
    EXPECT_EQ(zavik::splitWords(",,", ","), Words{});
    EXPECT_EQ(zavik::splitWords("", ","), Words{});
    EXPECT_EQ(zavik::splitWords("one", ", "), Words{"one"});
    EXPECT_EQ(zavik::splitWords("x\ty z", " \t"), (Words{"x", "y", "z"}));
}
