// The Courier parameter functions on the sandbox's own /etc/courier-imap, /etc/init.d and
// /etc/vop/vop.conf: the four files as the edit lists leave them, read back by sh as the
// servers' start-up scripts read them, the restart through the init script (a stand-in that
// records its action and QUIET), skipped and failing files, NO_RESTART_DAEMON and a configured
// root. Each call runs in a child, which reads the runtime configuration afresh and whose
// messages are checked.
#include "mail/courier_configure.h"

#include "mail/config_files_support.h"
#include "mail/mail_storage_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

using namespace mailvane_test;

namespace {

const std::string kConfDir = "/etc/courier-imap/";
const char* const kFiles[] = {"imapd", "imapd-ssl", "pop3d", "pop3d-ssl"};
const std::string kScript = "/etc/init.d/courier-imap";
const std::string kVopConf = "/etc/vop/vop.conf";

// What a Courier file of the host holds before a test changes it.
const std::string kStock = "##NAME: POPAUTH:0\n"
                           "POPAUTH=0\n"
                           "RELAYCLIENTX=1\n"
                           "POPLOCK_TIME=60\n"
                           "MAXDAEMONS=40\n"
                           "POPLOCK_TIME=90\n";

Captured inChild(const std::function<int()>& fn) {
    return runCaptured([&] { return fn() & 0xff; });
}

class CourierParams : public testing::Test {
protected:
    void SetUp() override {
        const char* sandbox = std::getenv("MAILVANE_SANDBOX");
        ASSERT_NE(sandbox, nullptr) << "runs only inside scripts/sandbox";
        calls = std::string(sandbox) + "/courier-imap.calls";
        unlink(calls.c_str());
        unlink(kVopConf.c_str());
        emptyDirectory(kConfDir);
        for (const char* name : kFiles)
            stock(kConfDir + name);
        standIn(0);
    }
    void TearDown() override { unlink(kVopConf.c_str()); }

    static void stock(const std::string& path) {
        writeFile(path, kStock);
        chmod(path.c_str(), 0644);
    }

    // The init script: records its action and QUIET, exits with status.
    void standIn(int status) const {
        writeFile(kScript, "#!/bin/sh\nprintf '%s QUIET=%s\\n' \"$1\" \"$QUIET\" >>'" + calls +
                               "'\nexit " + std::to_string(status) + "\n");
        chmod(kScript.c_str(), 0755);
    }

    std::string recorded() const { return exists(calls) ? readFile(calls) : ""; }

    // Every one of the four files holds text, root's with mode 0600.
    static void expectAll(const std::string& text, const std::string& dir = kConfDir) {
        for (const char* name : kFiles) {
            EXPECT_EQ(readFile(dir + name), text) << name;
            EXPECT_EQ(ownership(dir + name), "root:root 0600") << name;
        }
        EXPECT_EQ(listDir(dir), "imapd imapd-ssl pop3d pop3d-ssl");
    }

    std::string calls;
};

// The variables as the start-up scripts see them after sourcing the file: the value, or
// "unset".
std::string sourced(const std::string& file) {
    const Captured run =
        runProgram({"sh", "-c",
                    ". \"$0\"; echo \"${POPAUTH-unset}|${RELAYCLIENT-unset}|${SHORTNAMES-unset}|"
                    "${POPLOCK_TIME-unset}|${RELAYCLIENTX-unset}\"",
                    file});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

TEST_F(CourierParams, SetParamsEditsTheFourFilesAndRestartsQuietly) {
    const Captured on = inChild([] { return set_courier_params(1, 1, 300, 0); });
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.err, "");
    expectAll("##NAME: POPAUTH:0\n"
              "POPAUTH=1\n"
              "RELAYCLIENTX=1\n"
              "POPLOCK_TIME=300\n"
              "MAXDAEMONS=40\n"
              "RELAYCLIENT=\n");
    EXPECT_EQ(recorded(), "restart QUIET=yes\n");
    EXPECT_EQ(sourced(kConfDir + "pop3d"), "1||unset|300|1\n");

    const Captured off = inChild([] { return set_courier_params(0, 0, 0, 1); });
    EXPECT_EQ(off.status, 0) << off.err;
    expectAll("##NAME: POPAUTH:0\nRELAYCLIENTX=1\nMAXDAEMONS=40\nSHORTNAMES=1\n");
    EXPECT_EQ(recorded(), "restart QUIET=yes\nrestart QUIET=yes\n");
    EXPECT_EQ(sourced(kConfDir + "imapd-ssl"), "unset|unset|1|unset|1\n");
}

// A negative lock time leaves every POPLOCK_TIME line as it was, 0 removes them all, a positive
// one leaves a single line with the number.
TEST_F(CourierParams, LockTime) {
    const struct {
        short lockTime;
        std::string after;
    } cases[] = {
        {-1, "A=1\nPOPLOCK_TIME=60\nB=2\nPOPLOCK_TIME=90\n"},
        {0, "A=1\nB=2\n"},
        {300, "A=1\nPOPLOCK_TIME=300\nB=2\n"},
        {32767, "A=1\nPOPLOCK_TIME=32767\nB=2\n"},
    };
    for (const auto& c : cases) {
        for (const char* name : kFiles)
            writeFile(kConfDir + name, "A=1\nPOPLOCK_TIME=60\nB=2\nPOPLOCK_TIME=90\n");
        const Captured run = inChild([&] { return set_courier_params(0, 0, c.lockTime, 0); });
        EXPECT_EQ(run.status, 0) << c.lockTime << "\n" << run.err;
        expectAll(c.after);
    }
}

TEST_F(CourierParams, ShortNames) {
    EXPECT_EQ(inChild([] { return set_courier_shortnames_params(1); }).status, 0);
    expectAll(kStock + "SHORTNAMES=1\n");
    EXPECT_EQ(sourced(kConfDir + "imapd"), "0|unset|1|90|1\n");
    EXPECT_EQ(inChild([] { return set_courier_shortnames_params(0); }).status, 0);
    expectAll(kStock);
    EXPECT_EQ(recorded(), "restart QUIET=yes\nrestart QUIET=yes\n");
}

// A file that is missing is skipped, not created, and the others are edited and the service
// restarted; a file that cannot be rewritten stops the edit there: the files before it stay
// edited, those after it are not touched, and the service is not restarted.
TEST_F(CourierParams, SkippedAndFailingFiles) {
    ASSERT_EQ(unlink((kConfDir + "imapd-ssl").c_str()), 0);
    const Captured skipped = inChild([] { return set_courier_params(0, 1, -1, 0); });
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_TRUE(startsWith(skipped.err, "Unable to open /etc/courier-imap/imapd-ssl: " +
                                            std::string(std::strerror(ENOENT)) + "\n"));
    EXPECT_EQ(listDir(kConfDir), "imapd pop3d pop3d-ssl");
    const std::string edited = "##NAME: POPAUTH:0\nPOPAUTH=1\nRELAYCLIENTX=1\nPOPLOCK_TIME=60\n"
                               "MAXDAEMONS=40\nPOPLOCK_TIME=90\n";
    EXPECT_EQ(readFile(kConfDir + "pop3d-ssl"), edited);
    EXPECT_EQ(recorded(), "restart QUIET=yes\n");

    for (const char* name : {"imapd", "pop3d", "pop3d-ssl"})
        stock(kConfDir + name);
    ASSERT_EQ(mkdir((kConfDir + "imapd-ssl").c_str(), 0755), 0);
    const Captured failed = inChild([] { return set_courier_params(0, 1, -1, 0); });
    EXPECT_EQ(failed.status, 255);
    EXPECT_TRUE(startsWith(failed.err, "Unable to write temporary file content for "
                                       "/etc/courier-imap/imapd-ssl: " +
                                           std::string(std::strerror(EISDIR)) + "\n"));
    EXPECT_EQ(readFile(kConfDir + "imapd"), edited);
    for (const char* name : {"pop3d", "pop3d-ssl"}) {
        EXPECT_EQ(readFile(kConfDir + name), kStock) << name;
        EXPECT_EQ(ownership(kConfDir + name), "root:root 0644") << name;
    }
    EXPECT_EQ(listDir(kConfDir), "imapd imapd-ssl pop3d pop3d-ssl");
    EXPECT_EQ(recorded(), "restart QUIET=yes\n") << "no second restart";
}

// The result is the restart's: a failing init script fails the call after the files are
// edited; with NO_RESTART_DAEMON in the runtime configuration the script is not run at all.
TEST_F(CourierParams, TheRestartDecidesTheResult) {
    standIn(3);
    const Captured failing = inChild([] { return set_courier_params(1, 0, -1, 0); });
    EXPECT_EQ(failing.status, 255);
    EXPECT_TRUE(startsWith(failing.err, "Service /etc/init.d/courier-imap failed to restart\n"));
    EXPECT_EQ(recorded(), "restart QUIET=yes\n");
    EXPECT_EQ(sourced(kConfDir + "pop3d"), "unset||unset|90|1\n");

    std::ofstream(kVopConf) << "NO_RESTART_DAEMON 1\n";
    const Captured quiet = inChild([] { return set_courier_params(0, 1, -1, 0); });
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(recorded(), "restart QUIET=yes\n") << "not run again";
    EXPECT_EQ(sourced(kConfDir + "pop3d"), "1|unset|unset|90|1\n");
}

// COURIER_IMAP_ROOT_D moves the files below another root (a final "/" of it is not doubled);
// the host's own files are then not touched.
TEST_F(CourierParams, ConfiguredRoot) {
    TempDir root;
    const std::string dir = root.path() + "/etc/courier-imap/";
    ASSERT_EQ(mkdir((root.path() + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    writeFile(dir + "pop3d", "POPAUTH=0\n");
    std::ofstream(kVopConf) << "COURIER_IMAP_ROOT_D " << root.path() << "/\n";

    const Captured run = inChild([] { return set_courier_params(0, 1, -1, 0); });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(startsWith(run.err, "Unable to open " + dir + "imapd: "));
    EXPECT_EQ(readFile(dir + "pop3d"), "POPAUTH=1\n");
    EXPECT_EQ(listDir(dir), "pop3d");
    for (const char* name : kFiles)
        EXPECT_EQ(readFile(kConfDir + name), kStock) << name;
}

} // namespace
