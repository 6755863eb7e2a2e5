// The SPF settings on the sandbox's own /etc/vop-spf: which files a call writes, their exact
// bytes, and the stop at the first file that cannot be written, with the files before it kept
// and those after it untouched. Every test starts from an empty /etc/vop-spf.
#include "mail/spf_control.h"

#include "mail/config_files_support.h"
#include "mail/mail_storage_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace mailvane_test;

namespace {

const std::string kDir = "/etc/vop-spf";

Captured inChild(const std::function<int()>& fn) {
    return runCaptured([&] { return fn() & 0xff; });
}

class SpfSettings : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("MAILVANE_SANDBOX"), nullptr) << "runs only inside scripts/sandbox";
        emptyDirectory(kDir);
    }
    void TearDown() override { emptyDirectory(kDir); }
};

TEST_F(SpfSettings, OnlyTheGivenValuesAreWritten) {
    const Captured rules =
        inChild([] { return update_spf(nullptr, "a mx -all", nullptr, nullptr); });
    EXPECT_EQ(rules.status, 0) << rules.err;
    EXPECT_EQ(listDir(kDir), "spfrules");
    EXPECT_EQ(readFile(SPF_RULES_FILE), "a mx -all");
    EXPECT_EQ(ownership(SPF_RULES_FILE), "root:root 0644");

    const Captured all =
        inChild([] { return update_spf("2", "", "v=spf1 a/24 mx/24 ptr", "%{i}"); });
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(listDir(kDir), "spfbehavior spfexp spfguess spfrules");
    EXPECT_EQ(readFile(SPF_BEHAVIOR_FILE), "2");
    EXPECT_EQ(readFile(SPF_RULES_FILE), "") << "the empty value clears the setting";
    EXPECT_EQ(readFile(SPF_GUESS_FILE), "v=spf1 a/24 mx/24 ptr");
    EXPECT_EQ(readFile(SPF_EXP_FILE), "%{i}");

    const Captured none = inChild([] { return update_spf(nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(readFile(SPF_BEHAVIOR_FILE) + readFile(SPF_GUESS_FILE), "2v=spf1 a/24 mx/24 ptr");
}

// Each file in turn cannot be written (a directory stands at its name): the files before it
// hold their new values, it and the files after it are as they were.
TEST_F(SpfSettings, TheFirstFailureStopsTheUpdate) {
    const struct {
        const char* path;
        const char* parameter;
    } order[] = {
        {SPF_BEHAVIOR_FILE, "spf_behavior"},
        {SPF_RULES_FILE, "spf_rules"},
        {SPF_GUESS_FILE, "spf_guess"},
        {SPF_EXP_FILE, "spf_exp"},
    };
    for (std::size_t failing = 0; failing < 4; ++failing) {
        emptyDirectory(kDir);
        for (const auto& setting : order)
            writeFile(setting.path, "old");
        ASSERT_EQ(unlink(order[failing].path), 0);
        ASSERT_EQ(mkdir(order[failing].path, 0755), 0);

        const Captured run = inChild([] { return update_spf("new", "new", "new", "new"); });
        EXPECT_EQ(run.status, 255) << order[failing].parameter;
        EXPECT_TRUE(
            startsWith(run.err, "Unable to close file " + std::string(order[failing].path)));
        EXPECT_NE(run.err.find(std::string("\nUnable to update '") + order[failing].parameter +
                               "' parameter\n"),
                  std::string::npos)
            << run.err;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i == failing) {
                EXPECT_TRUE(S_ISDIR(lstatOf(order[i].path).st_mode));
            } else {
                EXPECT_EQ(readFile(order[i].path), i < failing ? "new" : "old") << order[i].path;
            }
        }
        EXPECT_EQ(listDir(kDir), "spfbehavior spfexp spfguess spfrules");
    }
}

} // namespace
