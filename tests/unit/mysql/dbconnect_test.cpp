// The connection options without a server: the process-wide compatibility flag and the
// message of a SET NAMES that cannot be sent.
#include "mysql/dbconnect.h"

#include <gtest/gtest.h>

TEST(DbConnect, CompatibilityFlagIsSetEvenWhenSetNamesFails) {
    // Nothing in this binary reaches a server, so the flag is still untouched here.
    EXPECT_EQ(zavik_db_mysql41_compatible_raw(), -1);
    char message[200] = {};
    EXPECT_EQ(zavik_db_set_options(nullptr, message, sizeof message), -1);
    EXPECT_STREQ(message, "DB error (set names query): unknown error");
    EXPECT_EQ(zavik_db_mysql41_compatible_raw(), 1);
}
