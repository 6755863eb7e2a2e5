// Pipelines: output capture, input feeding, flooding and non-reading children, killed and
// missing programs, interrupted system calls, the signal state around a run, and settings that
// flow from the pipe to its processes.
#include "process/ProcessPipe.h"

#include "common/ExSystemError.h"
#include "process_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using mailvane_test::Interrupter;
using mailvane_test::ProcessTest;
using zavik::process::fdPipe;
using zavik::process::fdSameAsStdout;
using zavik::process::makeStringReceiver;
using zavik::process::Pipe;
using Process = zavik::process::Parameters<zavik::process::PipeProcessFlags>;

namespace {

// Any end other than a normal exit, such as a kill, maps to -1. Real exit codes are 0 to 255, so a
// case can expect "killed" without clashing with a real code.
int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The engine is seeded with a fixed 12345 and keeps only the low byte of each draw. Two calls with
// the same size therefore give identical bytes, and a failing comparison can be reproduced.
std::string randomBytes(std::size_t size) {
    std::mt19937 engine(12345);
    std::string data(size, '\0');
    for (char& ch : data) {
        ch = static_cast<char>(engine() & 0xff);
    }
    return data;
}

// Feeds data in blocks of the given size; returns false with the last block.
zavik::process::InputProducer feedFrom(const std::string& data, std::size_t block,
                                       std::size_t* fed = nullptr) {
    // The position is kept on the heap so it survives between calls and is shared by every copy of
    // the lambda. The data is captured by reference, so the string must outlive the run that uses
    // the producer.
    auto offset = std::make_shared<std::size_t>(0);
    return [&data, block, offset, fed](std::vector<char>& out) {
        // For 10 bytes fed in blocks of 4, the calls append 4, 4 and 2 bytes. For empty data the
        // first call appends nothing and ends the feeding.
        const std::size_t n = std::min(block, data.size() - *offset);
        out.insert(out.end(), data.begin() + static_cast<long>(*offset),
                   data.begin() + static_cast<long>(*offset + n));
        *offset += n;
        // This lets a caller see how far the feeding got, for example to check that a child did
        // not take the whole input.
        if (fed != nullptr) {
            *fed = *offset;
        }
        // The false comes together with the final block, not after it, so the pipe must still
        // write what that last call appended.
        return *offset < data.size();
    };
}

// Both settings are needed for capture, and `out` must outlive the run.
void captureStdout(Pipe& pipe, std::string& out) {
    pipe.stdoutCode = fdPipe;
    pipe.stdoutReceiver = makeStringReceiver(out);
}

Process shell(const std::string& script) {
    return Process("/bin/sh", "-c", script);
}

// Every occurrence of the prefix contributes the text from there up to and including its newline.
// Stepping `at` past the match keeps the search from finding the same spot again.
std::string statusLines(const std::string& status, const char* prefix) {
    std::string lines;
    std::size_t at = 0;
    while ((at = status.find(prefix, at)) != std::string::npos) {
        lines += status.substr(at, status.find('\n', at) - at + 1);
        ++at;
    }
    return lines;
}

// This reads the calling test process's own status, so it can be compared with what a child
// reports for itself.
std::string ownStatus() {
    std::ifstream in("/proc/self/status");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

class PipeTest : public ProcessTest {};

// An empty pipe is refused before anything starts. Once a pipe has run, both another run and
// another append are refused with the same message.
TEST_F(PipeTest, EmptyOrAlreadyRunPipesAreRefused) {
    Pipe empty;
    try {
        empty.run();
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "No processes to launch were assigned so far");
    }
    Pipe once(Process("/bin/true"));
    EXPECT_EQ(once.run(), 0);
    // Wrapping both follow-up calls in std::function lets a single try/catch check each of them.
    for (auto again : {std::function<void()>([&] { once.run(); }),
                       std::function<void()>([&] { once.append(Process("/bin/true")); })}) {
        try {
            again();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "the pipe has been launched already");
        }
    }
}

TEST_F(PipeTest, CapturesLongOutputWhole) {
    std::string out;
    // The 6,000,000 bytes are many times what a pipe holds. 6,000,000 / 17 leaves 352,941 whole
    // lines and 3 bytes, so the output ends in "012".
    Pipe pipe(shell("yes 0123456789abcdef | head -c 6000000"));
    captureStdout(pipe, out);
    EXPECT_EQ(pipe.run(), 0);
    ASSERT_EQ(out.size(), 6000000u);
    std::string expected;
    while (expected.size() < out.size()) {
        expected += "0123456789abcdef\n";
    }
    // This cuts the repeated 17-byte line back to the captured length, matching the truncation
    // done by head.
    expected.resize(out.size());
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both 6 MB strings.
    EXPECT_TRUE(out == expected);
}

// What a program leaves in its pipe when it ends is read whole, even when that takes many reads
// (here the receiver dawdles over the first chunk while the program fills an enlarged pipe and
// ends); a background child that keeps the pipe open is not waited for.
TEST_F(PipeTest, OutputLeftAtExitIsReadWithoutWaitingForGrandchildren) {
    struct Case {
        Process process;
        std::size_t size;
    };
    const Case cases[] = {
        {Process("python3", "-c",
                 "import fcntl, os, time\n"
                 "fcntl.fcntl(1, 1031, 1 << 20)\n" // F_SETPIPE_SZ
                 "os.write(1, b'x')\n"
                 "time.sleep(0.05)\n"
                 "os.write(1, b'x' * 500000)"),
         500001},
        {shell("head -c 1000 /dev/zero; sleep 5 & exit 0"), 1000},
    };
    for (const Case& c : cases) {
        std::string out;
        bool first = true;
        // The first case expects 1 + 500,000 bytes. The second expects only head's 1000 bytes,
        // while the background sleep keeps the pipe open for 5 seconds.
        Pipe pipe(c.process);
        pipe.stdoutCode = fdPipe;
        pipe.stdoutReceiver = [&out, &first](const std::vector<char>& chunk) {
            if (first) {
                first = false;
                // Holding the first chunk for 300 ms lets the program, which waits only 50 ms,
                // write its 500,000 bytes and exit. The rest must then be drained after the exit.
                usleep(300000);
            }
            out.append(chunk.data(), chunk.size());
        };
        EXPECT_EQ(pipe.run(), 0);
        EXPECT_EQ(out.size(), c.size);
    }
}

TEST_F(PipeTest, ChildFloodingBothStreamsCompletes) {
    // Both streams carry 3,000,000 bytes at once, so a reader that drained one stream before the
    // other would leave the child blocked on the full one. The `wait` makes "end\n" the last thing
    // written to stderr, which gives 3,000,004 bytes there.
    const std::string flood =
        "head -c 3000000 /dev/zero >&2 & head -c 3000000 /dev/zero; wait; echo end >&2";
    // Without receivers the strings stay empty, yet the run must still end with 0. That only
    // happens if the piped output is consumed even when nobody collects it.
    for (bool collect : {true, false}) {
        std::string out;
        std::string err;
        Pipe pipe(shell(flood));
        pipe.stdoutCode = fdPipe;
        pipe.stderrCode = fdPipe;
        if (collect) {
            pipe.stdoutReceiver = makeStringReceiver(out);
            pipe.stderrReceiver = makeStringReceiver(err);
        }
        EXPECT_EQ(pipe.run(), 0);
        EXPECT_EQ(out.size(), collect ? 3000000u : 0u);
        EXPECT_EQ(err.size(), collect ? 3000004u : 0u);
        if (collect) {
            EXPECT_EQ(err.substr(err.size() - 4), "end\n");
        }
    }
}

TEST_F(PipeTest, ChildThatStopsReadingEndsTheFeeding) {
    // 16 MiB is far more than a pipe holds, so in each case the child stops taking input long
    // before the end. The feeding has to stop rather than block.
    const std::string input(16 * 1024 * 1024, 'x');
    struct Case {
        const char* script;
        int expected;
    };
    const Case cases[] = {
        {"sleep 0.2", 0},                    // never reads, stays a while
        {"exit 3", 3},                       // ends before reading
        {"head -c 10 >/dev/null", 0},        // reads a little, then closes its input
        {"exec 0<&-; sleep 0.2; exit 4", 4}, // closes its input and lives on
    };
    for (const Case& c : cases) {
        std::size_t fed = 0;
        Pipe pipe(shell(c.script));
        pipe.stdinCode = fdPipe;
        pipe.producer = feedFrom(input, 4096, &fed);
        // The exit code of the shell is checked. In the "head" case, reading only 10 bytes still
        // ends with code 0.
        EXPECT_EQ(exitCode(pipe.run()), c.expected) << c.script;
        // `fed` staying below the input size shows the producer was not drained to its end.
        EXPECT_LT(fed, input.size()) << c.script << ": the whole input was taken";
    }
}

TEST_F(PipeTest, TwoStagesMoveMuchMoreThanAPipeHolds) {
    // 8 MiB of fixed random bytes go through cat and then the shell's cat, fed in blocks of
    // 100,000 bytes.
    const std::string input = randomBytes(8 * 1024 * 1024);
    std::string out;
    std::string err;
    Pipe pipe(Process("/bin/cat"));
    pipe.append(shell("cat; echo done >&2"));
    pipe.stdinCode = fdPipe;
    pipe.producer = feedFrom(input, 100000);
    captureStdout(pipe, out);
    pipe.stderrCode = fdPipe;
    pipe.stderrReceiver = makeStringReceiver(err);
    EXPECT_EQ(pipe.run(), 0);
    EXPECT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
    // "done" appears only after the second stage's cat has seen end of file. That requires the
    // first stage's input to end after the last block.
    EXPECT_EQ(err, "done\n");
}

TEST_F(PipeTest, InputAndOutputSurviveInterruptedSystemCalls) {
    const std::string input = randomBytes(4 * 1024 * 1024);
    std::string out;
    Interrupter interrupter;
    // The first stage reads nothing for 0.2 s, so the feeder blocks on a full pipe while the
    // Interrupter is active. The 1000-byte blocks make about 4,200 writes.
    Pipe pipe(shell("sleep 0.2; cat"));
    pipe.append(Process("/bin/cat"));
    pipe.stdinCode = fdPipe;
    pipe.producer = feedFrom(input, 1000);
    captureStdout(pipe, out);
    EXPECT_EQ(pipe.run(), 0);
    EXPECT_TRUE(out == input);
    // The test counts only if Interrupter::hits() exceeds 10.
    EXPECT_GT(Interrupter::hits(), 10);
}

// A piped stdin with no producer must reach the child as an immediate end of file. Otherwise cat
// would never finish and "eof" would never be printed.
TEST_F(PipeTest, PipedInputWithoutProducerIsEndOfFile) {
    std::string out;
    Pipe pipe(shell("cat; echo eof"));
    pipe.stdinCode = fdPipe;
    captureStdout(pipe, out);
    EXPECT_EQ(pipe.run(), 0);
    EXPECT_EQ(out, "eof\n");
}

TEST_F(PipeTest, InputOfTheLastProducerCallIsWritten) {
    std::string out;
    int calls = 0;
    Pipe pipe(Process("/bin/cat"));
    pipe.stdinCode = fdPipe;
    // Calls 0 and 1 append "line0\n" and "line1\n" and return true. Call 2 appends "tail" and
    // returns false, since ++calls gives 3, which is not below 3.
    pipe.producer = [&calls](std::vector<char>& buffer) {
        const std::string line = calls == 2 ? "tail" : "line" + std::to_string(calls) + "\n";
        buffer.insert(buffer.end(), line.begin(), line.end());
        return ++calls < 3;
    };
    captureStdout(pipe, out);
    EXPECT_EQ(pipe.run(), 0);
    EXPECT_EQ(out, "line0\nline1\ntail");
    EXPECT_EQ(calls, 3);
}

TEST_F(PipeTest, EveryProcessIsReportedOnceWithItsStatus) {
    std::vector<std::pair<unsigned long, int>> reports;
    // Each stage ends differently: code 1, code 2, and a SIGKILL the last shell sends to itself
    // through $$.
    Pipe pipe(shell("echo a; exit 1"));
    pipe.append(shell("cat; exit 2"));
    pipe.append(shell("cat >/dev/null; kill -9 $$"));
    pipe.exitCallback = [&reports](unsigned long index, int status) {
        reports.emplace_back(index, status);
    };
    // The run's result is the status of the last stage.
    const int last = pipe.run();
    EXPECT_TRUE(WIFSIGNALED(last) && WTERMSIG(last) == SIGKILL);
    ASSERT_EQ(reports.size(), 3u);
    // Reports arrive in the order the children end, which is not fixed, so they are sorted by
    // stage index before checking.
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports[0].first, 0u);
    EXPECT_EQ(exitCode(reports[0].second), 1);
    EXPECT_EQ(reports[1].first, 1u);
    EXPECT_EQ(exitCode(reports[1].second), 2);
    EXPECT_EQ(reports[2].first, 2u);
    EXPECT_EQ(reports[2].second, last);
    ASSERT_EQ(pipe.statuses().size(), 3u);
    // statuses() is indexed by stage, and each entry must be finished with the status the callback
    // reported.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pipe.statuses()[i].finished, 1);
        EXPECT_EQ(pipe.statuses()[i].status, reports[i].second);
    }
}

TEST_F(PipeTest, NonZeroExitIsAStatusWithItsDiagnostics) {
    std::string err;
    Pipe pipe(shell("echo 'postmap: fatal: no such table' >&2; exit 1"));
    pipe.stderrCode = fdPipe;
    pipe.stderrReceiver = makeStringReceiver(err);
    // A failing program shows up as a returned status rather than an exception, with its stderr
    // text still delivered.
    EXPECT_EQ(exitCode(pipe.run()), 1);
    EXPECT_EQ(err, "postmap: fatal: no such table\n");
}

TEST_F(PipeTest, StderrCanJoinCapturedStdout) {
    std::string out;
    Pipe pipe(shell("echo a; echo b >&2; echo c"));
    captureStdout(pipe, out);
    // stderr is sent into the same captured pipe, so "b" arrives between "a" and "c" in the order
    // the shell wrote them.
    pipe.stderrCode = fdSameAsStdout;
    EXPECT_EQ(pipe.run(), 0);
    EXPECT_EQ(out, "a\nb\nc\n");
}

TEST_F(PipeTest, MissingProgramThrowsAndLeavesNothingBehind) {
    struct sigaction before {};
    // The SIGCHLD action before the run is kept so the test can check it is back in place after
    // the run throws.
    sigaction(SIGCHLD, nullptr, &before);
    Pipe pipe(Process("/nonexistent/program", "arg"));
    try {
        pipe.run();
        ADD_FAILURE() << "no exception";
    } catch (const zavik::ExSystemError<ENOENT>& e) {
        const std::string text = std::strerror(ENOENT);
        // The expected message is "execv: " followed by the ENOENT text twice.
        EXPECT_EQ(std::string(e.what()), "execv: " + text + ": " + text);
    }
    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the catcher stayed installed";
    // The fixture checks that the failed child was reaped; a new run works.
    std::string out;
    Pipe next(Process("echo", "next"));
    captureStdout(next, out);
    EXPECT_EQ(next.run(), 0);
    EXPECT_EQ(out, "next\n");
}

// The processes started before a failing one keep running; the caller's run ends at once.
TEST_F(PipeTest, MissingLaterStageThrows) {
    // Children that exist before the run are excluded, so only the first stage started by this
    // pipe is waited for below.
    const auto before = mailvane_test::childPids();
    Pipe pipe(shell("exec sleep 0.1"));
    pipe.append(Process("./no-such-program"));
    EXPECT_THROW(pipe.run(), zavik::ExSystemError<ENOENT>);
    for (pid_t pid : mailvane_test::childPids()) {
        if (before.count(pid) == 0) {
            int status = 0;
            // `exec` makes the sleep itself the stage's process. Its exit code of 0 shows it ran
            // its full 0.1 s without being killed when the second stage failed.
            EXPECT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_EQ(exitCode(status), 0) << "the first stage was disturbed";
        }
    }
}

// The run ignores SIGPIPE and holds SIGCHLD for itself; neither reaches the children, and both
// are as before once the run is over.
TEST_F(PipeTest, SignalStateIsTheCallersInChildrenAndAfterwards) {
    const std::string before = ownStatus();
    struct sigaction pipeBefore {};
    sigaction(SIGPIPE, nullptr, &pipeBefore);
    std::string out;
    // cat prints its own /proc status, so its SigBlk and SigIgn lines show the signal state the
    // child started with.
    Pipe pipe(Process("/bin/cat", "/proc/self/status"));
    captureStdout(pipe, out);
    EXPECT_EQ(pipe.run(), 0);
    for (const char* line : {"SigBlk:", "SigIgn:"}) {
        EXPECT_EQ(statusLines(out, line), statusLines(before, line));
        // The caller's own lines are read again after the run and must match the lines saved
        // before it.
        EXPECT_EQ(statusLines(ownStatus(), line), statusLines(before, line));
    }
    struct sigaction pipeAfter {};
    sigaction(SIGPIPE, nullptr, &pipeAfter);
    EXPECT_EQ(pipeAfter.sa_handler, pipeBefore.sa_handler);
}

TEST_F(PipeTest, PipeSettingsFillWhatAProcessLeavesUnset) {
    // `dir` is the pipe's working directory, and `own` is the one a single process sets for
    // itself.
    mailvane_test::TempDir dir;
    mailvane_test::TempDir own;
    struct Case {
        Process process;
        std::string expected;
    };
    Process ownDir("/bin/pwd");
    ownDir.cwd = own.path();
    Process ownEnv("/usr/bin/env");
    ownEnv.environment = std::vector<std::string>{"MINE=1"};
    const Case cases[] = {
        {Process("/bin/pwd"), dir.path() + "\n"},
        {ownDir, own.path() + "\n"},
        {Process("/usr/bin/env"), "PIPE=1\n"},
        {ownEnv, "MINE=1\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        Pipe pipe(c.process);
        pipe.cwd = dir.path();
        pipe.environment = std::vector<std::string>{"PIPE=1"};
        captureStdout(pipe, out);
        EXPECT_EQ(pipe.run(), 0);
        EXPECT_EQ(out, c.expected);
    }
}

// Descriptor numbers past 1023 are beyond what select() can watch.
TEST_F(PipeTest, WorksWithDescriptorsAboveTheSelectLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    const rlimit saved = limit;
    // The soft limit is raised to at least 1200 (the hard limit was checked above) so descriptors
    // past 1100 can exist.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    // dup takes the lowest free number, so filling up to 1100 pushes the pipe's new descriptors
    // above 1100. The loop also stops if dup fails first.
    for (int fd = dup(2); fd >= 0; fd = dup(2)) {
        filler.push_back(fd);
        if (fd >= 1100) {
            break;
        }
    }
    std::string out;
    Pipe pipe(shell("echo high"));
    // A second stage adds an inner pipe, which also gets a high number.
    pipe.append(Process("/bin/cat"));
    captureStdout(pipe, out);
    const int status = pipe.run();
    // Descriptors and the limit are restored before the checks, so a failed expectation does not
    // leave them behind.
    for (int fd : filler) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "high\n");
}
