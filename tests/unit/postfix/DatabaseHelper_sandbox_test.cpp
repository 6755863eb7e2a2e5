// The lookup-table store against the real postmap in the sandbox: records are read back with
// postmap -s and postmap -q; failures of postmap leave the documented exception and the table as
// it was; concurrent runs lose no change.
#include "postfix/DatabaseHelper.h"
#include "postfix/ElementsFilter.h"
#include "postfix/NotInDomainFilter.h"
#include "postfix/ReplaceElementFilterRef.h"

#include "postfix/tables_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace mailvane_test;
using zavik::mail::postfix::DatabaseHelper;
using zavik::mail::postfix::PostfixDatabaseError;
using namespace zavik::mail::postfix::database;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each change to a table goes through postmap, and the result is read back both as a full dump and
// by single queries, so one check covers what was stored and the other covers what a lookup
// answers.
TEST(DatabaseHelperTable, AddRecordsMergesAndReplacesFromAnyKindOfRange) {
    ScratchTable t("add");
    t.create({{"a@x.test", "1"}, {"b@x.test", "2"}});

    // An empty range runs nothing: not even a map type postmap does not know fails.
    const Pairs none;
    // An empty range must start no postmap run at all. This call would throw if it did, because
    // postmap rejects the made-up map type.
    DatabaseHelper::addRecords("nosuchtype:" + t.source(), none.begin(), none.end());
    // The same table takes a vector, a mutable list and a const list, so addRecords is exercised
    // with several iterator types.
    Pairs vector = {{"b@x.test", "3"}, {"c@x.test", "v w"}};
    DatabaseHelper::addRecords(t.name(), vector.begin(), vector.end());
    std::list<std::pair<std::string, std::string>> list = {{"d@x.test", "4"}};
    DatabaseHelper::addRecords(t.name(), list.begin(), list.end());
    const std::list<std::pair<std::string, std::string>> constList = {{"e@x.test", "5"},
                                                                      {"e@x.test", "6"}};
    // The same key appears twice in one range. The expected dump keeps only "6", so the later pair
    // wins.
    DatabaseHelper::addRecords(t.name(), constList.begin(), constList.end());
    DatabaseHelper::addRecord(t.name(), "F@X.test", "caf\xC3\xA9@x.test");

    EXPECT_EQ(t.dump(), (Records{{"a@x.test", "1"},
                                 {"b@x.test", "3"},
                                 {"c@x.test", "v w"},
                                 {"d@x.test", "4"},
                                 {"e@x.test", "6"},
                                 {"f@x.test", "caf\xC3\xA9@x.test"}}));
    EXPECT_EQ(t.query("c@x.test"), "v w");
    EXPECT_EQ(t.query("f@x.test"), "caf\xC3\xA9@x.test");
    // Adding records must not leave the text source file beside the .db file.
    EXPECT_FALSE(t.sourceLeft());
}

TEST(DatabaseHelperTable, RemoveRecordsDeletesPresentKeysAndIgnoresAbsentOnes) {
    ScratchTable t("remove");
    // The "-" key checks that a key looking like a command-line option is still treated as a key.
    t.create({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"-", "dash"}, {"d", "4"}});

    const std::list<std::string> none;
    // As with addRecords, an empty key range must run nothing, even against an unknown map type.
    DatabaseHelper::removeRecords("nosuchtype:" + t.source(), none.begin(), none.end());
    // Absent keys in the range are skipped silently. They neither fail the call nor stop the other
    // keys from being removed.
    const std::list<std::string> keys = {"a", "absent", "c"};
    DatabaseHelper::removeRecords(t.name(), keys.begin(), keys.end());
    DatabaseHelper::removeRecord(t.name(), "absent");
    DatabaseHelper::removeRecord(t.name(), "b");
    DatabaseHelper::removeRecord(t.name(), "-");

    EXPECT_EQ(t.dump(), (Records{{"d", "4"}}));
    EXPECT_EQ(t.query("a"), "<none>");
}

TEST(DatabaseHelperTable, LookupGivesTheValuesOfTheKeysThatAreThere) {
    ScratchTable t("lookup");
    t.create({{"a@x.test", "b@x.test"}, {"-", "dash"}, {"l@x.test", "a@x.test, c@y.test"}});

    const std::map<std::string, std::string> found = DatabaseHelper::lookup(
        t.name(), {"a@x.test", "absent@x.test", "-", "L@X.test", "l@x.test"});
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"a@x.test", "b@x.test"},
                                                         {"-", "dash"},
                                                         {"L@X.test", "a@x.test, c@y.test"},
                                                         {"l@x.test", "a@x.test, c@y.test"}}));
    // Keys that are not in the table are simply left out of the result. An empty map means none of
    // them matched.
    EXPECT_TRUE(DatabaseHelper::lookup(t.name(), {"absent@x.test"}).empty());
    EXPECT_TRUE(DatabaseHelper::hasKey(t.name(), "-"));
    EXPECT_FALSE(DatabaseHelper::hasKey(t.name(), "absent@x.test"));
    // Nothing asked, nothing run; a table postmap cannot read is an error, not "absent".
    EXPECT_TRUE(DatabaseHelper::lookup("nosuchtype:" + t.source(), {}).empty());
    // Once there is a key to look up, postmap actually runs, so a map type it cannot open is
    // reported as an error.
    EXPECT_THROW(DatabaseHelper::lookup("nosuchtype:" + t.source(), {"a@x.test"}),
                 PostfixDatabaseError);
    // A key containing a space cannot be passed to postmap as one key, so it is refused.
    EXPECT_THROW(DatabaseHelper::lookup(t.name(), {"a b"}), PostfixDatabaseError);
}

TEST(DatabaseHelperTable, ReplaceRecordsLeavesExactlyTheRangeAndNoSourceFile) {
    ScratchTable t("replace");
    t.create({{"old@x.test", "1"}, {"keep@x.test", "2"}});

    const Pairs records = {{"keep@x.test", "new value"}, {"n@x.test", "a@y.test, b@y.test"}};
    DatabaseHelper::replaceRecords(t.name(), records.begin(), records.end());
    EXPECT_EQ(t.dump(),
              (Records{{"keep@x.test", "new value"}, {"n@x.test", "a@y.test, b@y.test"}}));
    EXPECT_EQ(t.query("n@x.test"), "a@y.test, b@y.test");
    EXPECT_FALSE(t.sourceLeft());

    // An empty range leaves an empty table, not an untouched one.
    DatabaseHelper::replaceRecords(t.name(), records.end(), records.end());
    EXPECT_EQ(t.dump(), Records{});
    EXPECT_FALSE(t.sourceLeft());

    // A table named without a map type: the whole name is its source path.
    const std::string plain = tableDir + "plain";
    // The expected files show that the .db file is built beside the plain path and the text source
    // at that path is removed afterwards.
    DatabaseHelper::replaceRecords(plain, records.begin(), records.end());
    EXPECT_TRUE(exists(plain + ".db"));
    EXPECT_FALSE(exists(plain));
    // An incremental change also works on a name without a map type. The .db file is then deleted
    // by hand because it lives outside any ScratchTable.
    DatabaseHelper::addRecord(plain, "x", "y");
    std::remove((plain + ".db").c_str());
}

TEST(DatabaseHelperTable, ARebuiltTableKeepsItsOwnerAndModeAndANewOneIs0644) {
    ScratchTable t("owned");
    t.create({{"a@x.test", "1"}});
    // Owner uid 1, group gid 2 and mode 0640 are set first, so that both kinds of rebuild below
    // must carry these values over to the new .db file.
    ASSERT_EQ(chown(t.db().c_str(), 1, 2), 0);
    ASSERT_EQ(chmod(t.db().c_str(), 0640), 0);
    const Pairs records = {{"b@x.test", "2"}};
    DatabaseHelper::replaceRecords(t.name(), records.begin(), records.end());
    // A filter that keeps every line still rebuilds the table, so it has to preserve owner and
    // mode too.
    DatabaseHelper::filterRecords(t.name(), [](std::string&) { return true; });
    const struct stat rebuilt = lstatOf(t.db());
    EXPECT_EQ(rebuilt.st_uid, 1u);
    EXPECT_EQ(rebuilt.st_gid, 2u);
    EXPECT_EQ(rebuilt.st_mode & 07777, 0640u);
    EXPECT_EQ(t.dump(), (Records{{"b@x.test", "2"}}));

    ScratchTable fresh("fresh");
    // A table that did not exist gets mode 0644. Its owner is expected to be uid 0, the account
    // the test runs as.
    DatabaseHelper::createEmptyTable(fresh.name());
    EXPECT_EQ(lstatOf(fresh.db()).st_mode & 07777, 0644u);
    EXPECT_EQ(lstatOf(fresh.db()).st_uid, 0u);
    EXPECT_EQ(fresh.dump(), Records{});
    EXPECT_FALSE(fresh.sourceLeft());
}

// The postfix user owns the table directory and can put a link to a file of root's at the source
// path; a rebuild replaces the name and never writes through it.
TEST(DatabaseHelperTable, RebuildsNeverWriteThroughANamePlantedAtTheSourcePath) {
    // In each round a symbolic link or a hard link to a mode-0600 file is placed at the table's
    // source path, and then one of the two rebuilding calls runs.
    ScratchTable t("planted");
    t.create({{"k", "v"}});
    const std::string victim = tableDir + "planted-victim";
    writeFile(victim, "secret\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const Pairs records = {{"k", "v"}};
    const std::function<void()> rebuilds[] = {
        [&] { DatabaseHelper::replaceRecords(t.name(), records.begin(), records.end()); },
        [&] {
            DatabaseHelper::filterRecords(
                t.name(), ElementsFilter<NotInDomainFilter>(NotInDomainFilter("nowhere.test")));
        }};
    // Every combination of link kind and rebuild runs, which makes four rounds on the same table.
    for (const bool symbolic : {true, false}) {
        for (const auto& rebuild : rebuilds) {
            ASSERT_EQ(symbolic ? symlink(victim.c_str(), t.source().c_str())
                               : link(victim.c_str(), t.source().c_str()),
                      0);
            rebuild();
            // The victim's content, mode and link count must be unchanged. A hard link counts as 2
            // because the planted name itself still exists.
            EXPECT_EQ(readFile(victim), "secret\n") << (symbolic ? "symbolic" : "hard");
            EXPECT_EQ(lstatOf(victim).st_mode & 07777, 0600u);
            EXPECT_EQ(lstatOf(victim).st_nlink, symbolic ? 1u : 2u) << "the planted name stays";
            // This unlink must succeed, which shows the planted name was still at the source path
            // after the rebuild.
            ASSERT_EQ(::unlink(t.source().c_str()), 0);
            EXPECT_FALSE(t.sourceLeft());
            // The table still holds its one record, so the rebuild read and wrote the real table
            // rather than the planted file.
            EXPECT_EQ(t.dump(), (Records{{"k", "v"}}));
        }
    }
    ::unlink(victim.c_str());
}

TEST(DatabaseHelperTable, FilterRecordsRewritesAndDropsRecordsThroughTheFilter) {
    ScratchTable t("filter");
    t.create({{"list@e.test", "a@d.test,b@f.test"},
              {"both@e.test", "a@d.test b@d.test"},
              {"d.test", "1"},
              {"info@d.test", "x@f.test"},
              {"info@mail.d.test", "x@f.test"},
              {"other@f.test", "o@f.test,  ,p@g.test"}});

    DatabaseHelper::filterRecords(t.name(),
                                  ElementsFilter<NotInDomainFilter>(NotInDomainFilter("d.test")));
    EXPECT_EQ(t.dump(), (Records{{"list@e.test", "b@f.test"},
                                 {"info@mail.d.test", "x@f.test"},
                                 {"other@f.test", "o@f.test, p@g.test"}}));
    EXPECT_EQ(t.query("list@e.test"), "b@f.test");
    EXPECT_FALSE(t.sourceLeft());

    DatabaseHelper::filterRecords(
        t.name(), ElementsFilter<NotInDomainFilter>(NotInDomainFilter("d.test", true)));
    EXPECT_EQ(t.dump(),
              (Records{{"list@e.test", "b@f.test"}, {"other@f.test", "o@f.test, p@g.test"}}));
}

// Nothing of a change with one unreadable record reaches postmap.
TEST(DatabaseHelperTable, RefusedRecordsLeaveTheTableUntouched) {
    ScratchTable t("refused");
    const Records before = {{"a@x.test", "1"}, {"b@x.test", "2"}};
    t.create(before);
    // Each change pairs a valid record with one bad one. The bad ones are: a value with a newline,
    // a key starting with '#', a key with a space, an empty value, and a key with a raw high byte.
    const std::vector<Pairs> changes = {
        {{"c@x.test", "3"}, {"d@x.test", "x\ninjected@x.test y"}},
        {{"c@x.test", "3"}, {"#c@x.test", "4"}},
        {{"c@x.test", "3"}, {"e@x.test f@x.test", "4"}},
        {{"c@x.test", "3"}, {"e@x.test", ""}},
        {{"c@x.test", "3"}, {"e\xFF", "5"}},
    };
    for (const Pairs& change : changes) {
        EXPECT_THROW(DatabaseHelper::addRecords(t.name(), change.begin(), change.end()),
                     PostfixDatabaseError);
        EXPECT_THROW(DatabaseHelper::replaceRecords(t.name(), change.begin(), change.end()),
                     PostfixDatabaseError);
        EXPECT_THROW(DatabaseHelper::addRecord(t.name(), change.back().first, change.back().second),
                     PostfixDatabaseError);
        EXPECT_EQ(t.dump(), before);
        EXPECT_FALSE(t.sourceLeft());
    }
    const std::vector<std::string> keys = {"a@x.test", "b@x.test\nc@x.test"};
    EXPECT_THROW(DatabaseHelper::removeRecords(t.name(), keys.begin(), keys.end()),
                 PostfixDatabaseError);
    EXPECT_THROW(DatabaseHelper::removeRecord(t.name(), "#a@x.test"), PostfixDatabaseError);
    EXPECT_EQ(t.dump(), before);

    // A filter whose rewrite would inject a record fails the run before the rebuild.
    const std::string oldValue = "1";
    const std::string newValue = "x\ninjected@x.test y";
    try {
        DatabaseHelper::filterRecords(t.name(), ElementsFilter<ReplaceElementFilterRef>(
                                                    ReplaceElementFilterRef(oldValue, newValue)));
        ADD_FAILURE() << "the injected record was accepted";
    } catch (const PostfixDatabaseError& e) {
        // The error text names the offending record, with the newline written out as a literal
        // backslash sequence "\x0a".
        EXPECT_NE(std::string(e.what()).find("a@x.test x\\x0ainjected@x.test y"), std::string::npos)
            << e.what();
    }
    // The table is unchanged and no source file is left, so the check happened before any rebuild.
    EXPECT_EQ(t.dump(), before);
    EXPECT_FALSE(t.sourceLeft());
}

// An iterator over records that kills the running postmap when its records are read.
template <class Base> struct KillingIterator {
    // The wrapped iterator; advancing and comparison are passed straight to it.
    Base it;
    // Counts the dereferences at which killChildPostmap returned true. The test uses this count to
    // prove that a kill really happened during the call.
    int* kills;
    const auto& operator*() const {
        *kills += killChildPostmap() ? 1 : 0;
        return *it;
    }
    // Member access goes through operator*, so reaching a record by -> also triggers the kill.
    auto operator->() const { return &**this; }
    KillingIterator& operator++() {
        ++it;
        return *this;
    }
    bool operator==(const KillingIterator& other) const { return it == other.it; }
    bool operator!=(const KillingIterator& other) const { return it != other.it; }
};

// Every way postmap or the source file can fail, run side by side: the exception each operation
// documents, with the tool's own text, and the table as it was.
TEST(DatabaseHelperFailures, PostmapAndSourceFileFailuresLeaveTheTableAsItWas) {
    // Starting records for the "killed" cases, and the one-record change given to the add and
    // replace cases.
    const Records records = {{"a@x.test", "1"}, {"b@x.test", "2"}};
    const Pairs change = {{"c@x.test", "3"}};
    // Each case has a table of its own, as the cases run at the same time.
    const auto missing = [](const char* name) { return "hash:" + tableDir + "missing/" + name; };
    ScratchTable addCorrupt("add-corrupt");
    ScratchTable removeCorrupt("remove-corrupt");
    ScratchTable filterCorrupt("filter-corrupt");
    // 16 KiB of 'x' bytes written over the .db file make a table that postmap cannot read. The
    // same bytes must still be there afterwards.
    const std::string corruptBytes(16384, 'x');
    for (const ScratchTable* t : {&addCorrupt, &removeCorrupt, &filterCorrupt}) {
        writeFile(t->db(), corruptBytes);
    }

    ScratchTable addKilled("add-killed");
    addKilled.create(records);
    ScratchTable removeKilled("remove-killed");
    removeKilled.create(records);
    const auto numbered = [](int n) {
        Records out;
        for (int i = 0; i < n; ++i) {
            out["user" + std::to_string(i) + "@x.test"] = "target" + std::to_string(i) + "@y.test";
        }
        return out;
    };
    // Large enough that postmap is still writing when the first lines arrive.
    ScratchTable filterKilled("filter-killed");
    // 20000 records give the filter run a long dump, so the kill from the filter callback lands
    // while postmap is still busy.
    const Records big = numbered(20000);
    filterKilled.create(big);
    const std::string bigBytes = filterKilled.dbBytes();

    ScratchTable replaceTooLarge("replace-too-large");
    replaceTooLarge.create(records);
    const std::string smallBytes = replaceTooLarge.dbBytes();
    ScratchTable filterTooLarge("filter-too-large");
    // More than the 4 KiB a source file may reach below.
    const Records some = numbered(200);
    filterTooLarge.create(some);

    const Pairs someChange(some.begin(), some.end());
    const auto keepAll = ElementsFilter<NotInDomainFilter>(NotInDomainFilter("nowhere.test"));
    // The source file may not grow beyond 4 KiB; SIGXFSZ is ignored so that write fails.
    const auto limitFileSize = [] {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead
        // of the signal ending the process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    int kills = 0;

    // Each case pairs an action with its source path, the expected exception type name, and the
    // pieces expected in what().
    const struct {
        const char* name;
        std::function<void()> action;
        std::string source;
        const char* type;
        std::vector<std::string> text; // parts of what(); none: what() is empty
    } cases[] = {
        {"add, no table directory",
         [&] { DatabaseHelper::addRecords(missing("add"), change.begin(), change.end()); },
         tableDir + "missing/add",
         "PostfixConfigurationError",
         {"postmap: fatal: ", tableDir + "missing/add.db"}},
        {"remove, no table directory",
         [&] { DatabaseHelper::removeRecord(missing("remove"), "a@x.test"); },
         tableDir + "missing/remove",
         "PostfixDatabaseError",
         {"postmap: fatal: ", tableDir + "missing/remove.db"}},
        {"filter, no table directory",
         [&] { DatabaseHelper::filterRecords(missing("filter"), keepAll); },
         tableDir + "missing/filter",
         "PostfixDatabaseError",
         {"unable to create the table source file " + tableDir + "missing/filter: No such file"}},
        {"add, unreadable table",
         [&] { DatabaseHelper::addRecords(addCorrupt.name(), change.begin(), change.end()); },
         addCorrupt.source(),
         "PostfixConfigurationError",
         {"postmap: fatal: ", addCorrupt.db()}},
        {"remove, unreadable table",
         [&] {
             const std::vector<std::string> keys = {"a@x.test"};
             DatabaseHelper::removeRecords(removeCorrupt.name(), keys.begin(), keys.end());
         },
         removeCorrupt.source(),
         "PostfixDatabaseError",
         {"postmap: fatal: ", removeCorrupt.db()}},
        {"filter, unreadable table",
         [&] { DatabaseHelper::filterRecords(filterCorrupt.name(), keepAll); },
         filterCorrupt.source(),
         "PostfixConfigurationError",
         {"postmap: fatal: ", filterCorrupt.db()}},
        {"replace, unsupported map type",
         [&] {
             DatabaseHelper::replaceRecords("nosuchtype:" + tableDir + "nosuchtype", change.begin(),
                                            change.end());
         },
         tableDir + "nosuchtype",
         "PostfixConfigurationError",
         {"postmap: fatal: ", "nosuchtype"}},
        {"add, postmap killed",
         [&] {
             using It = KillingIterator<Pairs::const_iterator>;
             DatabaseHelper::addRecords(addKilled.name(), It{change.begin(), &kills},
                                        It{change.end(), &kills});
             // Without this check, a run where the kill never landed could pass unnoticed. The
             // runtime_error makes the reported type differ from the expected one.
             if (kills == 0) {
                 throw std::runtime_error("postmap was not killed");
             }
         },
         addKilled.source(),
         "PostfixConfigurationError",
         {"unknown error"}},
        {"remove, postmap killed",
         [&] {
             const std::vector<std::string> keys = {"a@x.test", "b@x.test"};
             using It = KillingIterator<std::vector<std::string>::const_iterator>;
             DatabaseHelper::removeRecords(removeKilled.name(), It{keys.begin(), &kills},
                                           It{keys.end(), &kills});
             if (kills == 0) {
                 throw std::runtime_error("postmap was not killed");
             }
         },
         removeKilled.source(),
         "PostfixDatabaseError",
         {}},
        {"filter, postmap killed",
         [&] {
             DatabaseHelper::filterRecords(filterKilled.name(), [&kills](std::string&) {
                 kills += killChildPostmap() ? 1 : 0;
                 return true;
             });
             if (kills == 0) {
                 throw std::runtime_error("postmap was not killed");
             }
         },
         filterKilled.source(),
         "PostfixConfigurationError",
         {"unknown error"}},
        {"replace, source file cannot be written",
         [&] {
             // The limit is set right before the rebuild, so writing the source file fails partway
             // through.
             limitFileSize();
             DatabaseHelper::replaceRecords(replaceTooLarge.name(), someChange.begin(),
                                            someChange.end());
         },
         replaceTooLarge.source(),
         "PostfixDatabaseError",
         {"unable to write the table source file " + replaceTooLarge.source() + ".",
          ": File too large"}},
        {"filter, source file cannot be written",
         [&] {
             limitFileSize();
             DatabaseHelper::filterRecords(filterTooLarge.name(), keepAll);
         },
         filterTooLarge.source(),
         "PostfixDatabaseError",
         {"unable to write the table source file " + filterTooLarge.source() + ".",
          ": File too large"}},
    };

    // Actions and source paths are collected in the same order as cases, so outcome i belongs to
    // case i.
    std::vector<std::function<void()>> actions;
    std::vector<std::string> sources;
    for (const auto& c : cases) {
        actions.push_back(c.action);
        sources.push_back(c.source);
    }
    const std::vector<Outcome> outcomes = runSideBySide(actions, sources);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& c = cases[i];
        const Outcome& o = outcomes[i];
        EXPECT_EQ(o.type, c.type) << c.name << ": " << o.what;
        for (const std::string& part : c.text) {
            // Each expected piece only has to appear somewhere in the message, which leaves room
            // for the rest of the tool's text.
            EXPECT_NE(o.what.find(part), std::string::npos) << c.name << ": " << o.what;
        }
        if (c.text.empty()) {
            EXPECT_EQ(o.what, "") << c.name;
        }
        // After every failure, no source file may remain and the table must be free of locks.
        EXPECT_FALSE(o.sourceLeft) << c.name;
        EXPECT_TRUE(o.lockFree) << c.name;
    }

    // After all cases have run, every table is checked against its state before the failure. The
    // large and corrupt tables are compared byte for byte.
    for (const ScratchTable* t : {&addCorrupt, &removeCorrupt, &filterCorrupt}) {
        EXPECT_EQ(t->dbBytes(), corruptBytes) << t->name();
    }
    EXPECT_EQ(addKilled.dump(), records);
    EXPECT_EQ(removeKilled.dump(), records);
    EXPECT_EQ(filterKilled.dbBytes(), bigBytes);
    EXPECT_EQ(replaceTooLarge.dbBytes(), smallBytes);
    EXPECT_EQ(filterTooLarge.dump(), some);
    // The failed replace on the unknown map type must not leave its source file behind.
    EXPECT_FALSE(exists(tableDir + "nosuchtype"));
}

// Incremental changes made while other runs rebuild the same table are all kept: the rebuilds'
// dump and rebuild never enclose another run's change.
TEST(DatabaseHelperConcurrency, ChangesMadeDuringRebuildsAreNeverLost) {
    ScratchTable t("concurrent");
    Records initial;
    // There are 50 records that nobody touches and 40 that the removers delete. Every kept record
    // must survive every concurrent rebuild.
    for (int i = 0; i < 50; ++i) {
        initial["keep" + std::to_string(i) + "@x.test"] = "k@y.test";
    }
    for (int i = 0; i < 40; ++i) {
        initial["gone" + std::to_string(i) + "@x.test"] = "g@y.test";
    }
    t.create(initial);
    TempDir flags;
    const std::string done = flags / "done";

    const auto child = [](const std::function<void()>& body) {
        // Buffered output is flushed before fork, so the child does not write the parent's pending
        // output a second time.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                // The child leaves with _exit so that the parent's exit handlers and test
                // framework do not run in it. A thrown error becomes exit status 1, with its
                // message on stderr.
                _exit(1);
            }
            _exit(0);
        }
        return pid;
    };
    std::vector<pid_t> changers;
    for (int w = 0; w < 3; ++w) {
        changers.push_back(child([&t, w] {
            for (int i = 0; i < 30; ++i) {
                // Three adders each add 30 distinct keys, 90 in all, named by adder and index so
                // they cannot collide.
                DatabaseHelper::addRecord(
                    t.name(), "add" + std::to_string(w) + "-" + std::to_string(i) + "@x.test",
                    "a@y.test");
            }
        }));
    }
    for (int w = 0; w < 2; ++w) {
        changers.push_back(child([&t, w] {
            // Remover 0 takes the even indices and remover 1 the odd ones, which covers all 40
            // "gone" keys exactly once.
            for (int i = w; i < 40; i += 2) {
                const std::vector<std::string> keys = {"gone" + std::to_string(i) + "@x.test"};
                // Indices 0–1, 4–5, and so on use removeRecord, and 2–3, 6–7 use removeRecords, so
                // both removal paths race with the rebuilds.
                if (i % 4 < 2) {
                    DatabaseHelper::removeRecord(t.name(), keys.front());
                } else {
                    DatabaseHelper::removeRecords(t.name(), keys.begin(), keys.end());
                }
            }
        }));
    }
    std::vector<pid_t> rebuilders;
    for (int r = 0; r < 2; ++r) {
        rebuilders.push_back(child([&t, &done] {
            // do-while makes each rebuilder run at least one full rebuild, even if the done flag
            // already exists when it starts.
            do {
                DatabaseHelper::filterRecords(
                    t.name(), ElementsFilter<NotInDomainFilter>(NotInDomainFilter("nowhere.test")));
            } while (!exists(done));
        }));
    }
    const auto succeeded = [](pid_t pid) {
        int status = 0;
        // A child counts as successful only if it was reaped, exited normally, and exited with
        // status 0.
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    for (const pid_t pid : changers) {
        EXPECT_TRUE(succeeded(pid));
    }
    // The flag is written only after every changer has finished, so the rebuilds overlap the whole
    // change phase.
    writeFile(done, "");
    for (const pid_t pid : rebuilders) {
        EXPECT_TRUE(succeeded(pid));
    }

    Records expected;
    for (int i = 0; i < 50; ++i) {
        expected["keep" + std::to_string(i) + "@x.test"] = "k@y.test";
    }
    for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < 30; ++i) {
            expected["add" + std::to_string(w) + "-" + std::to_string(i) + "@x.test"] = "a@y.test";
        }
    }
    // The expected result is the 50 kept records plus the 90 added ones, 140 in all, with every
    // "gone" key removed.
    EXPECT_EQ(t.dump(), expected);
    EXPECT_FALSE(t.sourceLeft());
}

} // namespace
