// The module manager against the sandbox's real master.cf (Postfix's stock file with the
// submission and smtps listeners switched on, comments between their lines and all): entries
// moved between master.cf and the disabled file text for text, new entries from the definitions,
// what Postfix itself then reads ("postconf -M", "postconf -P", "postfix check"), files that
// cannot be read, a file system that fills up during a store, and concurrent runs under the
// master.cf lock, each in a process of its own.
#include "common/MKLock.h"
#include "common/op_locks.h"
#include "postfix/ModuleManager.h"
#include "postfix/PostfixError.h"
#include "support/files.h"

#include <boost/filesystem/exception.hpp>
#include <boost/logic/tribool_io.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zavik::mail::postfix;
using mailvane_test::Captured;
using mailvane_test::exists;
using mailvane_test::listDir;
using mailvane_test::lstatOf;
using mailvane_test::readFile;
using mailvane_test::runCaptured;
using mailvane_test::writeFile;
using testing::HasSubstr;

namespace {

const std::string masterCf = "/etc/postfix/master.cf";
const std::string mainCf = "/etc/postfix/main.cf";
const std::string disabledFile = ModuleManager::disabledPath;
const std::string disabledDir = "/var/spool/postfix/zavik";
const auto inet = ModuleType::inet;

Captured run(std::vector<std::string> args) {
    return runCaptured([&] {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The services as Postfix reads them from master.cf, one normalised line each, in file order.
std::vector<std::string> postconfM() {
    const Captured c = run({"/usr/sbin/postconf", "-M"});
    if (c.status != 0) {
        throw std::runtime_error("postconf -M failed: " + c.err);
    }
    return linesOf(c.out);
}

std::string postconfP(const std::string& parameter) {
    const Captured c = run({"/usr/sbin/postconf", "-P", parameter});
    return c.status == 0 ? c.out : "postconf -P failed: " + c.err;
}

// "postfix check" exits 0 and says nothing.
testing::AssertionResult postfixCheckIsClean() {
    const Captured c = run({"/usr/sbin/postfix", "check"});
    if (c.status == 0 && c.out.empty() && c.err.empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "postfix check: status " << c.status << "\n"
                                       << c.out << c.err;
}

// postconf -M's line of a service.
std::string serviceLine(const std::vector<std::string>& services, const std::string& name) {
    for (const std::string& line : services) {
        if (line.compare(0, name.size() + 1, name + " ") == 0) {
            return line;
        }
    }
    return "";
}

std::vector<std::string> without(std::vector<std::string> lines, const std::string& line) {
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
    return lines;
}

std::string erased(std::string text, const std::string& part) {
    const std::string::size_type at = text.find(part);
    if (at == std::string::npos || text.find(part, at + 1) != std::string::npos) {
        throw std::runtime_error("not exactly once in the text: " + part);
    }
    return text.erase(at, part.size());
}

std::string replaced(std::string text, const std::string& part, const std::string& by) {
    const std::string::size_type at = text.find(part);
    if (at == std::string::npos) {
        throw std::runtime_error("not in the text: " + part);
    }
    return text.replace(at, part.size(), by);
}

// What a file is: its text, inode and modification time.
struct FileState {
    bool present = false;
    std::string text;
    ino_t inode = 0;
    long long mtimeNs = 0;

    bool operator==(const FileState& other) const {
        return present == other.present && text == other.text && inode == other.inode &&
               mtimeNs == other.mtimeNs;
    }
};

FileState stateOf(const std::string& path) {
    FileState state;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return state;
    }
    state.present = true;
    state.text = readFile(path);
    state.inode = st.st_ino;
    state.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return state;
}

// Both files and the names in both directories: anything written, renamed or left behind shows.
struct Snapshot {
    FileState master;
    FileState disabled;
    std::string postfixDir;
    std::string spoolDir;

    bool operator==(const Snapshot& other) const {
        return master == other.master && disabled == other.disabled &&
               postfixDir == other.postfixDir && spoolDir == other.spoolDir;
    }
};

Snapshot snapshot() {
    return {stateOf(masterCf), stateOf(disabledFile), listDir("/etc/postfix"),
            listDir(disabledDir)};
}

mode_t modeOf(const std::string& path) {
    return lstatOf(path).st_mode & 07777;
}

// The stock master.cf with the submission listener and the submissions listener (renamed smtps)
// switched on: their "#  -o" lines become continuation lines, and the explanatory comment lines
// between them stay comments inside the entries.
struct SwitchedOn {
    std::string text;
    std::string submission; // the text of each entry, as the grammar cuts it
    std::string smtps;
};

SwitchedOn switchedOn(const std::string& stock) {
    SwitchedOn on;
    std::string* block = nullptr;
    std::string pending; // comment lines inside a block, kept until a continuation follows
    for (const std::string& line : linesOf(stock)) {
        std::string out = line;
        if (line.rfind("#submission inet", 0) == 0) {
            out = line.substr(1);
            block = &on.submission;
            *block = out;
        } else if (line.rfind("#submissions ", 0) == 0) {
            out = "smtps" + line.substr(std::string("#submissions").size());
            block = &on.smtps;
            *block = out;
        } else if (block != nullptr && line.rfind("#  -o ", 0) == 0) {
            out = line.substr(1);
            *block += pending + "\n" + out;
            pending.clear();
        } else if (block != nullptr && line.rfind("#     ", 0) == 0) {
            pending += "\n" + line;
        } else {
            block = nullptr;
            pending.clear();
        }
        on.text += out + "\n";
    }
    return on;
}

class ModuleFiles : public testing::Test {
protected:
    void SetUp() override {
        stock_ = readFile(masterCf);
        mainCfText_ = readFile(mainCf);
        on_ = switchedOn(stock_);
        writeFile(masterCf, on_.text);
        std::remove(disabledFile.c_str());
        services_ = postconfM();
    }
    void TearDown() override {
        writeFile(masterCf, stock_);
        writeFile(mainCf, mainCfText_);
        std::remove(disabledFile.c_str());
    }

    static ModuleManager& m() { return ModuleManager::getInstance(); }

    std::string stock_;
    std::string mainCfText_;
    SwitchedOn on_;
    std::vector<std::string> services_; // postconf -M with both listeners on
};

TEST_F(ModuleFiles, TheFixtureSwitchesOnBothListenersWithCommentsInsideTheirEntries) {
    EXPECT_THAT(on_.submission, HasSubstr("\n#     Instead of specifying complex"));
    EXPECT_THAT(on_.smtps, HasSubstr("\n  -o smtpd_tls_wrappermode=yes"));
    EXPECT_THAT(serviceLine(services_, "submission"), HasSubstr("smtpd_sasl_auth_enable=yes"));
    EXPECT_THAT(serviceLine(services_, "smtps"), HasSubstr("smtpd_tls_wrappermode=yes"));
    EXPECT_TRUE(postfixCheckIsClean());
}

// Each operation refuses to run before the first load. In a process of its own (the death test
// starts the binary again), so that no other case has loaded anything.
int refusalsBeforeLoading() {
    ModuleManager& m = ModuleManager::getInstance();
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"storeModules", [&] { (void)m.storeModules(true); }},
        {"hasModule", [&] { (void)m.hasModule("smtp", inet); }},
        {"getModule", [&] { (void)m.getModule("smtp", inet); }},
        {"addModule", [&] { m.addModule(SmtpdModule(), true); }},
        {"enableModule", [&] { m.enableModule("submission", inet); }},
        {"disableModule", [&] { m.disableModule("submission", inet); }},
        {"removeModule", [&] { m.removeModule("submission", inet); }},
    };
    int failures = 0;
    for (const auto& operation : operations) {
        try {
            operation.second();
            std::fprintf(stderr, "%s ran\n", operation.first);
            ++failures;
        } catch (const std::logic_error& e) {
            if (std::string(e.what()) != "modules configuration isn't loaded yet") {
                std::fprintf(stderr, "%s: %s\n", operation.first, e.what());
                ++failures;
            }
        }
    }
    m.loadModules(false);
    return failures == 0 && m.hasModule("smtp", inet) && !exists(disabledFile) ? 0 : 1;
}

TEST_F(ModuleFiles, NothingButLoadingWorksBeforeTheFirstLoad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string before = on_.text;
    EXPECT_EXIT(std::exit(refusalsBeforeLoading()), testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(masterCf), before);
}

TEST_F(ModuleFiles, DisablingAndEnablingMoveTheExactTextBetweenTheFiles) {
    struct Case {
        std::string name;
        std::string text;
        std::string disabled; // the disabled file before, "-" for none
    };
    const Case cases[] = {
        {"submission", on_.submission, "-"},
        {"smtps", on_.smtps, "oldsvc unix - - n - - oldcmd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(masterCf, on_.text);
        std::remove(disabledFile.c_str());
        if (c.disabled != "-") {
            writeFile(disabledFile, c.disabled);
        }
        // What the disabled file's own lines become in its text form.
        const std::string kept = c.disabled == "-" ? "" : c.disabled + "\n";
        const std::string line = serviceLine(services_, c.name);
        ASSERT_FALSE(line.empty());
        const std::string rest = erased(on_.text, c.text + "\n");

        m().loadModules(true);
        EXPECT_EQ(m().getModule(c.name, inet).second, c.text);
        m().disableModule(c.name, inet);
        EXPECT_EQ(readFile(masterCf), on_.text) << "written before the store";
        EXPECT_EQ(exists(disabledFile), c.disabled != "-");
        EXPECT_TRUE(m().storeModules(false));
        EXPECT_EQ(readFile(masterCf), rest + "\n");
        EXPECT_EQ(readFile(disabledFile), kept + c.text + "\n");
        EXPECT_EQ(modeOf(masterCf), 0644U);
        EXPECT_EQ(modeOf(disabledFile), 0644U);
        EXPECT_EQ(postconfM(), without(services_, line));
        EXPECT_TRUE(postfixCheckIsClean());

        m().loadModules(true);
        EXPECT_FALSE(m().hasModule(c.name, inet, true));
        EXPECT_TRUE(m().hasModule(c.name, inet, false));
        EXPECT_EQ(m().getModule(c.name, inet, false).second, c.text);
        m().enableModule(c.name, inet);
        EXPECT_TRUE(m().storeModules(false));
        // Both files were read with their final newline, so each gained one empty line.
        EXPECT_EQ(readFile(masterCf), rest + "\n\n" + c.text + "\n");
        EXPECT_EQ(readFile(disabledFile), kept + "\n");
        std::vector<std::string> movedToTheEnd = without(services_, line);
        movedToTheEnd.push_back(line);
        EXPECT_EQ(postconfM(), movedToTheEnd);
        EXPECT_TRUE(postfixCheckIsClean());

        // The disabled file left with an empty line reads again.
        m().loadModules(true);
        EXPECT_FALSE(m().hasModule(c.name, inet, false));
        EXPECT_TRUE(m().hasModule(c.name, inet, true));
    }
}

TEST_F(ModuleFiles, AnEntryDisabledAndEnabledInOneRunLeavesADisabledFileThatReadsAgain) {
    m().loadModules(true);
    m().disableModule("submission", inet);
    m().enableModule("submission", inet);
    EXPECT_TRUE(m().storeModules(false));
    EXPECT_EQ(readFile(masterCf),
              erased(on_.text, on_.submission + "\n") + "\n" + on_.submission + "\n");
    EXPECT_EQ(readFile(disabledFile), "\n");
    m().loadModules(true);
    EXPECT_TRUE(m().hasModule("submission", inet, true));
    EXPECT_FALSE(m().hasModule("submission", inet, false));
}

TEST_F(ModuleFiles, TheDefinitionsReplaceTheirEntriesInPlaceAndPostfixReadsThem) {
    const std::unique_ptr<MasterCfContent> read = ModuleManager::loadMasterCf(masterCf);
    const std::string oldSmtp = read->getModule("smtp", inet).second;
    const std::string oldSubmission = read->getModule("submission", inet).second;
    ASSERT_EQ(oldSubmission, on_.submission);

    m().loadModules(true);
    m().addModule(SmtpdModule(), true);
    EXPECT_TRUE(m().storeModules(false));
    const std::string smtpLine = "smtp inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025";
    EXPECT_EQ(readFile(masterCf), replaced(on_.text, oldSmtp + "\n", smtpLine + "\n") + "\n");
    // No disabled file until something is disabled.
    EXPECT_FALSE(exists(disabledFile));

    // The same services in the same order; only the listener's command changed.
    const std::vector<std::string> services = postconfM();
    ASSERT_EQ(services.size(), services_.size());
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (services_[i].rfind("smtp ", 0) == 0 &&
            services_[i].find(" inet ") != std::string::npos) {
            EXPECT_THAT(services[i], HasSubstr("smtpd -o smtpd_proxy_filter=127.0.0.1:10025"));
        } else {
            EXPECT_EQ(services[i], services_[i]);
        }
    }
    EXPECT_EQ(postconfP("smtp/inet/smtpd_proxy_filter"),
              "smtp/inet/smtpd_proxy_filter = 127.0.0.1:10025\n");
    EXPECT_TRUE(postfixCheckIsClean());

    // An existing submission entry is replaced where it stands.
    m().addModule(SubmissionModule(), true);
    EXPECT_TRUE(m().storeModules(false));
    const std::string submissionLine = moduleLine(SubmissionModule());
    EXPECT_EQ(readFile(masterCf), replaced(replaced(on_.text, oldSmtp + "\n", smtpLine + "\n"),
                                           oldSubmission + "\n", submissionLine + "\n") +
                                      "\n");
    for (const char* setting :
         {"submission/inet/smtpd_enforce_tls = yes", "submission/inet/smtpd_sasl_auth_enable = yes",
          "submission/inet/smtpd_sender_restrictions =",
          "submission/inet/smtpd_proxy_filter = 127.0.0.1:10025"}) {
        const std::string parameter =
            std::string(setting).substr(0, std::string(setting).find(' '));
        EXPECT_EQ(postconfP(parameter), std::string(setting) + "\n");
    }
    EXPECT_TRUE(postfixCheckIsClean());
    EXPECT_FALSE(exists(disabledFile));

    // Added as disabled, it leaves master.cf for the disabled file.
    m().addModule(SubmissionModule(), false);
    EXPECT_TRUE(m().storeModules(false));
    EXPECT_EQ(readFile(disabledFile), submissionLine + "\n");
    EXPECT_FALSE(ModuleManager::loadMasterCf(masterCf)->hasModule("submission", inet));
    EXPECT_EQ(serviceLine(postconfM(), "submission"), "");
}

TEST_F(ModuleFiles, WhatIsNotThereIsReportedOrLeftAlone) {
    writeFile(disabledFile, "oldsvc unix - - n - - oldcmd\n");
    m().loadModules(true);
    struct Case {
        const char* name;
        ModuleType type;
        boost::tribool enabled;
        bool has;
    };
    const boost::tribool both = boost::indeterminate;
    const Case cases[] = {
        {"smtp", inet, true, true},
        {"smtp", inet, false, false},
        {"smtp", inet, both, true},
        {"smtp", ModuleType::unix, true, true},
        {"oldsvc", ModuleType::unix, true, false},
        {"oldsvc", ModuleType::unix, false, true},
        {"oldsvc", ModuleType::unix, both, true},
        {"oldsvc", inet, both, false},
        {"nosuch", inet, true, false},
        {"nosuch", inet, false, false},
        {"nosuch", inet, both, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m().hasModule(c.name, c.type, c.enabled), c.has)
            << c.name << " " << moduleTypeName(c.type) << " " << c.enabled;
    }
    EXPECT_EQ(m().getModule("oldsvc", ModuleType::unix).second, "oldsvc unix - - n - - oldcmd");
    const auto noSuchModule = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(noSuchModule([] { (void)m().getModule("oldsvc", ModuleType::unix, true); }),
              "no such module oldsvc");
    EXPECT_EQ(noSuchModule([] { (void)m().getModule("smtp", inet, false); }),
              "no such module smtp");
    EXPECT_EQ(noSuchModule([] { (void)m().getModule("nosuch", inet); }), "no such module nosuch");

    const Snapshot before = snapshot();
    m().disableModule("nosuch", inet);
    m().disableModule("oldsvc", ModuleType::unix); // only in the disabled file
    m().enableModule("smtp", inet);                // enabled already
    m().removeModule("nosuch", inet);
    EXPECT_FALSE(m().storeModules(false));
    EXPECT_EQ(snapshot(), before);

    m().removeModule("submission", inet);
    EXPECT_EQ(noSuchModule([] { m().enableModule("submission", inet); }),
              "no such module submission");

    // removeModule takes an entry out of whichever file holds it.
    m().removeModule("oldsvc", ModuleType::unix);
    EXPECT_TRUE(m().storeModules(false));
    EXPECT_EQ(readFile(masterCf), erased(on_.text, on_.submission + "\n") + "\n");
    EXPECT_EQ(readFile(disabledFile), "\n");
}

TEST_F(ModuleFiles, StoreModulesWritesOnlyWhatChangedUnlessForced) {
    writeFile(disabledFile, "oldsvc unix - - n - - oldcmd\n");
    m().loadModules(true);
    Snapshot before = snapshot();
    EXPECT_FALSE(m().storeModules(false));
    EXPECT_EQ(snapshot(), before);

    // A forced store writes both as they were read (each gains its one newline).
    EXPECT_TRUE(m().storeModules(true));
    EXPECT_EQ(readFile(masterCf), on_.text + "\n");
    EXPECT_EQ(readFile(disabledFile), "oldsvc unix - - n - - oldcmd\n\n");

    // A load without force keeps what is loaded; with force it reads the files again.
    writeFile(disabledFile, "other unix - - n - - cmd\n");
    m().loadModules(false);
    EXPECT_TRUE(m().hasModule("oldsvc", ModuleType::unix, false));
    m().loadModules(true);
    EXPECT_FALSE(m().hasModule("oldsvc", ModuleType::unix, false));
    EXPECT_TRUE(m().hasModule("other", ModuleType::unix, false));

    // A change in the disabled file alone leaves master.cf alone and asks for no reload.
    m().removeModule("other", ModuleType::unix);
    before = snapshot();
    EXPECT_FALSE(m().storeModules(false));
    EXPECT_EQ(stateOf(masterCf), before.master);
    EXPECT_EQ(readFile(disabledFile), "\n");
}

// Files that cannot be read are refused with their path, and nothing is written.
TEST_F(ModuleFiles, UnreadableFilesAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* what;
        std::string master;   // "-" for a missing file
        std::string disabled; // "-" for a missing file
        std::string message;
    };
    const std::string trailingComment = replaced(on_.text, "smtpd\n", "smtpd # the listener\n");
    const Case cases[] = {
        {"capitals", "Smtp inet n - n - - smtpd\n", "-", "unable to parse " + masterCf},
        {"trailing comment", trailingComment, "-", "unable to parse " + masterCf},
        {"unknown type", on_.text + "x unix-stream - - n - - x\n", "-",
         "unable to parse " + masterCf},
        {"zero length", "", "-", "unable to open " + masterCf},
        {"missing", "-", "-", "unable to open " + masterCf},
        {"disabled capitals", on_.text, "Oldsvc unix - - n - - x\n",
         "unable to parse " + disabledFile},
        {"disabled trailing comment", on_.text, "oldsvc unix - - n - - x # off\n",
         "unable to parse " + disabledFile},
        {"disabled zero length", on_.text, "", "unable to open " + disabledFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(masterCf.c_str());
        std::remove(disabledFile.c_str());
        if (c.master != "-") {
            writeFile(masterCf, c.master);
        }
        if (c.disabled != "-") {
            writeFile(disabledFile, c.disabled);
        }
        const Snapshot before = snapshot();
        try {
            m().loadModules(true);
            ADD_FAILURE() << "loaded";
        } catch (const PostfixConfigurationError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(snapshot(), before);
    }
}

// Runs body in a child whose own mount namespace has a small tmpfs on dir, holding a copy of
// what dir held; body gets the path of a file that fills it up. 0 when body returns 0.
Captured onSmallFileSystem(const std::string& dir,
                           const std::function<int(const std::string&)>& body) {
    return runCaptured([&] {
        const std::string copy = "/tmp/mailvane-module-fs-copy";
        std::error_code ignored;
        std::filesystem::remove_all(copy, ignored);
        std::filesystem::copy(dir, copy,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("module-test", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            return 90;
        }
        for (const auto& entry : std::filesystem::directory_iterator(copy)) {
            std::filesystem::copy(entry.path(), dir + "/" + entry.path().filename().string(),
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::copy_symlinks);
        }
        std::filesystem::remove_all(copy, ignored);
        return body(dir + "/filler");
    });
}

bool fill(const std::string& filler) {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    return close(fd) == 0 && full;
}

// A store that runs out of room, in master.cf's directory or in the disabled file's, leaves both
// files as they were and no temporary file; the change stays pending and lands once there is
// room.
TEST_F(ModuleFiles, AFullFileSystemDuringAStoreLeavesBothFilesAsTheyWere) {
    const std::string oldDisabled = "oldsvc unix - - n - - oldcmd\n";
    for (const std::string& dir : {std::string("/etc/postfix"), disabledDir}) {
        SCOPED_TRACE(dir);
        writeFile(masterCf, on_.text);
        writeFile(disabledFile, oldDisabled);
        const Captured c = onSmallFileSystem(dir, [&](const std::string& filler) {
            m().loadModules(true);
            m().disableModule("submission", inet);
            const std::string names = listDir(dir);
            if (!fill(filler)) {
                return 91;
            }
            const Snapshot before = snapshot();
            try {
                (void)m().storeModules(false);
                return 1;
            } catch (const boost::filesystem::filesystem_error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                if (e.code().value() != ENOSPC || std::string(e.what()).rfind("write: ", 0) != 0) {
                    return 2;
                }
            }
            if (!(snapshot() == before)) {
                return 3;
            }
            if (unlink(filler.c_str()) != 0 || !m().storeModules(false)) {
                return 4;
            }
            if (readFile(masterCf) != erased(on_.text, on_.submission + "\n") + "\n" ||
                readFile(disabledFile) != oldDisabled + "\n" + on_.submission + "\n") {
                return 5;
            }
            return listDir(dir) == names ? 0 : 6;
        });
        ASSERT_NE(c.status, 90) << "no private mount namespace";
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_THAT(c.err, HasSubstr("No space left on device"));
    }
}

// Waits for a byte on fd; false at end of file.
bool await(int fd) {
    char byte = 0;
    return read(fd, &byte, 1) == 1;
}

int exitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks a child that runs body with an alarm, so that a lock taken twice ends the child instead
// of the test; the child's exit status is body's result (3 for an exception).
pid_t child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        int status = 3;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        _exit(status);
    }
    return pid;
}

// Two runs change modules at once, each holding the master.cf lock from its load to the end of
// its store. The second run is seen waiting for the lock while the first holds its loaded,
// changed contents, so it can only read the files after the first stored them: both changes
// land. Both runs inherit contents loaded before either took the lock; they read again.
TEST_F(ModuleFiles, ConcurrentRunsUnderTheLockBothLand) {
    m().loadModules(true);
    int loaded[2];
    int release[2];
    ASSERT_EQ(pipe(loaded), 0);
    ASSERT_EQ(pipe(release), 0);

    const pid_t first = child([&] {
        const ModuleManager::Transaction transaction(m());
        m().loadModules(false);
        m().disableModule("submission", inet);
        if (write(loaded[1], "L", 1) != 1 || !await(release[0])) {
            return 1;
        }
        return m().storeModules(false) ? 0 : 2;
    });
    ASSERT_TRUE(await(loaded[0]));
    const pid_t second = child([&] {
        const ModuleManager::Transaction transaction(m());
        m().loadModules(false);
        m().disableModule("smtps", inet);
        return m().storeModules(false) ? 0 : 2;
    });
    const bool waited = mailvane_test::waitForLockWaiter(zavik::lockFilePath(masterCf, true));
    EXPECT_EQ(write(release[1], "R", 1), 1);
    EXPECT_EQ(exitStatus(first), 0);
    EXPECT_EQ(exitStatus(second), 0);
    for (const int fd : {loaded[0], loaded[1], release[0], release[1]}) {
        close(fd);
    }

    EXPECT_TRUE(waited) << "the second run never waited for the lock";
    EXPECT_EQ(readFile(masterCf),
              erased(erased(on_.text, on_.submission + "\n"), on_.smtps + "\n") + "\n\n");
    EXPECT_EQ(readFile(disabledFile), on_.submission + "\n\n" + on_.smtps + "\n");
    EXPECT_EQ(postconfM(), without(without(services_, serviceLine(services_, "submission")),
                                   serviceLine(services_, "smtps")));
    EXPECT_TRUE(postfixCheckIsClean());
}

// Without a Transaction a store takes the lock on its target itself and waits for its holder.
TEST_F(ModuleFiles, AStoreWithoutATransactionWaitsForTheLock) {
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = child([&] {
        const zavik::MKLock lock(masterCf);
        return write(locked[1], "L", 1) == 1 && await(release[0]) ? 0 : 1;
    });
    ASSERT_TRUE(await(locked[0]));
    const pid_t writer = child([&] {
        m().loadModules(true);
        m().disableModule("submission", inet);
        return m().storeModules(false) ? 0 : 2;
    });
    const bool waited = mailvane_test::waitForLockWaiter(zavik::lockFilePath(masterCf, true));
    const std::string whileWaiting = readFile(masterCf);
    EXPECT_EQ(write(release[1], "R", 1), 1);
    EXPECT_EQ(exitStatus(holder), 0);
    EXPECT_EQ(exitStatus(writer), 0);
    for (const int fd : {locked[0], locked[1], release[0], release[1]}) {
        close(fd);
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(whileWaiting, on_.text);
    EXPECT_EQ(readFile(masterCf), erased(on_.text, on_.submission + "\n") + "\n");
}

// 0 when a process of its own can take the master.cf lock at once, 1 when it is held.
int lockFromAnotherProcess() {
    return exitStatus(child([] {
        try {
            const zavik::MKLock lock(masterCf, zavik::MKLock::HashedName,
                                     zavik::MKLock::NonBlocking);
        } catch (const std::runtime_error&) {
            return 1;
        }
        return 0;
    }));
}

// Inside a Transaction nothing locks master.cf a second time (that would wait forever: the
// child's alarm would end it), nested Transactions share the outermost one's lock, and the lock
// goes with the outermost one. Other paths are still locked for their write.
TEST_F(ModuleFiles, TransactionsNestAndStoresInsideThemDoNotLockAgain) {
    const pid_t run = child([] {
        {
            const ModuleManager::Transaction outer(m());
            if (!m().holdsMasterCfLock() || lockFromAnotherProcess() != 1) {
                return 10;
            }
            {
                const ModuleManager::Transaction inner(m());
                m().loadModules(false);
                m().disableModule("smtps", inet);
                if (!m().storeModules(false)) {
                    return 11;
                }
                m().storeMasterCf(*ModuleManager::loadMasterCf(masterCf), masterCf);
                m().storeMasterCf(*ModuleManager::loadMasterCf(masterCf), "/etc/postfix/copy.cf");
            }
            if (!m().holdsMasterCfLock() || lockFromAnotherProcess() != 1) {
                return 12;
            }
        }
        return !m().holdsMasterCfLock() && lockFromAnotherProcess() == 0 ? 0 : 13;
    });
    EXPECT_EQ(exitStatus(run), 0);
    // Stored by storeModules, then read and written back twice more, each adding its newline.
    const std::string stored = erased(on_.text, on_.smtps + "\n") + "\n";
    EXPECT_EQ(readFile(masterCf), stored + "\n");
    EXPECT_EQ(readFile("/etc/postfix/copy.cf"), stored + "\n\n");
    EXPECT_EQ(modeOf("/etc/postfix/copy.cf"), 0644U);
    EXPECT_EQ(readFile(disabledFile), on_.smtps + "\n");
    std::remove("/etc/postfix/copy.cf");
}

int configDirectoryRefusal() {
    std::ofstream(mainCf, std::ios::app) << "config_directory =\n";
    try {
        (void)ModuleManager::getInstance();
    } catch (const PostfixConfigurationError& e) {
        return std::string(e.what()) == "unable to determine Postfix config_directory parameter"
                   ? 0
                   : 1;
    }
    return 2;
}

TEST_F(ModuleFiles, AnEmptyConfigDirectoryIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(configDirectoryRefusal()), testing::ExitedWithCode(0), "");
}

} // namespace
