// Batched table changes in their four modes against the real postmap: when changes reach the
// tables, in which order, and what a failed or abandoned batch leaves.
#include "postfix/BatchDatabaseHelper.h"

#include "postfix/tables_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

using namespace mailvane_test;
using zavik::mail::postfix::BatchDatabaseHelper;
using zavik::mail::postfix::BatchMode;
using zavik::mail::postfix::BatchTiming;
using zavik::mail::postfix::PostfixConfigurationError;
using zavik::mail::postfix::PostfixDatabaseError;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Keys = std::list<std::string>;

// A map type postmap does not know: any run on it fails.
const std::string failingTable = "nosuchtype:" + tableDir + "nosuchtype";

TEST(BatchImmediate, AddModeMergesEachChangeAtOnce) {
    ScratchTable t("batch-immediate-add");
    t.create({{"a", "1"}, {"b", "2"}});
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);

    batch.addChange(t.name(), "c", "3");
    EXPECT_EQ(t.dump(), (Records{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    const std::list<std::pair<std::string, std::string>> records = {{"a", "10"}, {"d", "4"}};
    batch.addChanges(t.name(), records.begin(), records.end());
    EXPECT_EQ(t.dump(), (Records{{"a", "10"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
    const Keys keys = {"b", "c"};
    batch.removeChanges(t.name(), keys.begin(), keys.end());
    EXPECT_EQ(t.dump(), (Records{{"a", "10"}, {"d", "4"}}));
    batch.commit();
    EXPECT_EQ(t.dump(), (Records{{"a", "10"}, {"d", "4"}}));

    // Empty ranges run nothing, so not even a table postmap cannot open fails.
    batch.addChanges(failingTable, records.end(), records.end());
    batch.removeChanges(failingTable, keys.end(), keys.end());
}

TEST(BatchImmediate, ReplaceModeMakesEachChangeTheWholeTable) {
    ScratchTable t("batch-immediate-replace");
    t.create({{"a", "1"}, {"b", "2"}});
    BatchDatabaseHelper batch(BatchMode::replace, BatchTiming::immediate);

    const Pairs records = {{"c", "3"}, {"d", "4"}};
    batch.addChanges(t.name(), records.begin(), records.end());
    EXPECT_EQ(t.dump(), (Records{{"c", "3"}, {"d", "4"}}));
    batch.addChange(t.name(), "e", "5");
    EXPECT_EQ(t.dump(), (Records{{"e", "5"}}));
    const Keys keys = {"e"};
    batch.removeChanges(t.name(), keys.begin(), keys.end());
    EXPECT_EQ(t.dump(), Records{});
    EXPECT_FALSE(t.sourceLeft());
}

TEST(BatchDeferred, AddModeAppliesAdditionsThenRemovalsAtCommitInTableOrder) {
    ScratchTable virt("batch-virtual");
    ScratchTable aliases("batch-aliases");
    virt.create({{"a@x.test", "a@y.test"}, {"old@x.test", "o@y.test"}});
    aliases.create({{"_zavik_bounce_x.test", "\"|bounce\""}});
    {
        BatchDatabaseHelper batch(BatchMode::add, BatchTiming::deferred);
        batch.addChange(virt.name(), "n@x.test", "n@y.test");
        const Keys keys = {"old@x.test", "n@x.test"};
        batch.removeChanges(virt.name(), keys.begin(), keys.end());
        batch.addChange(aliases.name(), "_zavik_bounce_z.test", "\"|bounce z\"");
        batch.addChange(virt.name(), "m@x.test", "m@y.test");
        EXPECT_EQ(virt.dump(), (Records{{"a@x.test", "a@y.test"}, {"old@x.test", "o@y.test"}}));
        EXPECT_EQ(aliases.dump(), (Records{{"_zavik_bounce_x.test", "\"|bounce\""}}));

        batch.commit();
        // n@x.test was added and removed in the same batch: removals come last.
        EXPECT_EQ(virt.dump(), (Records{{"a@x.test", "a@y.test"}, {"m@x.test", "m@y.test"}}));
        EXPECT_EQ(aliases.dump(), (Records{{"_zavik_bounce_x.test", "\"|bounce\""},
                                           {"_zavik_bounce_z.test", "\"|bounce z\""}}));

        // Committed changes are gone from the batch: a second commit writes nothing.
        const timespec written = lstatOf(virt.db()).st_mtim;
        usleep(20000);
        batch.commit();
        EXPECT_EQ(lstatOf(virt.db()).st_mtim.tv_nsec, written.tv_nsec);
        EXPECT_EQ(lstatOf(virt.db()).st_mtim.tv_sec, written.tv_sec);

        batch.addChange(virt.name(), "late@x.test", "l@y.test");
    }
    // The batch went without a commit: its last change was discarded.
    EXPECT_EQ(virt.query("late@x.test"), "<none>");
}

TEST(BatchDeferred, ReplaceModeMakesTheTableHoldTheUnionOfItsChanges) {
    ScratchTable t("batch-deferred-replace");
    t.create({{"a", "1"}});
    BatchDatabaseHelper batch(BatchMode::replace, BatchTiming::deferred);
    const Pairs first = {{"b", "2"}, {"c", "3"}};
    batch.addChanges(t.name(), first.begin(), first.end());
    batch.addChange(t.name(), "d", "4");
    EXPECT_EQ(t.dump(), (Records{{"a", "1"}}));
    batch.commit();
    EXPECT_EQ(t.dump(), (Records{{"b", "2"}, {"c", "3"}, {"d", "4"}}));
    EXPECT_FALSE(t.sourceLeft());
}

TEST(BatchDeferred, RefusedChangesAreRefusedWhenGivenAndOthersStillCommit) {
    ScratchTable t("batch-deferred-refused");
    t.create({{"a", "1"}});
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::deferred);
    batch.addChange(t.name(), "b", "2");
    const Pairs bad = {{"c", "3"}, {"d", "x\ninjected y"}};
    EXPECT_THROW(batch.addChanges(t.name(), bad.begin(), bad.end()), PostfixDatabaseError);
    const Keys badKeys = {"a", "#a"};
    EXPECT_THROW(batch.removeChanges(t.name(), badKeys.begin(), badKeys.end()),
                 PostfixDatabaseError);
    batch.commit();
    EXPECT_EQ(t.dump(), (Records{{"a", "1"}, {"b", "2"}}));
}

// A failed commit ends at the failing table, keeps what was applied before it, and keeps every
// pending change, so a later commit applies them all.
TEST(BatchDeferred, AFailedCommitStopsAtTheFailingTableAndKeepsItsChanges) {
    ScratchTable early("batch-early");
    ScratchTable late("zz-batch-late");
    const std::string failing = "hash:" + tableDir + "batch-missing/t";
    early.create({{"a", "1"}});
    late.create({{"z", "1"}});
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::deferred);
    // Given in descending order; applied in ascending order of table name.
    batch.addChange(late.name(), "y", "2");
    batch.addChange(failing, "k", "v");
    batch.addChange(early.name(), "b", "2");
    const Keys keys = {"a"};
    batch.removeChanges(early.name(), keys.begin(), keys.end());

    EXPECT_THROW(batch.commit(), PostfixConfigurationError);
    EXPECT_EQ(early.dump(), (Records{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(late.dump(), (Records{{"z", "1"}}));

    ASSERT_EQ(mkdir((tableDir + "batch-missing").c_str(), 0755), 0);
    batch.commit();
    EXPECT_EQ(early.dump(), (Records{{"b", "2"}}));
    EXPECT_EQ(late.dump(), (Records{{"y", "2"}, {"z", "1"}}));
    std::filesystem::remove_all(tableDir + "batch-missing");
}

} // namespace
