// The last-resort report of exceptions that escape a command, and the command table.
#include "common/ExSystemError.h"
#include "common/Traceback.h"
#include "mail/mail_authenticate.h"
#include "mailvane/mailvane.h"
#include "mailvane/usage.h"
#include "postfix/PostfixError.h"
#include "support/captured.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>

using mailvane_test::runCaptured;

namespace {

// Each stub stands in for a command handler and ends in one way, so that the cases below cover
// what guarded_main does with a thrown PostfixError, a system error, a non-exception value and a
// plain -1 return.
int throwsPostfixError(int, char**) {
    throw zavik::mail::postfix::PostfixError("x");
}
int throwsSystemError(int, char**) {
    zavik::throwSystemError("open /nowhere", 2);
}
int throwsInt(int, char**) {
    throw 42;
}
int returnsMinusOne(int, char**) {
    return -1;
}

// Deriving from both std::runtime_error and zavik::Traceback lets the test check that a traceback
// is printed after the usual fatal line when the exception carries one.
struct TracedError : std::runtime_error, zavik::Traceback {
    TracedError() : std::runtime_error("traced"), zavik::Traceback(0) {}
};
int throwsTraced(int, char**) {
    throw TracedError();
}

// Passes a one-element argv (only the program name, then a null terminator), so the tests depend
// only on how the body ends and not on any arguments.
int guarded(int (*body)(int, char**)) {
    char name[] = "mailvane";
    char* argv[] = {name, nullptr};
    return guarded_main(1, argv, body);
}

} // namespace

// Every case runs in a child through runCaptured, and the same line is expected on both standard
// error and standard output; a -1 return shows up as exit status 255 because only the low 8 bits
// of an exit code reach the parent.
TEST(GuardedMain, FatalErrorLinesAndExitCodes) {
    struct Case {
        int (*body)(int, char**);
        int status;
        std::string line;
    };
    const Case cases[] = {
        {throwsPostfixError, 1, "Fatal error: zavik::mail::postfix::PostfixError(x)\n"},
        {throwsSystemError, 1,
         std::string("Fatal error: zavik::ExSystemError<2>(open /nowhere: ") + std::strerror(2) +
             ")\n"},
        {throwsInt, 2, "UNSPECIFIED ERROR OCCURED\n"},
        {returnsMinusOne, 255, ""},
    };
    for (const Case& c : cases) {
        auto r = runCaptured([&] { return guarded(c.body); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, c.line);
    }
}

// Only the head of the output is fixed, because the frames differ from build to build; a tab
// somewhere after it shows that at least one frame line was printed.
TEST(GuardedMain, TracebackFollowsTheFatalLine) {
    auto r = runCaptured([] { return guarded(throwsTraced); });
    EXPECT_EQ(r.status, 1);
    const std::string head =
        "Fatal error: (anonymous namespace)::TracedError(traced)\nTraceback:\n";
    ASSERT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_NE(r.err.find("\t"), std::string::npos);
    EXPECT_EQ(r.out, r.err);
}

// Style 0 is selected first, so the check that mailAuthDB equals the style-1 path afterwards shows
// that do_main itself switched to style 1 while running --features; it runs in a child so the
// global path does not leak into other tests.
TEST(Dispatch, SelectsSpoolAuthDatabaseBeforeTheHandler) {
    auto r = runCaptured([] {
        mailAuthDBSelectStyle(0);
        char prog[] = "mailvane", cmd[] = "--features";
        char* argv[] = {prog, cmd, nullptr};
        const int rc = do_main(2, argv);
        return rc == 0 && mailAuthDB == MAIL_AUTH_DB_PATH_STYLE1 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
}

// Runs in the test process itself: an unknown style (7) keeps the path set just before, and styles
// 0 and 1 each replace it with a fixed path.
TEST(AuthDatabaseLocation, Styles) {
    mailAuthDBSetPath("/tmp/x.db");
    mailAuthDBSelectStyle(7);
    EXPECT_EQ(mailAuthDB, "/tmp/x.db");
    mailAuthDBSelectStyle(0);
    EXPECT_EQ(mailAuthDB, "/var/lib/zavik/mail/auth/passwd.db");
    mailAuthDBSelectStyle(1);
    EXPECT_EQ(mailAuthDB, "/var/spool/postfix/zavik/passwd.db");
}

namespace mvc = zavik::mail::postfix::mailvane_commands;

// Checks that the rows are the only source of the dispatch table: every word and short form is
// unique, a row with no handler dispatches nothing, and the table holds exactly one entry per word
// or short form of a row that has a handler.
TEST(CommandRows, TheDispatcherAndTheHelpTextsReadTheSameRows) {
    const mvc::CommandTable table = mvc::buildCommandTable();
    std::set<std::string> words;
    std::size_t dispatched = 0;
    for (const mvc::CommandDescription& row : mvc::CommandRows()) {
        SCOPED_TRACE(row.word);
        EXPECT_TRUE(words.insert(row.word).second) << "listed twice";
        if (row.shortForm != nullptr) {
            EXPECT_TRUE(words.insert(row.shortForm).second) << "short form listed twice";
        }
        if (row.handler == nullptr) {
            EXPECT_EQ(table.count(row.word), 0U);
            continue;
        }
        ASSERT_EQ(table.count(row.word), 1U);
        EXPECT_EQ(table.at(row.word), row.handler);
        ++dispatched;
        if (row.shortForm != nullptr) {
            ASSERT_EQ(table.count(row.shortForm), 1U);
            EXPECT_EQ(table.at(row.shortForm), row.handler);
            ++dispatched;
        }
    }
    // Nothing dispatches that has no row.
    EXPECT_EQ(table.size(), dispatched);

    // The dispatcher's look-up in the rows answers as the table does, for every word and for
    // words that are no command (a row still to come, a prefix, another case, nothing).
    for (const auto& [word, handler] : table)
        EXPECT_EQ(mvc::findCommand(word.c_str()), handler) << word;
    for (const mvc::CommandDescription& row : mvc::CommandRows()) {
        if (row.handler == nullptr) {
            EXPECT_EQ(mvc::findCommand(row.word), nullptr) << row.word;
        }
    }
    // Dispatch matches the whole word exactly: the empty word, a prefix, an upper-case form, a
    // word without dashes and one with a trailing blank all find nothing.
    for (const char* word : {"", "--add", "--ADD-MAILNAME", "add-mailname", "--add-mailname "})
        EXPECT_EQ(mvc::findCommand(word), nullptr) << word;

    // Every row is a line of both lists, under the same name, in the same order.
    const auto commands = runCaptured([]() -> int { mvc::usageCommands(0, std::cout); });
    const auto legacy = runCaptured([]() -> int { mvc::usageLegacy(0, std::cout); });
    // Each search starts at the previous match, so a row printed out of order is not found; once
    // one search fails, the later ones start from npos and fail too.
    std::size_t atCommands = 0;
    std::size_t atLegacy = 0;
    for (const mvc::CommandDescription& row : mvc::CommandRows()) {
        const std::string column = mvc::commandColumn(row);
        atCommands = commands.out.find("\n" + column + "  ", atCommands);
        atLegacy = legacy.out.find("\n  " + column + " " + row.synopsis + "\n", atLegacy);
        EXPECT_NE(atCommands, std::string::npos) << column;
        EXPECT_NE(atLegacy, std::string::npos) << column;
    }
    // The usage of a single command is the command word, one blank, and the synopsis of its row.
    EXPECT_EQ(mvc::commandUsage("--add-alias"),
              "--add-alias --domain-name=<domain_name> --mailname=<mail_name> "
              "--alias=<email_alias>");
}
