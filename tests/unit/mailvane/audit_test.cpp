// The audit line: which commands are recorded, which option values it names, how a hostile
// value is carried, and that nothing else of the command line reaches it.
#include "mailvane/audit.h"
#include "mailvane/mailvane.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace mvc = zavik::mail::postfix::mailvane_commands;

namespace {

std::string lineFor(std::vector<std::string> args, int status) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    const mvc::CommandDescription* row = mvc::findCommandRow(argv[0]);
    EXPECT_NE(row, nullptr) << args[0];
    return row != nullptr ? mvc::auditLine(*row, static_cast<int>(argv.size()), argv.data(), status)
                          : std::string();
}

TEST(Audit, OnlyTheCommandsThatReportAreLeftOut) {
    std::set<std::string> reporting;
    for (const mvc::CommandDescription& row : mvc::CommandRows()) {
        if (!mvc::changesStores(row))
            reporting.insert(row.word);
    }
    // A new command is recorded unless it is added here on purpose.
    EXPECT_EQ(reporting, (std::set<std::string>{
                             "--features", "--get-mailbox-size", "--get-max-letter-size",
                             "--get-mailbox-size-limit", "--list-attachments", "--check-handler",
                             "--status-service", "--status-smtpd", "--status-maild",
                             "--help-commands", "--help-legacy", "--help"}));
}

TEST(Audit, TheLineNamesWhatWasChangedAndHowItEnded) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {{"--add-mailname", "--domain-name=example.com", "--mailname=joe", "--disk-quota=5"},
         0,
         "--add-mailname domain-name=example.com mailname=joe outcome=success status=0"},
        // The separate form of a value, the one-letter form of a word, a failure.
        {{"--set-password", "--domain-name", "example.com", "--mailname", "joe"},
         1,
         "--set-password domain-name=example.com mailname=joe outcome=failure status=1"},
        {{"-p"}, 0, "--start-smtpd outcome=success status=0"},
        {{"--rename-mailname", "--domain-name=d.example", "--old-mailname=a", "--new-mailname=b"},
         2,
         "--rename-mailname domain-name=d.example old-mailname=a new-mailname=b outcome=failure "
         "status=2"},
        // Texts, addresses and file names are no part of it.
        {{"--set-autoresponder", "--domain-name=d.example", "--mailname=a", "--phrase=secret"},
         0,
         "--set-autoresponder domain-name=d.example mailname=a outcome=success status=0"},
        {{"--set-domain-key", "--domain-name=d.example", "--file-name=/root/key.pem"},
         0,
         "--set-domain-key domain-name=d.example outcome=success status=0"},
        // A line feed or blank cannot start a forged line or field; a long value is cut.
        {{"--add-domain", "--domain-name=x.example\nmailvane: --remove-domain ok"},
         1,
         "--add-domain domain-name=x.example?mailvane:?--remove-domain?ok outcome=failure "
         "status=1"},
        {{"--add-domain", "--domain-name=" + std::string(300, 'a')},
         1,
         "--add-domain domain-name=" + std::string(255, 'a') + "... outcome=failure status=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lineFor(c.args, c.status), c.line) << c.args[0];
}

} // namespace
