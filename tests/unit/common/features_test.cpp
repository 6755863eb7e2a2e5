// Feature lines as the panel reads them from standard output.
#include "common/features.h"

#include <gtest/gtest.h>

#include <string>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Only the exact strings true and false go out bare; any other value, even True, one with a
// trailing space or an empty one, is wrapped in double quotes, and the call returns 0 each time.
TEST(PrintFeature, BooleansBareEverythingElseQuoted) {
    struct Case {
        const char* value;
        const char* line;
    };
    const Case cases[] = {
        {"true", "$features['a'] = true;\n"},     {"false", "$features['a'] = false;\n"},
        {"True", "$features['a'] = \"True\";\n"}, {"true ", "$features['a'] = \"true \";\n"},
        {"", "$features['a'] = \"\";\n"},         {"postfix", "$features['a'] = \"postfix\";\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout();
        const int rc = print_feature("a", c.value);
        EXPECT_EQ(GetCapturedStdout(), c.line) << c.value;
        EXPECT_EQ(rc, 0);
    }
}

// Each pair becomes 'key'=>'value' followed by a comma, the last pair too; a count of 0 gives
// array() even with pairs at hand.
TEST(PrintFeatureArray, PairsInOneLine) {
    const char* const pairs[][2] = {{"smtp", "yes"}, {"pop3", "no"}};
    CaptureStdout();
    EXPECT_EQ(print_feature_array("services", 2, pairs), 0);
    EXPECT_EQ(print_feature_array("none", 0, pairs), 0);
    EXPECT_EQ(GetCapturedStdout(), "$features['services'] = array('smtp'=>'yes','pop3'=>'no',);\n"
                                   "$features['none'] = array();\n");
}
