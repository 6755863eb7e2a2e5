// How a run of a Postfix program is made and judged, with small shell programs standing in for the
// program so that every outcome (clean exit, failure with diagnostics, death by signal) is real.
#include "postfix/UtilsDiag.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace zavik::mail::postfix;

namespace {

// sh takes the argument after the script as $0, so the script sees $# equal to 2, with an empty $1
// and "last" as $2. Input is handed over as one chunk, and output is collected only when a string
// is supplied.
PostfixRun shell(const std::string& script, std::string* output = nullptr,
                 const std::string& input = std::string()) {
    zavik::process::InputProducer producer;
    if (!input.empty()) {
        producer = [input](std::vector<char>& chunk) {
            chunk.assign(input.begin(), input.end());
            return false;
        };
    }
    zavik::process::OutputReceiver receiver;
    if (output != nullptr) {
        receiver = zavik::process::makeStringReceiver(*output);
    }
    return runPostfixProgram("/bin/sh", {"-c", script, "sh", "", "last"}, producer, receiver);
}

TEST(PostfixRunOutcome, CleanExit) {
    std::string out;
    const PostfixRun run = shell("echo value; echo 'x: warning: y: z' >&2", &out);
    EXPECT_TRUE(run.succeeded());
    EXPECT_FALSE(run.killed());
    EXPECT_EQ(out, "value\n");
    EXPECT_EQ(run.errors, "x: warning: y: z\n");
    // With stderr present, message() is that text even when the run succeeded.
    EXPECT_EQ(run.message(), "x: warning: y: z\n");
}

TEST(PostfixRunOutcome, FailureCarriesTheDiagnostics) {
    const PostfixRun run = shell("echo 'postconf: fatal: bad' >&2; exit 3");
    EXPECT_FALSE(run.succeeded());
    EXPECT_FALSE(run.killed());
    EXPECT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 3);
    EXPECT_EQ(run.message(), "postconf: fatal: bad\n");

    const PostfixRun silent = shell("exit 1");
    EXPECT_FALSE(silent.succeeded());
    // A failure with nothing on stderr still yields a non-empty message.
    EXPECT_EQ(silent.message(), "unknown error");
}

TEST(PostfixRunOutcome, DeathBySignalIsAFailure) {
    const PostfixRun run = shell("kill -KILL $$");
    EXPECT_FALSE(run.succeeded());
    EXPECT_TRUE(run.killed());
    EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
    // A killed run has no diagnostics of its own, so its message falls back to the same text.
    EXPECT_EQ(run.message(), "unknown error");
}

TEST(PostfixRunArguments, PassedExactlyAnEmptyOneIncluded) {
    std::string out;
    const PostfixRun run = shell("printf '[%s]' \"$#\" \"$@\"", &out);
    ASSERT_TRUE(run.succeeded()) << run.errors;
    // The empty argument is counted and printed as "[]", so it was passed through and not dropped.
    EXPECT_EQ(out, "[2][][last]");
}

TEST(PostfixRunInput, ProducerFeedsStandardInput) {
    std::string out;
    // The producer's chunk reaches tr on standard input, and the receiver collects what tr writes
    // back.
    const PostfixRun run = shell("tr a-z A-Z", &out, "key value\n");
    ASSERT_TRUE(run.succeeded()) << run.errors;
    EXPECT_EQ(out, "KEY VALUE\n");
}

} // namespace
