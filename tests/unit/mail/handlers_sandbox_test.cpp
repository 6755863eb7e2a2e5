// The handler store on the sandbox's own /opt/vop and /usr/lib/zavik-9.0: records, queue
// entries and the refresh program are real files, links and a small script that records its
// calls. Every test starts from an empty tree with only the info directory.
#include "mail/autoresponder.h"
#include "mail/handlers.h"
#include "support/files.h"

#include "mail/mail_auth_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace mailvane_test;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

namespace fs = std::filesystem;

namespace {

// SetUp and TearDown both remove this tree whole, and every helper below reads paths relative to
// it; the info directory beneath it holds one record directory per handler, and queue entries sit
// everywhere else under it.
const std::string root = HANDLERS_ROOT_D;
const std::string info = HANDLERS_INFO_D;
const std::string refreshProgram = HANDLERS_REFRESH_PROGRAM;
// The script SetUp writes at refreshProgram appends one line here each time it is run; refreshes()
// counts those lines, and a missing file means no run yet.
const std::string refreshLog = "/usr/lib/zavik-9.0/refresh.log";
// Every handler in these tests is registered with this program; each record's executable link
// points at it, and removing it makes a copy fail later on.
const std::string program = "/opt/vop/bin/handler";

// A string returned by the store, freed here; "<null>" for none.
std::string take(char* s) {
    // The text "<null>" stands for a null result, so a lookup that found nothing compares against
    // a plain string; a non-null string is copied before it is freed, so the result outlives it.
    if (s == nullptr)
        return "<null>";
    std::string copy(s);
    std::free(s);
    return copy;
}

// Sorted so ElementsAre comparisons do not depend on the order the directory lists its entries;
// add() compares two of these lists to find the record it made.
std::vector<std::string> records() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(info))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every path below the tree, relative to it, links not followed.
std::set<std::string> tree() {
    // recursive_directory_iterator does not descend through directory links by default, so a link
    // planted in the tree adds only its own path; the set keeps paths sorted, the order
    // ElementsAre checks against.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.insert(entry.path().lexically_relative(root).string());
    return paths;
}

// The queue entries: files below the tree outside info/.
std::vector<std::string> entries() {
    std::vector<std::string> found;
    for (const std::string& path : tree()) {
        // Any path beginning with "info" is skipped, which covers the info directory and every
        // record; symlink_status keeps links and directories out, so only the leaf file named
        // after a handler counts, and the result is sorted because tree() is.
        if (path.rfind("info", 0) != 0 &&
            fs::is_regular_file(fs::symlink_status(root + "/" + path)))
            found.push_back(path);
    }
    return found;
}

// Reads the record file as stored, trailing line feed included, unlike get_handler_parameter,
// which the tests show returning the first line trimmed.
std::string param(const std::string& name, const std::string& file) {
    return readFile(info + "/" + name + "/" + file);
}

// A record as file name -> content, and "executable" -> the link's target.
using Files = std::map<std::string, std::string>;
// Links are read with read_symlink rather than followed, so the map holds the executable's path,
// not the program's text; every other file contributes its content, line feed included.
Files recordFiles(const std::string& name) {
    Files files;
    for (const auto& entry : fs::directory_iterator(info + "/" + name)) {
        const std::string file = entry.path().filename().string();
        files[file] = entry.is_symlink() ? fs::read_symlink(entry.path()).string()
                                         : readFile(entry.path().string());
    }
    return files;
}

// Whether name is prefix followed by the six characters mkdtemp makes.
bool isHandlerName(const std::string& name, const std::string& prefix) {
    // With the eight-character prefix "10-spam-" a name must have fourteen characters, and each of
    // the last six must be a letter or digit; the prefix is the priority and template given to
    // add, as in "10" and "spam".
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// lstat reports a link itself rather than its target, and the mask keeps the permission and set-id
// bits without the file type, so a result compares directly with 0755 or 0644.
unsigned modeOf(const std::string& path) {
    return lstatOf(path).st_mode & 07777;
}

// A run with no arguments still writes a line feed, so each run is one line; the expectation
// checks that the log holds only such lines or the "refresh" lines written by the script in
// RefreshFailureIsReportedAndTheChangeStands.
int refreshes() {
    if (!exists(refreshLog))
        return 0;
    const std::string text = readFile(refreshLog);
    EXPECT_EQ(text.find_first_not_of("refresh\n"), std::string::npos) << text;
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Parent directories are made first, since the program directories lie outside the tree SetUp
// recreates; mode 0755 lets the store run the script.
void writeProgram(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Each test gets an empty tree holding only the info directory, a handler program, a refresh
// script that logs its runs, and a log capture whose take() returns the messages logged so far.
class HandlerStore : public testing::Test {
protected:
    void SetUp() override {
        const char* sandbox = std::getenv("MAILVANE_SANDBOX");
        // These tests wipe /opt/vop/handlers: never on a real host.
        ASSERT_TRUE(sandbox != nullptr && *sandbox != '\0') << "run inside scripts/sandbox";
        // Removed and made again so that records and entries from an earlier test never show in
        // records(), tree() or refreshes(); the chmod calls give both directories 0755 whatever
        // the umask.
        fs::remove_all(root);
        fs::create_directories(info);
        chmod(root.c_str(), 0755);
        chmod(info.c_str(), 0755);
        writeProgram(program, "exit 0\n");
        // The script appends its arguments, one line per run, so refreshes() can count the runs
        // the store makes after each change.
        writeProgram(refreshProgram, "echo \"$@\" >>" + refreshLog + "\n");
        // Removed after the script is written so that every test starts counting refreshes from
        // zero.
        fs::remove(refreshLog);
    }
    // The tree, the refresh script and its log are removed, and SetUp makes them again for the
    // next test.
    void TearDown() override {
        fs::remove_all(root);
        fs::remove(refreshProgram);
        fs::remove(refreshLog);
    }

    // Registers a handler and returns its name.
    std::string add(const char* type, const char* value, const char* tmpl = "spam",
                    const char* hook = "before-local", const char* priority = "10",
                    int action = HANDLER_ACTION_ENABLE) {
        // The record made by this call is the one name absent before it, so no other record may
        // appear at the same time; if several did, the first in sorted order would be returned.
        const std::vector<std::string> before = records();
        EXPECT_EQ(
            mail_handler_add(tmpl, type, value, program.c_str(), "ctx", hook, priority, action), 0);
        for (const std::string& name : records()) {
            if (std::find(before.begin(), before.end(), name) == before.end())
                return name;
        }
        // Returning an empty name after the recorded failure lets the test go on, and every later
        // comparison with that name fails visibly.
        ADD_FAILURE() << "no handler was registered";
        return "";
    }

    // Drained with take() at the end of most tests, so each test states every message it expects
    // and an unexpected one fails IsEmpty().
    LogCapture log;
};

// Under a umask of 077 the expected modes 0755 and 0644 can only come from the store setting them
// itself.
TEST_F(HandlerStore, AddWritesTheRecordAndTheQueueEntryWithFixedModes) {
    const mode_t saved = umask(077);
    const std::string name = add("Recipient", "User@Example.COM");
    // A global handler has no value: its record holds an empty global file and its queue entry
    // sits directly under hook/global.
    const std::string global = add("global", nullptr, "virus", "before-queue", "5");
    umask(saved);

    EXPECT_TRUE(isHandlerName(name, "10-spam-")) << name;
    EXPECT_TRUE(isHandlerName(global, "5-virus-")) << global;
    const std::string record = info + "/" + name;
    EXPECT_EQ(recordFiles(name), (Files{{"hook", "before-local\n"},
                                        {"context", "ctx\n"},
                                        {"handler-type", "recipient\n"},
                                        {"recipient", "user@example.com\n"},
                                        {"executable", program}}));
    EXPECT_EQ(modeOf(record), 0755u);
    for (const char* file : {"hook", "context", "handler-type", "recipient"})
        EXPECT_EQ(modeOf(record + "/" + file), 0644u) << file;

    EXPECT_EQ(recordFiles(global), (Files{{"hook", "before-queue\n"},
                                          {"context", "ctx\n"},
                                          {"handler-type", "global\n"},
                                          {"global", ""},
                                          {"executable", program}}));

    // Queue entries are laid out as hook/type/value/name, one directory per component; entries()
    // returns them sorted, hence before-local first.
    EXPECT_THAT(entries(), ElementsAre("before-local/recipient/user@example.com/" + name,
                                       "before-queue/global/" + global));
    for (const char* dir : {"before-local", "before-local/recipient",
                            "before-local/recipient/user@example.com", "before-queue/global"}) {
        const struct stat st = lstatOf(root + "/" + dir);
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && st.st_gid == 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    // Each add runs the refresh program once, so two adds leave two lines in the log.
    EXPECT_EQ(refreshes(), 2);
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(HandlerStore, LookUpMatchesTemplateAsSubstringTypeExactlyAndValueIgnoringCase) {
    const std::string spam = add("recipient", "a@x.com", "spamcheck");
    const std::string global = add("global", nullptr, "virus", "before-queue");
    const struct {
        const char *tmpl, *type, *value, *hook;
        std::string found;
    } cases[] = {
        {"spamcheck", "recipient", "A@X.COM", "before-local", spam},
        {"spam", "recipient", "a@x.com", "before-local", spam}, // a part of the template
        {"check", "recipient", "a@x.com", "before-local", spam},
        {"spamcheck", "recipient", "a@x.com", "before-remote", "<null>"},
        {"spamcheck", "sender", "a@x.com", "before-local", "<null>"},
        {"spamcheck", "Recipient", "a@x.com", "before-local", "<null>"}, // stored spelling
        {"spamcheck", "recipient", "b@x.com", "before-local", "<null>"},
        {"other", "recipient", "a@x.com", "before-local", "<null>"},
        {"virus", "global", nullptr, "before-queue", global},
        {"virus", "global", "ignored", "before-queue", global},
    };
    // Each case changes one field of the stored spam handler: the template matches any part of
    // "spamcheck" and the value matches in any case, while type and hook must be spelled exactly
    // as stored; a global handler ignores the value.
    for (const auto& c : cases)
        EXPECT_EQ(take(get_handler_name(c.tmpl, c.type, c.value, c.hook)), c.found)
            << c.tmpl << " " << c.type << " " << (c.value ? c.value : "(null)") << " " << c.hook;
    EXPECT_THAT(log.take(), IsEmpty());

    // An unknown or null type is logged as invalid, while an empty value or template is logged as
    // an undefined parameter, in the wording checked below.
    EXPECT_EQ(take(get_handler_name("spam", "bogus", "a@x.com", "before-local")), "<null>");
    EXPECT_EQ(take(get_handler_name("spam", nullptr, "a@x.com", "before-local")), "<null>");
    EXPECT_EQ(take(get_handler_name("spam", "recipient", "", "before-local")), "<null>");
    EXPECT_EQ(take(get_handler_name("", "recipient", "a@x.com", "before-local")), "<null>");
    EXPECT_THAT(log.take(),
                ElementsAre("3: Invalid handler type 'bogus'", "3: Invalid handler type '(null)'",
                            "3: Some parameter was not defined",
                            "3: Some parameter(s) were not defined"));
}

TEST_F(HandlerStore, DisableEnableAndCheckWorkOnTheQueueEntry) {
    const std::string name = add("sender", "a@x.com");
    const std::string other = add("sender", "a@x.com", "virus");
    // This queue directory is shared by both handlers, so disabling one must remove only its own
    // entry.
    const std::string queue = root + "/before-local/sender/a@x.com";

    // CHECK gives 1 while the queue entry exists and 0 once disabling has removed it.
    EXPECT_EQ(control_handler_queue(name.c_str(), nullptr, HANDLER_ACTION_CHECK), 1);
    EXPECT_EQ(control_handler_queue(name.c_str(), nullptr, HANDLER_ACTION_DISABLE), 0);
    EXPECT_EQ(control_handler_queue(name.c_str(), nullptr, HANDLER_ACTION_CHECK), 0);
    EXPECT_EQ(listDir(queue), other); // the other handler keeps the queue
    EXPECT_EQ(control_handler_queue(other.c_str(), nullptr, HANDLER_ACTION_DISABLE), 0);
    // Disabling the last handler of a value removes the value's directory but keeps the type
    // directory above it.
    EXPECT_FALSE(exists(queue));
    EXPECT_TRUE(exists(root + "/before-local/sender"));
    // Disabling a handler that is already disabled still succeeds.
    EXPECT_EQ(control_handler_queue(other.c_str(), nullptr, HANDLER_ACTION_DISABLE), 0);

    const int before = refreshes();
    // Enabling recreates the entry under the same name and runs the refresh program once more.
    EXPECT_EQ(control_handler_queue(name.c_str(), nullptr, HANDLER_ACTION_ENABLE), 0);
    EXPECT_EQ(listDir(queue), name);
    EXPECT_EQ(refreshes(), before + 1);
    // An action the store does not know returns -1 and leaves both records in place.
    EXPECT_EQ(control_handler_queue(name.c_str(), nullptr, 7), -1);
    EXPECT_THAT(records(), ElementsAre(name, other));
    EXPECT_THAT(log.take(), ElementsAre("3: UKNOWN ACTION 7 requested for handler " + name));
}

TEST_F(HandlerStore, RemoveDeletesEntryAndRecord) {
    const std::string name = add("recipient-domain", "x.com");
    const std::string kept = add("recipient-domain", "y.com");
    // Removal by name and removal through control_handler_queue with HANDLER_ACTION_REMOVE both
    // take the record and its queue entry, and the other handler's entry survives the first.
    EXPECT_EQ(mail_handler_remove(name.c_str()), 0);
    EXPECT_THAT(records(), ElementsAre(kept));
    EXPECT_THAT(entries(), ElementsAre("before-local/recipient-domain/y.com/" + kept));
    EXPECT_EQ(control_handler_queue(kept.c_str(), nullptr, HANDLER_ACTION_REMOVE), 0);
    EXPECT_THAT(records(), IsEmpty());
    EXPECT_THAT(entries(), IsEmpty());
}

TEST_F(HandlerStore, CopyAndMoveCarryTheHandlerToANewValue) {
    const std::string name = add("recipient", "a@x.com", "spam", "before-remote", "42");
    // The copy's value is lowercased like an added one and the copy gets its own name with the
    // original's priority and template, so the test finds it by lookup rather than predicting it.
    EXPECT_EQ(control_handler_queue(name.c_str(), "B@x.com", HANDLER_ACTION_COPY), 0);
    const std::string copy =
        take(get_handler_name("spam", "recipient", "b@x.com", "before-remote"));
    ASSERT_NE(copy, "<null>");
    EXPECT_TRUE(isHandlerName(copy, "42-spam-")) << copy;
    EXPECT_EQ(recordFiles(copy), (Files{{"hook", "before-remote\n"},
                                        {"context", "ctx\n"},
                                        {"handler-type", "recipient\n"},
                                        {"recipient", "b@x.com\n"},
                                        {"executable", program}}));
    // A copy is enabled: its queue entry exists.
    EXPECT_EQ(control_handler_queue(copy.c_str(), nullptr, HANDLER_ACTION_CHECK), 1);

    // A value that has the handler already gets no second one.
    const std::set<std::string> before = tree();
    EXPECT_EQ(control_handler_queue(name.c_str(), "b@x.com", HANDLER_ACTION_COPY), 0);
    EXPECT_EQ(tree(), before);

    EXPECT_EQ(control_handler_queue(name.c_str(), "c@x.com", HANDLER_ACTION_MOVE), 0);
    const std::string moved =
        take(get_handler_name("spam", "recipient", "c@x.com", "before-remote"));
    EXPECT_THAT(records(), UnorderedElementsAre(copy, moved));
    EXPECT_THAT(entries(), ElementsAre("before-remote/recipient/b@x.com/" + copy,
                                       "before-remote/recipient/c@x.com/" + moved));

    // A move to the handler's own value in another case finds the handler itself: it stays.
    EXPECT_EQ(control_handler_queue(moved.c_str(), "C@X.com", HANDLER_ACTION_MOVE), 0);
    // Still the same two records, and the lookup returns the same name, so the handler was neither
    // removed nor renamed.
    EXPECT_THAT(records(), UnorderedElementsAre(copy, moved));
    EXPECT_EQ(take(get_handler_name("spam", "recipient", "c@x.com", "before-remote")), moved);
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(HandlerStore, MailnameOperationsFollowAnAddressAndADomain) {
    const std::string address = add("recipient", "a@old.com");
    const std::string domain = add("recipient-domain", "old.com", "virus");
    const std::string sender = add("sender", "b@old.com", "spam", "before-queue");
    const std::string sub = add("recipient", "a@sub.old.com");
    const std::string other = add("recipient", "a@other.com");
    const std::string global = add("global", nullptr, "virus", "before-queue");

    EXPECT_EQ(mass_control_handler_by_mailname("old.com", "new.com", HANDLER_ACTION_MOVE), 0);
    auto named = [](const char* tmpl, const char* type, const char* value, const char* hook) {
        return take(get_handler_name(tmpl, type, value, hook));
    };
    const std::string movedAddress = named("spam", "recipient", "a@new.com", "before-local");
    const std::string movedDomain = named("virus", "recipient-domain", "new.com", "before-local");
    const std::string movedSender = named("spam", "sender", "b@new.com", "before-queue");
    EXPECT_THAT(records(),
                UnorderedElementsAre(movedAddress, movedDomain, movedSender, sub, other, global));
    EXPECT_THAT(entries(),
                UnorderedElementsAre("before-local/recipient/a@new.com/" + movedAddress,
                                     "before-local/recipient-domain/new.com/" + movedDomain,
                                     "before-queue/sender/b@new.com/" + movedSender,
                                     "before-local/recipient/a@sub.old.com/" + sub,
                                     "before-local/recipient/a@other.com/" + other,
                                     "before-queue/global/" + global));
    (void)address, (void)domain, (void)sender;

    // An address is matched exactly, as stored.
    EXPECT_EQ(mass_control_handler_by_mailname("A@new.com", nullptr, HANDLER_ACTION_REMOVE), 0);
    // All six records remain, so the removal found nothing.
    EXPECT_EQ(records().size(), 6u);
    EXPECT_EQ(mass_control_handler_by_mailname("a@new.com", "c@new.com", HANDLER_ACTION_COPY), 0);
    EXPECT_NE(named("spam", "recipient", "c@new.com", "before-local"), "<null>");
    EXPECT_EQ(records().size(), 7u);

    // Removing the domain takes its own handler and those of its addresses, nothing else.
    EXPECT_EQ(mass_control_handler_by_mailname("new.com", nullptr, HANDLER_ACTION_REMOVE), 0);
    EXPECT_THAT(records(), UnorderedElementsAre(sub, other, global));
    // An empty mail name matches no handler rather than every one.
    EXPECT_EQ(mass_control_handler_by_mailname("", nullptr, HANDLER_ACTION_REMOVE), 0);
    EXPECT_THAT(records(), UnorderedElementsAre(sub, other, global));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(HandlerStore, MassQueueActionSelectsOneTemplateExactlyOrAll) {
    const std::string spam = add("recipient", "a@x.com", "spam", "before-local");
    const std::string spamQueue = add("sender", "b@x.com", "spam", "before-queue");
    const std::string longer = add("recipient", "a@x.com", "spam-extra");
    const std::string global = add("global", nullptr, "virus", "before-remote");

    // The template must equal "spam" here: spam-extra and the global virus handler keep their
    // entries, although get_handler_name matched templates as a substring.
    EXPECT_EQ(mass_control_handler_queue("spam", HANDLER_ACTION_DISABLE), 0);
    EXPECT_THAT(entries(), UnorderedElementsAre("before-local/recipient/a@x.com/" + longer,
                                                "before-remote/global/" + global));
    EXPECT_EQ(mass_control_handler_queue("all", HANDLER_ACTION_DISABLE), 0);
    EXPECT_THAT(entries(), IsEmpty());
    // Enabling by template restores only the two spam handlers; the others stay disabled.
    EXPECT_EQ(mass_control_handler_queue("spam", HANDLER_ACTION_ENABLE), 0);
    EXPECT_THAT(entries(), UnorderedElementsAre("before-local/recipient/a@x.com/" + spam,
                                                "before-queue/sender/b@x.com/" + spamQueue));
    // Removing all takes every record and entry; of the directories only the hook and type levels
    // stay, while the value directories and before-remote/global, which held the global entry
    // directly, are gone.
    EXPECT_EQ(mass_control_handler_queue("all", HANDLER_ACTION_REMOVE), 0);
    EXPECT_THAT(tree(), ElementsAre("before-local", "before-local/recipient", "before-queue",
                                    "before-queue/sender", "before-remote", "info"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(HandlerStore, UpdateKeepsTheEnabledStateAndTakesMissingValuesFromTheRecord) {
    const std::string enabled = add("recipient", "a@x.com", "spam", "before-local", "10");
    const std::string disabled =
        add("recipient", "b@x.com", "spam", "before-local", "10", HANDLER_ACTION_DISABLE);
    writeProgram("/opt/vop/bin/other", "exit 0\n");

    // The value is matched in any case and every non-empty argument replaces the stored one; the
    // new priority 20 gives the record a "20-spam-" name.
    EXPECT_EQ(mail_handler_update("spam", "recipient", "A@x.com", "/opt/vop/bin/other", "new",
                                  "before-local", "20"),
              0);
    // An empty executable and priority and a null context are taken from the record, so this
    // handler keeps its program, ctx and priority 10.
    EXPECT_EQ(mail_handler_update("spam", "recipient", "b@x.com", "", nullptr, "before-local", ""),
              0);
    const std::string first =
        take(get_handler_name("spam", "recipient", "a@x.com", "before-local"));
    const std::string second =
        take(get_handler_name("spam", "recipient", "b@x.com", "before-local"));
    EXPECT_THAT(records(), UnorderedElementsAre(first, second));
    EXPECT_TRUE(isHandlerName(first, "20-spam-")) << first;
    EXPECT_TRUE(isHandlerName(second, "10-spam-")) << second;
    // Even with its settings unchanged the handler is registered again and so gets a new random
    // part.
    EXPECT_NE(second, disabled); // a new random part
    EXPECT_EQ(param(first, "context"), "new\n");
    EXPECT_EQ(fs::read_symlink(info + "/" + first + "/executable"), "/opt/vop/bin/other");
    EXPECT_EQ(param(second, "context"), "ctx\n");
    EXPECT_EQ(fs::read_symlink(info + "/" + second + "/executable"), program);
    // Only the first handler has a queue entry: an update keeps a disabled handler disabled.
    EXPECT_THAT(entries(), ElementsAre("before-local/recipient/a@x.com/" + first));
    EXPECT_THAT(log.take(), IsEmpty());

    // Updating a handler that is not registered fails with a message naming template, value and
    // hook.
    EXPECT_EQ(mail_handler_update("spam", "recipient", "c@x.com", "", "", "before-local", ""), -1);
    EXPECT_THAT(log.take(),
                ElementsAre("3: Handler spam for c@x.com does not exist in queue before-local"));
}

TEST_F(HandlerStore, FailedUpdateLeavesTheOldHandlerInPlace) {
    const std::string name = add("recipient", "a@x.com");
    // A handler whose link is gone cannot be re-registered without a new program.
    fs::remove(info + "/" + name + "/executable");
    // The tree and the refresh count are taken after the link is removed, so each failed update
    // below must leave both as they are.
    const std::set<std::string> before = tree();
    const int calls = refreshes();
    // This call logs two messages: the link that cannot be read, then a stat of an empty
    // executable name.
    EXPECT_EQ(mail_handler_update("spam", "recipient", "a@x.com", "", "", "before-local", ""), -1);
    EXPECT_EQ(mail_handler_update("spam", "recipient", "a@x.com", "/no/such/program", "",
                                  "before-local", ""),
              -1);
    // A valid program with a priority holding "/" is refused as a path component.
    EXPECT_EQ(mail_handler_update("spam", "recipient", "a@x.com", program.c_str(), "",
                                  "before-local", "../1"),
              -1);
    // Neither the old record nor its entry was removed, and no refresh ran for any of the three
    // calls.
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(refreshes(), calls);
    EXPECT_THAT(
        log.take(),
        ElementsAre("4: Unable to fetch executable link target: " + info + "/" + name +
                        "/executable",
                    "3: Unable to stat executable '': No such file or directory",
                    "3: Unable to stat executable '/no/such/program': No such file or "
                    "directory",
                    "3: Invalid handler priority '../1': a file name cannot contain \"/\""));
}

// Values that could lead out of the tree, for each value that becomes a path component.
TEST_F(HandlerStore, HostileValuesAreRefusedBeforeAnythingIsCreated) {
    const std::string kept = add("recipient", "a@x.com");
    const std::set<std::string> before = tree();
    const int calls = refreshes();
    const struct {
        const char *tmpl, *type, *value, *hook, *priority;
        std::string message;
    } cases[] = {
        {"../../x", "recipient", "b@x.com", "before-local", "10",
         "Invalid handler template '../../x': a file name cannot contain \"/\""},
        {"", "recipient", "b@x.com", "before-local", "10",
         "Invalid handler template '': a file name cannot be empty"},
        {"spam", "recipient", "b@x.com", "before-local", "..",
         "Invalid handler priority '..': a file name cannot be \".\" or \"..\""},
        {"spam", "recipient", "b@x.com", "..", "10",
         "Invalid handler hook '..': a file name cannot be \".\" or \"..\""},
        {"spam", "recipient", "b@x.com", "../../../etc", "10",
         "Invalid handler hook '../../../etc': a file name cannot contain \"/\""},
        {"spam", "recipient", "", "before-local", "10", "HandlerTypeName parameter is not defined"},
        {"spam", "recipient", "..", "before-local", "10",
         "Invalid handler type value '..': a file name cannot be \".\" or \"..\""},
        {"spam", "sender-domain", "x.com/../../..", "before-local", "10",
         "Invalid handler type value 'x.com/../../..': a file name cannot contain \"/\""},
        {"spam", "global", nullptr, "before/queue", "10",
         "Invalid handler hook 'before/queue': a file name cannot contain \"/\""},
        {"spam", "no-such-type", "b@x.com", "before-local", "10",
         "Handler type is invalid: no-such-type"},
    };
    // Every case returns -1 with exactly one message; an empty value is reported as an undefined
    // parameter rather than as a bad file name.
    for (const auto& c : cases) {
        EXPECT_EQ(mail_handler_add(c.tmpl, c.type, c.value, program.c_str(), "ctx", c.hook,
                                   c.priority, HANDLER_ACTION_ENABLE),
                  -1)
            << c.message;
        EXPECT_THAT(log.take(), ElementsAre("3: " + c.message));
    }
    // The same values arriving as the new name of a copy or a move.
    EXPECT_EQ(control_handler_queue(kept.c_str(), "..", HANDLER_ACTION_MOVE), -1);
    EXPECT_EQ(mass_control_handler_by_mailname("x.com", "../y", HANDLER_ACTION_MOVE), -1);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(refreshes(), calls);
    // A handler name or parameter name that would step out of the record directory gives a null
    // result.
    EXPECT_EQ(take(get_handler_parameter("..", "hook")), "<null>");
    EXPECT_EQ(take(get_handler_parameter(kept.c_str(), "../../../etc/passwd")), "<null>");
    EXPECT_THAT(
        log.take(),
        Contains("3: Invalid handler type value 'a@../y': a file name cannot contain \"/\""));
}

TEST_F(HandlerStore, RecordsWithBadFilesAreReportedAndTheMassActionsGoOn) {
    const std::string good = add("recipient", "a@x.com");
    const std::string noType = add("recipient", "a@x.com", "spam", "before-queue");
    const std::string noValue = add("sender", "a@x.com");
    const std::string badHook = add("sender", "b@x.com");
    // Four broken records result: one without its type file, one without its value file, one whose
    // hook leads upward, and a stray directory whose name has no priority section.
    fs::remove(info + "/" + noType + "/handler-type");
    fs::remove(info + "/" + noValue + "/sender");
    // A record written by hand can hold anything; its hook must not lead out of the tree.
    writeFile(info + "/" + badHook + "/hook", "../escaped\n");
    fs::create_directory(info + "/stray");
    // The messages so far are discarded so only those of the mass actions are checked.
    log.take();

    // The good handler is disabled; the broken records keep their entries and the action returns
    // -1 with four errors counted.
    EXPECT_EQ(mass_control_handler_queue("all", HANDLER_ACTION_DISABLE), -1);
    EXPECT_THAT(entries(), UnorderedElementsAre("before-queue/recipient/a@x.com/" + noType,
                                                "before-local/sender/a@x.com/" + noValue,
                                                "before-local/sender/b@x.com/" + badHook));
    const std::vector<std::string> messages = log.take();
    EXPECT_THAT(messages, Contains("3: Some errors was occured in mass hook operation. errors: 4"));
    EXPECT_THAT(
        messages,
        Contains("3: Unable to fetch 'handler-type' parameter value for handler '" + noType + "'"));
    EXPECT_THAT(messages, Contains("3: No such parameter 'sender' for handler '" + noValue + "'"));
    EXPECT_THAT(messages,
                Contains("3: Invalid handler hook '../escaped': a file name cannot contain \"/\""));

    // Enabling the spam template fails on the same four; the stray directory, whose name cannot be
    // split, is reported by name.
    EXPECT_EQ(mass_control_handler_queue("spam", HANDLER_ACTION_ENABLE), -1);
    EXPECT_THAT(log.take(),
                AllOf(Contains("3: Invalid handler name 'stray': missing priority section"),
                      Contains("3: Some errors was occured in mass hook operation. "
                               "errors: 4")));

    // A copy needs the program the link leads to.
    fs::remove(program);
    // The copy needs the target of the executable link to exist; without it nothing is created and
    // the records are unchanged.
    EXPECT_EQ(control_handler_queue(good.c_str(), "z@x.com", HANDLER_ACTION_COPY), -1);
    EXPECT_THAT(records(), UnorderedElementsAre(good, noType, noValue, badHook, "stray"));
    EXPECT_THAT(log.take(), ElementsAre("3: Unable to get executable file name for handler\n"));

    // Only the good handler is removed; the three broken handlers are reported, four errors are
    // counted, and the hook "../escaped" creates nothing outside the tree.
    EXPECT_EQ(mass_control_handler_by_mailname("x.com", nullptr, HANDLER_ACTION_REMOVE), -1);
    EXPECT_THAT(records(), UnorderedElementsAre(noType, noValue, badHook, "stray"));
    EXPECT_THAT(log.take(),
                AllOf(Contains("3: Unable to get type of handler: " + noType + "\n"),
                      Contains("3: Unable to get mailname from handler: " + noValue + "\n"),
                      Contains("3: Unable to exec action for handler: " + badHook + "\n"),
                      Contains("3: Some errors was occured in mass hook operation. errors: 4")));
    EXPECT_FALSE(exists("/opt/vop/escaped"));

    // Without its type the record cannot be taken out of its queue, so it stays.
    EXPECT_EQ(mail_handler_remove(noType.c_str()), -1);
    EXPECT_TRUE(exists(info + "/" + noType));
}

TEST_F(HandlerStore, RefreshFailureIsReportedAndTheChangeStands) {
    // The script now logs a line and exits with 3, so the store's reaction to a failed refresh can
    // be seen.
    writeProgram(refreshProgram, "echo refresh >>" + refreshLog + "; exit 3\n");
    EXPECT_EQ(mail_handler_add("spam", "sender", "a@x.com", program.c_str(), "ctx", "before-local",
                               "10", HANDLER_ACTION_ENABLE),
              0);
    // The add still returns 0 and its queue entry stays: a failed refresh is only logged.
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_THAT(log.take(), ElementsAre("3: Cannot sync tmps storage to fs"));

    // Only a regular file its owner may execute is run.
    writeFile(refreshProgram, "#!/bin/sh\necho refresh >>" + refreshLog + "; exit 3\n");
    chmod(refreshProgram.c_str(), 0644);
    // The disable succeeds, but the 0644 script is not run, so the count stays at one and nothing
    // is logged about it.
    EXPECT_EQ(mass_control_handler_queue("all", HANDLER_ACTION_DISABLE), 0);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(HandlerStore, ParametersAndNamesAreReadAsStored) {
    const std::string name = add("recipient", "a@x.com");
    EXPECT_EQ(take(get_handler_parameter(name.c_str(), "recipient")), "a@x.com");
    writeFile(info + "/" + name + "/context", "  padded value \nsecond line\n");
    // Leading and trailing spaces are removed and only the first line is returned.
    EXPECT_EQ(take(get_handler_parameter(name.c_str(), "context")), "padded value");
    writeFile(info + "/" + name + "/context", std::string(310, 'c') + "\n");
    // 310 characters are still read; one more, below, makes the read fail with a message and a
    // null result.
    EXPECT_EQ(take(get_handler_parameter(name.c_str(), "context")), std::string(310, 'c'));
    EXPECT_THAT(log.take(), IsEmpty());
    writeFile(info + "/" + name + "/context", std::string(311, 'c') + "\n");
    EXPECT_EQ(take(get_handler_parameter(name.c_str(), "context")), "<null>");
    // A parameter file the record lacks and a record that does not exist each give a message
    // naming the handler.
    EXPECT_EQ(take(get_handler_parameter(name.c_str(), "sender")), "<null>");
    EXPECT_EQ(take(get_handler_parameter("10-none-abcdef", "hook")), "<null>");
    EXPECT_THAT(
        log.take(),
        ElementsAre("3: Unable to get string from file: " + info + "/" + name + "/context\n",
                    "3: No such parameter 'sender' for handler '" + name + "'",
                    "3: No such parameter 'hook' for handler '10-none-abcdef'"));

    const struct {
        const char* name;
        std::string result;
    } names[] = {
        {"10-spam-abcdef", "spam"},  {"10-spam-filter-abcdef", "spam-filter"},
        {"-spam-abcdef", "spam"},    {"10spam", "<null>"},
        {"10-spamabcdef", "<null>"}, {"10--abcdef", "<null>"},
    };
    // The template is what lies between the first and the last dash, so "10-spam-filter-abcdef"
    // gives "spam-filter" and an empty priority is accepted; a name with no dash, no dash before
    // the random part, or nothing between the dashes is refused.
    for (const auto& n : names)
        EXPECT_EQ(take(get_template_from_name(n.name)), n.result) << n.name;
    EXPECT_THAT(log.take(),
                ElementsAre("3: Invalid handler name '10spam': missing priority section",
                            "3: Invalid handler name '10-spamabcdef': missing random part",
                            "3: Invalid handler name '10--abcdef': empty template part"));
}

TEST_F(HandlerStore, StringToFileWritesOneLineOrNothing) {
    const std::string dir = info + "/plain";
    fs::create_directory(dir);
    // An empty or null value creates no file at all, rather than an empty one.
    EXPECT_EQ(string_to_file(dir.c_str(), "empty", ""), 0);
    EXPECT_EQ(string_to_file(dir.c_str(), "none", nullptr), 0);
    EXPECT_EQ(listDir(dir), "");
    writeFile(dir + "/value", "old content\nmore\n");
    const mode_t saved = umask(077);
    // An existing file is replaced by the value and one line feed, with mode 0644 despite the 077
    // umask.
    EXPECT_EQ(string_to_file(dir.c_str(), "value", "new"), 0);
    umask(saved);
    EXPECT_EQ(readFile(dir + "/value"), "new\n");
    EXPECT_EQ(modeOf(dir + "/value"), 0644u);
}

TEST_F(HandlerStore, AutoresponderIsRegisteredOncePerAddressAndRemoved) {
    const std::string hook = AUTORESPONDER_HOOK_PROGRAM;
    writeProgram(hook, "exit 0\n");
    // With 2 each local part of the first list is joined to each domain of the second, so two
    // names and two domains give four recipient handlers; spaces after commas are dropped and the
    // non-ASCII domain is stored in its ASCII form.
    EXPECT_EQ(autoresponder_action("info, sales",
                                   "example.com,b\xc3\xbc"
                                   "cher.de",
                                   2),
              0);
    // An address already registered gets no second handler, an empty local list adds nothing, and
    // action 7 returns 0 without a change.
    EXPECT_EQ(autoresponder_action("info", "example.com", 2), 0);
    EXPECT_EQ(autoresponder_action("", "example.com", 2), 0);
    EXPECT_EQ(autoresponder_action("info", "example.com", 7), 0);
    const std::vector<std::string> names = records();
    ASSERT_EQ(names.size(), 4u);
    std::set<std::string> addresses;
    for (const std::string& name : names) {
        EXPECT_TRUE(isHandlerName(name, "90-autoresponder-")) << name;
        Files files = recordFiles(name);
        addresses.insert(files["recipient"]);
        files.erase("recipient");
        EXPECT_EQ(files, (Files{{"hook", "before-local\n"},
                                {"context", "responder\n"},
                                {"handler-type", "recipient\n"},
                                {"executable", hook}}));
        // Every autoresponder handler is enabled and shares template, hook, context and the
        // program at AUTORESPONDER_HOOK_PROGRAM.
        EXPECT_EQ(control_handler_queue(name.c_str(), nullptr, HANDLER_ACTION_CHECK), 1);
    }
    // The set sorts the stored values, which keep their line feed.
    EXPECT_THAT(addresses, ElementsAre("info@example.com\n", "info@xn--bcher-kva.de\n",
                                       "sales@example.com\n", "sales@xn--bcher-kva.de\n"));

    // With 3 the address's handler is removed; repeating it finds nothing and still returns 0.
    EXPECT_EQ(autoresponder_action("sales", "example.com", 3), 0);
    EXPECT_EQ(autoresponder_action("sales", "example.com", 3), 0);
    EXPECT_EQ(records().size(), 3u);
    EXPECT_EQ(
        take(get_handler_name("autoresponder", "recipient", "sales@example.com", "before-local")),
        "<null>");
    EXPECT_THAT(log.take(), IsEmpty());

    // One address that cannot be registered does not stop the others.
    fs::remove(hook);
    // Both addresses fail at the stat of the missing program, one message each, then a summary
    // message, and the result is -1.
    EXPECT_EQ(autoresponder_action("new, a/b", "example.com", 2), -1);
    EXPECT_EQ(records().size(), 3u);
    EXPECT_THAT(
        log.take(),
        ElementsAre("3: Unable to stat executable '" + hook + "': No such file or directory",
                    "3: Unable to stat executable '" + hook + "': No such file or directory",
                    "3: Unable to make action for some autoresponder handlers"));
    writeProgram(hook, "exit 0\n");
    // With the program back, "new" is registered and only "a/b" is refused, as a value holding
    // "/"; the result is still -1.
    EXPECT_EQ(autoresponder_action("new, a/b", "example.com", 2), -1);
    EXPECT_EQ(records().size(), 4u);
    EXPECT_THAT(log.take(),
                ElementsAre("3: Invalid handler type value 'a/b@example.com': a file name cannot "
                            "contain \"/\"",
                            "3: Unable to make action for some autoresponder handlers"));

    // A domain that cannot be converted and an overlong local part both fail, and the record count
    // stays at four.
    EXPECT_EQ(autoresponder_action("x", "bad..domain", 2), -1);
    EXPECT_EQ(autoresponder_action(std::string(250, 'x').c_str(), "example.com", 2), -1);
    EXPECT_THAT(log.take(), ElementsAre(testing::StartsWith("3: idn_toascii() failed: "),
                                        "3: domain name too long"));
    EXPECT_EQ(records().size(), 4u);
}

} // namespace
