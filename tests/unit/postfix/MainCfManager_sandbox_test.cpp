// The main.cf manager against the sandbox's real Postfix configuration: reads, the mynetworks
// rule, writes that no value can turn into extra parameters, postconf failures, the list edits,
// the write lock, and list edits from concurrent processes. Every effect is checked with postconf
// itself, run apart from the code under test.
#include "common/MKLock.h"
#include "common/enviroment.h"
#include "common/op_locks.h"
#include "postfix/MainCfManager.h"
#include "postfix/PostfixError.h"
#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace zavik::mail::postfix;
using mailvane_test::readFile;
using mailvane_test::writeFile;
using testing::HasSubstr;

namespace {

const std::string mainCf = "/etc/postfix/main.cf";

// Runs a program and returns its standard output; standard error goes to the test's own.
std::string output(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (std::string& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    const std::string text = mailvane_test::slurpFd(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
    }
    return text;
}

// Postfix re-reads a main.cf changed within the last second until it has settled, which costs
// about a second per read. The tests' own reads and writes date the file back instead.
void settle() {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 10;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, mainCf.c_str(), times, 0) != 0) {
        throw std::runtime_error("utimensat failed");
    }
}

// Changes with every postconf write, which replaces the file.
ino_t mainCfInode() {
    return mailvane_test::lstatOf(mainCf).st_ino;
}

std::string postconfH(const std::string& name) {
    settle();
    std::string value = output({"/usr/sbin/postconf", "-h", name});
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

std::string postconfDefault(const std::string& name) {
    settle();
    std::string value = output({"/usr/sbin/postconf", "-h", "-d", name});
    return value.substr(0, value.find_last_not_of('\n') + 1);
}

void setRaw(const std::string& name, const std::string& value) {
    output({"/usr/sbin/postconf", "-e", name + "=" + value});
    settle();
}

void unsetRaw(const std::string& name) {
    output({"/usr/sbin/postconf", "-X", name});
    settle();
}

// The names of the parameters main.cf sets.
std::set<std::string> explicitNames() {
    std::set<std::string> names;
    settle();
    const std::string text = output({"/usr/sbin/postconf", "-n"});
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        names.insert(line.substr(0, line.find(" = ")));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return names;
}

// The first IPv4 address the host lists, as the mynetworks rule sees it.
std::string expectedMynetworksBase() {
    std::unique_ptr<ifaceinfo, void (*)(ifaceinfo*)> interfaces(get_ifaceinfo(nullptr),
                                                                free_ifaceinfo);
    std::string base = "127.0.0.0/8";
    if (interfaces && interfaces->name[0] != '\0' && std::string(interfaces->ip).rfind("127.", 0)) {
        base += std::string(", ") + interfaces->ip + "/32";
    }
    return base;
}

class MainCf : public testing::Test {
protected:
    void SetUp() override {
        saved_ = readFile(mainCf);
        settle();
        manager_ = &MainCfManager::getInstance();
    }
    void TearDown() override {
        writeFile(mainCf, saved_);
        settle();
    }

    MainCfManager& m() { return *manager_; }

    std::string saved_;
    MainCfManager* manager_ = nullptr;
};

TEST_F(MainCf, ReadsValuesDefaultsAndUnknownNames) {
    EXPECT_EQ(m().mainCfPath(), mainCf);
    setRaw("message_size_limit", "  4321  ");
    EXPECT_EQ(m().getStringValue("message_size_limit", false), "4321");
    EXPECT_EQ(m().getStringValue("message_size_limit", true),
              postconfDefault("message_size_limit"));
    EXPECT_NE(postconfDefault("message_size_limit"), "4321");
    // A parameter that Postfix only warns about reads as empty, and so does an empty name
    // (passed as such, not dropped).
    EXPECT_EQ(m().getStringValue("no_such_parameter_here", false), "");
    EXPECT_EQ(m().getStringValue("", false), "");
    // A value written in this run is what the next read sees.
    m().replaceStringValue("message_size_limit", "999");
    EXPECT_EQ(m().getStringValue("message_size_limit", false), "999");
}

TEST_F(MainCf, MynetworksNeverShowsPostfixsComputedDefault) {
    const std::string builtin = postconfDefault("mynetworks");
    const std::string base = expectedMynetworksBase();

    // Unset, Postfix computes the list from its compatibility level and interfaces; the panel
    // sees the base either way.
    unsetRaw("mynetworks");
    ASSERT_NE(postconfH("mynetworks"), "");
    EXPECT_EQ(m().getStringValue("mynetworks", false), base);
    EXPECT_EQ(m().getStringValue("mynetworks", true), base);

    struct Case {
        std::string configured;
        std::string seen;
    };
    const Case cases[] = {
        {builtin, base},
        {builtin + ", 10.0.0.0/8", base + ", 10.0.0.0/8"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"127.0.0.0/8, 10.0.0.0/8", "127.0.0.0/8, 10.0.0.0/8"},
        {"", ""},
    };
    for (const Case& c : cases) {
        setRaw("mynetworks", c.configured);
        EXPECT_EQ(m().getStringValue("mynetworks", false), c.seen) << c.configured;
    }
}

TEST_F(MainCf, ReplaceWritesExactlyTheValueAndNoOtherParameter) {
    const std::set<std::string> before = explicitNames();
    for (const std::string value : {"a=b # c $myhostname, d", "", "-1"}) {
        m().replaceStringValue("smtpd_helo_restrictions", value);
        EXPECT_EQ(postconfH("smtpd_helo_restrictions"), value);
    }
    std::set<std::string> after = explicitNames();
    after.erase("smtpd_helo_restrictions");
    EXPECT_EQ(after, before);
}

TEST_F(MainCf, LineBreaksAndNulCannotAddParameters) {
    const std::string nul("\0", 1);
    const std::string evil = "relayhost=evil.example";
    const std::vector<std::vector<std::string>> attempts = {
        {"message_size_limit", "1\n" + evil}, {"message_size_limit", "1\r\n" + evil},
        {"message_size_limit", "1\r" + evil}, {"message_size_limit", "1" + nul + evil},
        {"message_size_limit\n" + evil, "1"}, {"message_size_limit" + nul, "1"},
    };
    for (const auto& a : attempts) {
        EXPECT_THROW(m().replaceStringValue(a[0], a[1]), PostfixConfigurationError);
        EXPECT_THROW(m().appendStringValue(a[0], a[1]), PostfixConfigurationError);
        EXPECT_THROW(m().appendCompoundStringValue(a[0], "check_x", a[1]),
                     PostfixConfigurationError);
        const std::vector<std::string> hosts{"ok.example", a[1]};
        EXPECT_THROW(m().filterStringValues(a[0], SetRBLFilter(hosts.begin(), hosts.end())),
                     PostfixConfigurationError);
        EXPECT_EQ(readFile(mainCf), saved_);
    }
    try {
        m().replaceStringValue("message_size_limit", "1\n" + evil);
    } catch (const PostfixConfigurationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("message_size_limit"));
    }
}

TEST_F(MainCf, PostconfFailureIsReportedWithItsOwnText) {
    // postconf refuses an assignment without a name.
    try {
        m().replaceStringValue("", "1");
        ADD_FAILURE() << "no exception";
    } catch (const PostfixConfigurationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("postconf: fatal: missing attribute name"));
    }
    EXPECT_EQ(readFile(mainCf), saved_);

    // A configuration directory that is not there fails every read.
    setenv("MAIL_CONFIG", "/nonexistent", 1);
    try {
        m().getStringValue("message_size_limit", false);
        ADD_FAILURE() << "no exception";
    } catch (const PostfixConfigurationError& e) {
        EXPECT_THAT(e.what(),
                    HasSubstr("postconf: fatal: open /nonexistent/main.cf: No such file"));
    }
    unsetenv("MAIL_CONFIG");
}

TEST_F(MainCf, KilledPostconfIsAFailureAndMainCfStays) {
    const mailvane_test::Captured child = mailvane_test::runCaptured([&] {
        // postconf inherits the limit and dies of SIGXFSZ when it writes its new main.cf.
        rlimit limit{0, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string what = "no exception";
        try {
            m().replaceStringValue("message_size_limit", "777");
        } catch (const PostfixConfigurationError& e) {
            what = e.what();
        } catch (const std::exception& e) {
            what = std::string("other exception: ") + e.what();
        }
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::cout << what << std::flush;
        return 0;
    });
    EXPECT_EQ(child.out, "unknown error");
    EXPECT_EQ(readFile(mainCf), saved_);
}

TEST_F(MainCf, ReplaceWaitsForTheMainCfLock) {
    // The lock is held by a process of its own: a descriptor inherited over fork would keep it.
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(locked[0]);
        close(release[1]);
        const zavik::MKLock lock(mainCf);
        (void)!write(locked[1], "L", 1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char c;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    close(locked[0]);

    const pid_t writer = fork();
    if (writer == 0) {
        close(release[1]);
        try {
            m().replaceStringValue("message_size_limit", "31337");
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    const bool waited = mailvane_test::waitForLockWaiter(zavik::lockFilePath(mainCf, true));
    const std::string whileLocked = postconfH("message_size_limit");
    close(release[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    waitpid(writer, &status, 0);
    EXPECT_TRUE(waited);
    EXPECT_NE(whileLocked, "31337");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(postconfH("message_size_limit"), "31337");
}

TEST_F(MainCf, PlainListEdits) {
    const std::string p = "smtpd_helo_restrictions";
    struct Case {
        const char* before;
        bool append; // else remove
        const char* element;
        const char* after; // null: main.cf is not written
    };
    const Case cases[] = {
        {"", true, "d", "d"},
        {"a b,c", true, "d", "a b,c, d"},
        {"a b,c", true, "b", nullptr},
        {"a b,c", true, "B", "a b,c, B"},
        {"a, b  c,b", false, "b", "a, c"},
        {"a, b", false, "x", nullptr},
        {"b,b", false, "b", ""},
        // A value that holds a separator is never one element, so it is always appended.
        {"permit_mynetworks, reject", true, "permit_mynetworks, reject",
         "permit_mynetworks, reject, permit_mynetworks, reject"},
    };
    for (const Case& c : cases) {
        setRaw(p, c.before);
        const ino_t file = mainCfInode();
        if (c.append) {
            m().appendStringValue(p, c.element);
        } else {
            m().removeListElement(p, c.element);
        }
        if (c.after == nullptr) {
            EXPECT_EQ(mainCfInode(), file) << c.before << " / " << c.element;
        } else {
            EXPECT_EQ(postconfH(p), c.after) << c.before << " / " << c.element;
        }
    }
}

TEST_F(MainCf, MynetworksEditsMakeTheRewrittenListExplicit) {
    const std::string base = expectedMynetworksBase();
    const std::string poplock = "hash:/var/spool/postfix/zavik/poplock";

    unsetRaw("mynetworks");
    m().appendStringValue("mynetworks", "127.0.0.0/8");
    EXPECT_EQ(postconfH("mynetworks"), base);
    EXPECT_EQ(explicitNames().count("mynetworks"), 1u);

    // Networks added one after the other all stay, and each can be taken out again.
    unsetRaw("mynetworks");
    const auto add = [&](const std::string& network) {
        m().appendStringValue("mynetworks", network);
        settle();
    };
    const auto remove = [&](const std::string& network) {
        m().removeListElement("mynetworks", network);
        settle();
    };
    add("10.0.0.0/24");
    add(poplock);
    add("10.0.0.0/24");
    add("192.168.7.0/24");
    EXPECT_EQ(postconfH("mynetworks"), base + ", 10.0.0.0/24, " + poplock + ", 192.168.7.0/24");
    remove(poplock);
    remove("10.0.0.0/24");
    EXPECT_EQ(postconfH("mynetworks"), base + ", 192.168.7.0/24");
}

TEST_F(MainCf, CompoundListEdits) {
    const std::string p = "smtpd_recipient_restrictions";
    setRaw(p, "permit_mynetworks ,check_client_access pcre:/x.re,reject_unauth_destination");
    const ino_t file = mainCfInode();
    m().appendCompoundStringValue(p, "check_client_access", "pcre:/x.re");
    EXPECT_EQ(mainCfInode(), file);

    setRaw(p, "permit_mynetworks ,, reject_unauth_destination");
    m().appendCompoundStringValue(p, "check_client_access", "pcre:/x.re");
    EXPECT_EQ(postconfH(p),
              "permit_mynetworks, reject_unauth_destination, check_client_access pcre:/x.re");

    const std::string rbl = "smtpd_client_restrictions";
    setRaw(rbl, "permit_mynetworks, reject_rbl_client old.example, reject");
    const std::vector<std::string> hosts{"a.example", "", "b.example"};
    m().filterStringValues(rbl, SetRBLFilter(hosts.begin(), hosts.end()));
    EXPECT_EQ(postconfH(rbl), "permit_mynetworks, reject, reject_rbl_client a.example, "
                              "reject_rbl_client b.example");
    const std::vector<std::string> none;
    m().filterStringValues(rbl, SetRBLFilter(none.begin(), none.end()));
    EXPECT_EQ(postconfH(rbl), "permit_mynetworks, reject");
}

TEST_F(MainCf, ListEditsFromConcurrentProcessesAllLand) {
    // Every read after another process's write waits for main.cf to settle (about a second), so
    // the runs are few; released at once, they all read before any of them writes.
    const int processes = 4;
    std::string removable;
    for (int i = 0; i < processes; ++i) {
        removable += (i ? ", r" : "r") + std::to_string(i);
    }
    setRaw("smtpd_helo_restrictions", removable);
    setRaw("smtpd_sender_restrictions", "");

    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1); // every child starts when the gate opens
            try {
                const std::string tag = std::to_string(i);
                m().appendStringValue("smtpd_helo_restrictions", "a" + tag);
                m().appendCompoundStringValue("smtpd_sender_restrictions", "check", tag);
                m().removeListElement("smtpd_helo_restrictions", "r" + tag);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::vector<std::string> plain = splitPlainList(postconfH("smtpd_helo_restrictions"));
    const std::vector<std::string> compound =
        splitCompoundList(postconfH("smtpd_sender_restrictions"));
    std::set<std::string> expectedPlain;
    std::set<std::string> expectedCompound;
    for (int i = 0; i < processes; ++i) {
        expectedPlain.insert("a" + std::to_string(i));
        expectedCompound.insert("check " + std::to_string(i));
    }
    EXPECT_EQ(std::set<std::string>(plain.begin(), plain.end()), expectedPlain);
    EXPECT_EQ(plain.size(), expectedPlain.size());
    EXPECT_EQ(std::set<std::string>(compound.begin(), compound.end()), expectedCompound);
    EXPECT_EQ(compound.size(), expectedCompound.size());
}

} // namespace
