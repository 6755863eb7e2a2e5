// Service scripts found under the real /etc/init.d of the sandboxed host: the recording
// stand-ins for postfix and courier-imap, and scripts placed there by the test.
#include "common/read_configuration.h"
#include "process/rst_serv.h"
#include "support/captured.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using mailvane_test::runCaptured;

namespace {

// Returns the whole log named by MAILVANE_SANDBOX_INITD_LOG, empty when that variable is unset;
// tests compare it with a copy taken before the call, so only lines appended by that call count.
std::string initdLog() {
    const char* log = std::getenv("MAILVANE_SANDBOX_INITD_LOG");
    if (log == nullptr)
        return std::string();
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeScript(const std::string& path, const std::string& body) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before chmod makes it executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// Forgets what the configuration reader loaded, so the next lookup reads the file again.
void forgetConfiguration() {
    conf_free_r(theVopConfHash);
    theVopConfHash = nullptr;
    // The array's entries are cleared along with the hash, so no lookup can answer from the values
    // read before.
    for (const char*& slot : theVopConfArray)
        slot = nullptr;
}

class ServiceScripts : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT in SetUp stops the test before it can write into the host's /etc/init.d or
        // /etc/vop/vop.conf outside the sandbox.
        ASSERT_NE(std::getenv("MAILVANE_SANDBOX"), nullptr) << "runs only inside scripts/sandbox";
    }
    void TearDown() override {
        // Any of these may be absent, and unlink then just fails, so every test can share this one
        // cleanup list.
        for (const char* p : {"/etc/init.d/shsvc.sh", "/etc/init.d/failing", "/etc/vop/vop.conf"})
            unlink(p);
    }
};

} // namespace

TEST_F(ServiceScripts, FindsTheScriptAndPassesTheAction) {
    const std::string before = initdLog();
    EXPECT_EQ(rcd_ctrl("postfix", "reload"), 0);
    EXPECT_EQ(rcd_ctrl("courier-imap", "graceful"), 0);
    // The graceful action of courier-imap is expected to reach its script as reload.
    EXPECT_EQ(initdLog(), before + "postfix reload\ncourier-imap reload\n");

    writeScript("/etc/init.d/shsvc.sh", "echo \"$0 $1\" > /run/mailvane-sandbox/shsvc.out\n");
    // Named without the .sh suffix; the script is expected to run with its full path as $0 and the
    // action as $1.
    EXPECT_EQ(rcd_ctrl("shsvc", "start"), 0);
    std::ifstream out("/run/mailvane-sandbox/shsvc.out");
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "/etc/init.d/shsvc.sh start");
}

TEST_F(ServiceScripts, MissingAndFailingScripts) {
    // The lambda turns a return of -1 into exit status 0, so a zero status means the call failed
    // as the test expects.
    auto missing = runCaptured([] { return rcd_ctrl("no-such-service", "start") == -1 ? 0 : 1; });
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.err, "Unable to find start/stop script for 'no-such-service'\n");

    writeScript("/etc/init.d/failing", "exit 3\n");
    auto failing = runCaptured([] { return rcd_ctrl("failing", "restart") == -1 ? 0 : 1; });
    EXPECT_EQ(failing.status, 0);
    EXPECT_EQ(failing.err, "Service /etc/init.d/failing failed to restart\n");
    // A status query that answers "not running" is no failure to report.
    auto status = runCaptured([] { return rcd_ctrl("failing", "status") == -1 ? 0 : 1; });
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.err, "");
}

TEST_F(ServiceScripts, NoRestartDaemonSuppressesEveryAction) {
    const std::string before = initdLog();
    auto quiet = runCaptured([] {
        std::ofstream("/etc/vop/vop.conf") << "NO_RESTART_DAEMON 1\n";
        forgetConfiguration();
        // The configuration is reloaded and QUIET is read inside the child, since the child's
        // environment and cache never reach the parent; the unchanged log shows that no script
        // ran.
        const int rc = restart_daemon("postfix", "restart");
        const char* q = std::getenv("QUIET");
        return rc == 0 && q != nullptr && std::string(q) == "yes" ? 0 : 1;
    });
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(initdLog(), before);

    unlink("/etc/vop/vop.conf");
    auto runs = runCaptured([] {
        forgetConfiguration();
        return restart_daemon("postfix", "restart");
    });
    EXPECT_EQ(runs.status, 0);
    EXPECT_EQ(initdLog(), before + "postfix restart\n");
}
