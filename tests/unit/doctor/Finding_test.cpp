// The finding printer: every format keeps one finding on one line whatever the names hold, and
// JSON strings are valid JSON.
#include "doctor/Finding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace zavik::doctor;

namespace {

// The key holds a newline, a quote, a backslash, a tab and a control byte, which each format must
// escape. The JSON expectation below shows which positional fields are store, domain, key,
// expected, found and mend. The last field is the advisory flag.
Finding hostile() {
    Finding f{Kind::extraRecord,
              "virtual",
              "example.com",
              "a\nb\"c\\d\te\x01@example.com",
              "",
              "x@y",
              "mailvane-doctor repair --domain=example.com",
              "",
              "",
              false};
    return f;
}

} // namespace

TEST(DoctorFindings, JsonStringsEscapeWhatWouldBreakThem) {
    EXPECT_EQ(jsonString("plain"), "\"plain\"");
    EXPECT_EQ(jsonString("a\"b\\c\nd\te\x01\x7f"), "\"a\\\"b\\\\c\\nd\\te\\u0001\\u007f\"");
    // Bytes of UTF-8 text pass unchanged.
    EXPECT_EQ(jsonString("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(DoctorFindings, EveryFormatKeepsAFindingOnOneLine) {
    // Each format prints two findings, so exactly two newlines prove that no embedded newline
    // reached the output.
    for (const Format format : {Format::text, Format::json, Format::tsv}) {
        std::ostringstream out;
        Finding advisory = hostile();
        advisory.advisory = true;
        printFindings(out, {hostile(), advisory}, format);
        const std::string text = out.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    }
    std::ostringstream json;
    printFindings(json, {hostile()}, Format::json);
    // A non-advisory extraRecord finding prints severity "drift". An empty expected value stays ""
    // in JSON.
    EXPECT_EQ(json.str(),
              "{\"severity\":\"drift\",\"store\":\"virtual\",\"domain\":\"example.com\","
              "\"key\":\"a\\nb\\\"c\\\\d\\te\\u0001@example.com\",\"expected\":\"\","
              "\"found\":\"x@y\",\"mend\":\"mailvane-doctor repair "
              "--domain=example.com\"}\n");
    std::ostringstream text;
    Finding advisory = hostile();
    advisory.advisory = true;
    printFindings(text, {advisory}, Format::text);
    // rfind with position 0 is a prefix check: an advisory text line begins with "advisory" and
    // the store.
    EXPECT_EQ(text.str().rfind("advisory virtual ", 0), 0u) << text.str();
    // In text, an empty expected value prints as "(absent)".
    EXPECT_NE(text.str().find("expected (absent), found x@y; mend: "), std::string::npos);
}
