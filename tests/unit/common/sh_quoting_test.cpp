// Shell quoting, checked by the text it produces and by what a real POSIX shell makes of it.
#include "common/sh_quoting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// What /bin/sh passes to printf when word is the argument of the command line.
std::string throughShell(const std::string& word) {
    const std::string command = "printf '%s' " + word;
    // The shell is the thing under test here.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose); // NOLINT
    if (!pipe)
        return "(popen failed)";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0)
        out.append(buf, n);
    return out;
}

} // namespace

TEST(ShQuote, EscapesShellSyntaxOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain-word_1.2/x", "plain-word_1.2/x"},
        {"a b$c", "a\\ b\\$c"},
        {"\n", "'\n'"},
        {"it's \"x\"", "it\\'s\\ \\\"x\\\""},
        {"\t#&()*;<>?[\\`|~", "\\\t\\#\\&\\(\\)\\*\\;\\<\\>\\?\\[\\\\\\`\\|\\~"},
        {"\xc3\xa9\xff", "\xc3\xa9\xff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zavik::sh_quote(c.in), c.out) << c.in;
}

TEST(ShQuote, ShellGivesBackEveryByte) {
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string hostile[] = {
        all,
        "$(echo pwned) `id` ${HOME} ; rm -rf x & echo | cat > y",
        "line one\nline two\n",
        "'single' \"double\" \\back\\ ~user *.c [ab]? # comment",
    };
    for (const std::string& text : hostile)
        EXPECT_EQ(throughShell(zavik::sh_quote(text)), text);
}

TEST(CheckShellArg, TrueOnlyWhenNothingNeedsQuoting) {
    EXPECT_TRUE(check_shell_arg_nothrow(nullptr));
    EXPECT_TRUE(check_shell_arg_nothrow(""));
    EXPECT_TRUE(check_shell_arg_nothrow("example.com/user-1_x@\xc3\xa9"));
    for (const char* s : {"a b", "a\nb", "$x", "a'b", "~", "x\\"})
        EXPECT_FALSE(check_shell_arg_nothrow(s)) << s;
}
