// The path component check: what it refuses, and that the refusal names the value in a form that
// cannot forge further lines of output.
#include "common/path_component.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Only the empty string, "." and "..", and values containing '/' or a NUL byte are refused; other
// dots, '@', blanks, UTF-8 and even a line feed pass. The s suffix keeps embedded NULs inside the
// std::string.
TEST(PathComponent, RefusesOnlyNamesThatLeaveOrCutTheirDirectory) {
    using namespace std::string_literals;
    const struct {
        std::string value;
        bool usable;
    } cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"../etc", false},
        {"a/b", false},
        {"a/", false},
        {"/a", false},
        {"a\0b"s, false},
        {"\0"s, false},
        {"...", true},
        {".hidden", true},
        {"a..b", true},
        {"user@example.com", true},
        {"90-autoresponder-Ab3dE9", true},
        {"b\xc3\xa4r", true},
        {"with blank", true},
        {"line\nfeed", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zavik::isPathComponent(c.value), c.usable) << '"' << c.value << '"';
        // checkPathComponent returns an empty string for a usable value and a message otherwise.
        EXPECT_EQ(zavik::checkPathComponent("hook", c.value).empty(), c.usable)
            << '"' << c.value << '"';
    }
}

TEST(PathComponent, MessageNamesTheValueWithControlBytesEscaped) {
    using namespace std::string_literals;
    EXPECT_EQ(zavik::checkPathComponent("handler hook", "../x"),
              "Invalid handler hook '../x': a file name cannot contain \"/\"");
    EXPECT_EQ(zavik::checkPathComponent("priority", ".."),
              "Invalid priority '..': a file name cannot be \".\" or \"..\"");
    EXPECT_EQ(zavik::checkPathComponent("template", ""),
              "Invalid template '': a file name cannot be empty");
    // The value holds both a NUL and '/', and the NUL reason is given. Control bytes and 0x7f are
    // written as \x with two lowercase hex digits, so the line feed cannot start a new output
    // line.
    EXPECT_EQ(zavik::checkPathComponent("domain", "a\0/\nb\x7f"s),
              "Invalid domain 'a\\x00/\\x0ab\\x7f': a file name cannot contain a NUL byte");
}

} // namespace
