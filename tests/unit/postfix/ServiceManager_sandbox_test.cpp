// The Postfix service through the sandbox's /etc/init.d/postfix, replaced by scripts of the
// test's own, and Postfix found running or not through the pid file and a real child process
// called "qmgr" (a copy of sleep under that name).
#include "postfix/ServiceManager.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using zavik::mail::postfix::getMasterPid;
using zavik::mail::postfix::ServiceManager;

namespace {

const std::string pidFile = "/var/spool/postfix/pid/master.pid";
const std::string scriptLog = "/run/mailvane-sandbox/postfix-script.log";

void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// The init script: records its arguments and environment, then runs body.
void initScript(const std::string& body) {
    writeText(ServiceManager::initScript,
              "#!/bin/sh\necho \"$*|$(env | sort | tr '\\n' ' ')\" >> " + scriptLog + "\n" + body);
    chmod(ServiceManager::initScript, 0755);
}

std::string scriptCalls() {
    std::ifstream in(scriptLog);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child of this process whose command name is "qmgr", as Postfix's queue manager is a child
// of its master.
class QueueManager {
public:
    QueueManager() {
        const std::string copy = "/run/mailvane-sandbox/qmgr";
        std::filesystem::copy_file("/bin/sleep", copy,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
        pid_ = fork();
        if (pid_ == 0) {
            execl(copy.c_str(), "qmgr", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The name changes with the exec; wait until /proc shows it.
        for (int i = 0; i < 10000 && name() != "qmgr"; ++i)
            usleep(1000);
    }
    ~QueueManager() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string name() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
        std::string text;
        std::getline(in, text);
        return text;
    }

private:
    pid_t pid_ = -1;
};

class PostfixService : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("MAILVANE_SANDBOX"), nullptr) << "runs only inside scripts/sandbox";
        std::filesystem::remove(pidFile);
        std::filesystem::remove(scriptLog);
    }
    // This process as the master of the pid file, padded as Postfix writes it.
    static void thisProcessIsTheMaster() {
        writeText(pidFile, "        " + std::to_string(getpid()) + "\n");
    }
};

TEST_F(PostfixService, TheMasterPidIsReadFromThePidFile) {
    const struct {
        const char* text;
        int pid;
    } cases[] = {
        {"      1234\n", 1234}, {"1234", 1234}, {"\t\n 77\n", 77}, {"pid\n", -1},
        {"   \n", -1},          {"", -1},       {"-5\n", -1},      {"99999999999999999999\n", -1},
    };
    for (const auto& c : cases) {
        writeText(pidFile, c.text);
        EXPECT_EQ(getMasterPid(), c.pid) << c.text;
    }
    std::filesystem::remove(pidFile);
    EXPECT_EQ(getMasterPid(), -1);
}

TEST_F(PostfixService, RunningMeansAQueueManagerChildOfTheMaster) {
    initScript("exit 0\n");
    // No pid file, a pid file with text, a master without a queue manager: not running.
    EXPECT_EQ(ServiceManager::statusServer(0), 1);
    writeText(pidFile, "master\n");
    EXPECT_EQ(ServiceManager::statusServer(0), 1);
    thisProcessIsTheMaster();
    EXPECT_EQ(ServiceManager::statusServer(0), 1);
    {
        QueueManager qmgr;
        ASSERT_EQ(qmgr.name(), "qmgr");
        EXPECT_EQ(ServiceManager::statusServer(0), 0);
        // Running: start runs no script, stop does.
        EXPECT_EQ(ServiceManager::startServer(), 0);
        EXPECT_EQ(scriptCalls(), "");
        EXPECT_EQ(ServiceManager::stopServer(), 0);
        ASSERT_NE(scriptCalls(), "");
        EXPECT_EQ(scriptCalls().substr(0, 5), "stop|");
    }
    // A pid file naming a process that is gone.
    writeText(pidFile, "999999\n");
    EXPECT_EQ(ServiceManager::statusServer(0), 1);
    std::filesystem::remove(scriptLog);
    EXPECT_EQ(ServiceManager::stopServer(), 0);
    EXPECT_EQ(scriptCalls(), "") << "stopping a stopped Postfix runs no script";
}

TEST_F(PostfixService, TheScriptGetsOneActionAndOnlyLangAndItsStatusComesBack) {
    initScript("case \"$1\" in reload) exit 3;; kill) kill -9 $$;; esac\nexit 0\n");
    EXPECT_EQ(ServiceManager::reloadServer(), 3);
    EXPECT_EQ(ServiceManager::rcCommand("kill"), 255);
    const std::string calls = scriptCalls();
    // sh adds PWD, SHLVL and _ of its own; the caller's environment does not reach the script.
    EXPECT_NE(calls.find("reload|LANG=C "), std::string::npos) << calls;
    EXPECT_EQ(calls.find("MAILVANE_SANDBOX"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("PATH="), std::string::npos) << calls;
}

TEST_F(PostfixService, AStartThatNeverShowsAQueueManagerFails) {
    thisProcessIsTheMaster();
    initScript("exit 0\n");
    EXPECT_EQ(ServiceManager::startServer(), 1);
    EXPECT_EQ(ServiceManager::restartServer(), 1);
    initScript("exit 7\n");
    EXPECT_EQ(ServiceManager::startServer(), 7);
    // A script that starts the queue manager is waited for.
    initScript("exit 0\n");
    QueueManager qmgr;
    EXPECT_EQ(ServiceManager::restartServer(), 0);
}

} // namespace
