// The parts of the module manager that need no sandbox: reading a file into a content through
// the memory-mapped iterator (what is refused, and with which message; the stock master.cf of
// the installed Postfix), and the two entries this system installs.
#include "postfix/ModuleManager.h"
#include "postfix/PostfixError.h"
#include "postfix/master_cf_support.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

using namespace zavik::mail::postfix;
using mailvane_test::readFile;
using mailvane_test::TempDir;
using mailvane_test::writeFile;

namespace {

const char stockMasterCf[] = "/usr/share/postfix/master.cf.dist";

// The message loadMasterCf threw, or "" when it read the file.
std::string loadFailure(const std::string& path) {
    try {
        (void)ModuleManager::loadMasterCf(path);
    } catch (const PostfixConfigurationError& e) {
        return e.what();
    }
    return "";
}

TEST(LoadMasterCf, RefusesWhatCannotBeMappedOrParsed) {
    TempDir dir;
    writeFile(dir / "empty", "");
    writeFile(dir / "capitals", "# c\nSmtp inet n - n - - smtpd\n");
    writeFile(dir / "trailing-comment", "smtp inet n - n - - smtpd # the listener\n");
    writeFile(dir / "stray-continuation", "# c\n  -o smtpd_tls_wrappermode=yes\n");
    writeFile(dir / "unknown-type", "smtp unix-stream - - n - - smtpd\n");
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);
    // A FIFO would keep open() waiting for a writer: it is refused before it is opened.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"missing", "unable to open "},
        {"dangling", "unable to open "},
        {"empty", "unable to open "},
        {"directory", "unable to open "},
        {"fifo", "unable to open "},
        {"capitals", "unable to parse "},
        {"trailing-comment", "unable to parse "},
        {"stray-continuation", "unable to parse "},
        {"unknown-type", "unable to parse "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loadFailure(dir / c.name), c.message + (dir / c.name)) << c.name;
    }
}

TEST(LoadMasterCf, ReadsAFileThroughALinkAsItStands) {
    TempDir dir;
    const std::string text = "# c\r\n\r\nsmtp inet n - n - - smtpd\r\n  -o a=b\r\n";
    writeFile(dir / "master.cf", text);
    ASSERT_EQ(symlink((dir / "master.cf").c_str(), (dir / "link").c_str()), 0);
    for (const char* name : {"master.cf", "link"}) {
        const std::unique_ptr<MasterCfContent> content = ModuleManager::loadMasterCf(dir / name);
        EXPECT_EQ(content->text(), text + "\n") << name;
        EXPECT_EQ(content->getModule("smtp", ModuleType::inet).second,
                  "smtp inet n - n - - smtpd\r\n  -o a=b\r")
            << name;
    }
}

// The stock file of the installed Postfix: it parses (its postlog service is unix-dgram), it is
// written back as it was plus the one newline, and every line that starts a service (neither a
// comment, nor blank, nor indented) is an entry.
TEST(LoadMasterCf, ReadsTheStockMasterCfOfTheInstalledPostfix) {
    const std::string stock = readFile(stockMasterCf);
    const std::unique_ptr<MasterCfContent> content = ModuleManager::loadMasterCf(stockMasterCf);
    EXPECT_EQ(content->text(), stock + "\n");
    EXPECT_TRUE(content->hasModule("postlog", ModuleType::unix_dgram));
    EXPECT_TRUE(content->hasModule("smtp", ModuleType::inet));
    EXPECT_TRUE(content->hasModule("smtp", ModuleType::unix));

    std::istringstream lines(stock);
    std::string line;
    std::size_t services = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#' && line[0] != ' ' && line[0] != '\t') {
            ++services;
        }
    }
    EXPECT_GT(services, 20U);
    EXPECT_EQ(content->modules().size(), services);

    mailvane_test::RecordingContent recorded;
    ASSERT_TRUE(mailvane_test::parseText(stock, recorded));
    EXPECT_EQ(mailvane_test::joined(recorded.matched), stock);
}

TEST(ModuleDefinitions, SetOnlyTheirOwnFields) {
    EXPECT_EQ(smtpdProxyAddress(), "127.0.0.1:10025");
    EXPECT_EQ(moduleLine(SmtpdModule()),
              "smtp inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025");
    EXPECT_EQ(moduleLine(SubmissionModule()),
              "submission inet n - - - - smtpd -o smtpd_enforce_tls=yes"
              " -o smtpd_tls_security_level=encrypt -o smtpd_sasl_auth_enable=yes"
              " -o smtpd_client_restrictions=permit_sasl_authenticated,reject"
              " -o smtpd_sender_restrictions= -o smtpd_proxy_filter=127.0.0.1:10025");

    ModuleInfo smtpd;
    smtpd.name = "smtp";
    smtpd.priv = false;
    smtpd.command = {"smtpd", "-o smtpd_proxy_filter=127.0.0.1:10025"};
    EXPECT_EQ(SmtpdModule(), smtpd);
    const SubmissionModule submission;
    EXPECT_EQ(submission.type, ModuleType::inet);
    EXPECT_TRUE(boost::indeterminate(submission.unpriv));
    EXPECT_TRUE(boost::indeterminate(submission.chroot));
    EXPECT_EQ(submission.wakeup, -1);
    EXPECT_FALSE(submission.wakeupIfUsed);
    EXPECT_EQ(submission.maxproc, -1);
}

} // namespace
