// Service scripts run by rc_script_gen, with scripts written for the test: the arguments, the
// detached environment of the script, and the reports for each way a script can fail. No
// script of the host is ever run here.
#include "process/rst_serv.h"

#include "common/read_configuration.h"
#include "process_support.h"
#include "support/captured.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using mailvane_test::ProcessTest;
using mailvane_test::runCaptured;
using mailvane_test::TempDir;

// Adds the watchdog and the check that the test process ends with the descriptors and children it
// started with; rc_script_gen itself runs in the forked child of runCaptured.
class ServiceScriptTest : public ProcessTest {};

TEST_F(ServiceScriptTest, ScriptRunsDetachedWithTheActionWord) {
    TempDir dir;
    const std::string report = dir.path() + "/report";
    // Into the report go $1, the working directory, whether field 6 of its stat (the session id)
    // equals its pid, whether stdin yields no line, and whether descriptor 7 is gone; stdout and
    // stderr get one line each.
    const std::string script =
        dir.write("svc",
                  "#!/bin/sh\n"
                  "{ echo \"$1\"; pwd\n"
                  "  test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo session\n"
                  "  read line || echo stdin-empty\n"
                  "  test -e /proc/$$/fd/7 || echo fd-closed\n"
                  "} > " +
                      report +
                      "\n"
                      "echo to-stdout\n"
                      "echo to-stderr >&2\n",
                  true);
    auto c = runCaptured([&script] {
        if (dup2(2, 7) != 7) { // an open descriptor of the caller, not close-on-exec
            return 99;
        }
        return rc_script_gen(script.c_str(), "svc-name", "graceful", 1);
    });
    EXPECT_EQ(c.status, 0);
    // Expected: graceful arrives as reload, the script runs in its own directory as a session
    // leader with no line on stdin and without descriptor 7, its stdout is discarded and its
    // stderr reaches the caller's.
    EXPECT_EQ(dir.read("report"), "reload\n" + dir.path() + "\nsession\nstdin-empty\nfd-closed\n");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "to-stderr\n");
}

TEST_F(ServiceScriptTest, FailuresAreReportedOnBothStreams) {
    TempDir dir;
    struct Case {
        std::string body; // empty: the script is not executable
        const char* action;
        int report;
        std::string message;
    };
    const std::string name = dir.path() + "/svc";
    // The cases show that report decides the message for a plain nonzero exit (none for status,
    // none when report is 0), while a death or stop by signal is reported even with report 0.
    const Case cases[] = {
        {"exit 3", "start", 1, "Service " + name + " failed to start\n"},
        {"exit 3", "graceful", 1, "Service " + name + " failed to gracefully restart\n"},
        {"exit 3", "status", 1, ""},
        {"exit 3", "stop", 0, ""},
        {"kill -9 $$", "restart", 0,
         "Unable to restart service " + name + ": daemon killed by signal 9\n"},
        {"kill -STOP $$", "stop", 0,
         "Unable to stop service " + name + ": daemon stopped by signal 19\n"},
        {"", "start", 1, "Service " + name + " failed to start\n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A file of its own per case: rewriting one would keep the previous case's mode.
        const std::string script = dir.write("svc" + std::to_string(index++),
                                             "#!/bin/sh\n" + c.body + "\n", !c.body.empty());
        // Each expected message must appear on both stderr and stdout, and an empty one on
        // neither.
        auto captured = runCaptured([&] {
            errno = EAGAIN; // a stale value must not show as a system error
            const int rc = rc_script_gen(script.c_str(), name.c_str(), c.action, c.report);
            return rc == -1 ? 0 : 1;
        });
        EXPECT_EQ(captured.status, 0) << c.body << " " << c.action;
        EXPECT_EQ(captured.err, c.message) << c.body << " " << c.action;
        EXPECT_EQ(captured.out, c.message) << c.body << " " << c.action;
    }
}

TEST_F(ServiceScriptTest, MissingOrIrregularScriptEndsTheProcess) {
    TempDir dir;
    const std::string missing = dir.path() + "/none";
    // Taken from the C library, so the expected text follows its wording for ENOENT.
    const std::string noSuch = std::strerror(ENOENT);
    struct Case {
        std::string script;
        std::string message;
    };
    const Case cases[] = {
        {missing,
         "No such file '" + missing + "': " + noSuch + "\nSystem error 2: " + noSuch + "\n"},
        {dir.path(), "Not a regular file: '" + dir.path() + "'\n"},
    };
    for (const Case& c : cases) {
        // The lambda returns 0, so exit status 1 shows that rc_script_gen ended the process itself
        // instead of returning.
        auto captured = runCaptured([&c] {
            rc_script_gen(c.script.c_str(), "x", "start", 1);
            return 0;
        });
        EXPECT_EQ(captured.status, 1);
        EXPECT_EQ(captured.err, c.message);
        EXPECT_EQ(captured.out, c.message);
    }
}

TEST_F(ServiceScriptTest, UnnamedServiceIsRefused) {
    // The sandbox test expects restart_daemon to skip every action when NO_RESTART_DAEMON is set,
    // so the refusal could not be seen here.
    if (vopConfGet("NO_RESTART_DAEMON") != nullptr) {
        GTEST_SKIP() << "this host's configuration disables service control";
    }
    auto c = runCaptured([] {
        // Cleared so that QUIET=yes afterwards can only have been set by restart_daemon, which is
        // expected even when it refuses an empty name.
        unsetenv("QUIET");
        const int rc = restart_daemon("", "restart");
        const char* quiet = std::getenv("QUIET");
        return rc == -1 && quiet != nullptr && std::strcmp(quiet, "yes") == 0 ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "Unknown service\n");
    EXPECT_EQ(c.out, "Unknown service\n");
}

TEST_F(ServiceScriptTest, StatusLine) {
    auto c = runCaptured([] {
        // 0 is expected to print "is running" and 7 "is stopped", each on its own line.
        print_status(0);
        print_status(7);
        return 0;
    });
    EXPECT_EQ(c.out, "is running\nis stopped\n");
}
