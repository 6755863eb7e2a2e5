// The plain fork/exec functions: captured streams, exit codes, the failure report of
// fork_execv_log, and descriptors handed to a child.
#include "process/forkexec.h"

#include "common/libfile.h"
#include "process_support.h"
#include "support/captured.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using mailvane_test::Interrupter;
using mailvane_test::ProcessTest;
using mailvane_test::runCaptured;

namespace {

using CText = std::unique_ptr<char, zavik::FreeDeleter>;

struct Result {
    int code;
    std::string out;
    std::string err;
};

// The vector is taken by value so the nullptr terminator execv needs can be appended without
// touching the caller's copy.
Result getOutErr(const char* path, std::vector<const char*> args) {
    args.push_back(nullptr);
    char* out = nullptr;
    char* err = nullptr;
    Result r;
    r.code = fork_execv_getouterr(&out, &err, path, const_cast<char* const*>(args.data()));
    // Both texts are freed with the FreeDeleter when the function returns, so they are copied into
    // the Result first.
    CText outText(out);
    CText errText(err);
    r.out = out;
    r.err = err;
    return r;
}

} // namespace

class ForkExecTest : public ProcessTest {};

TEST_F(ForkExecTest, CapturesBothStreamsAndTheExitCode) {
    const std::string noSuch = std::strerror(ENOENT);
    struct Case {
        std::vector<const char*> argv;
        int code;
        std::string out;
        std::string err;
    };
    // A killed child gives code -1. A missing program gives 255, and the failure message arrives
    // on the captured stderr.
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
        {{"/bin/sh", "-c", "kill -9 $$"}, -1, "", ""},
        {{"/nonexistent/program"},
         255,
         "",
         "fork_execv: execv(\"/nonexistent/program\") failed: " + noSuch + "\n"},
    };
    for (const Case& c : cases) {
        const Result r = getOutErr(c.argv[0], c.argv);
        EXPECT_EQ(r.code, c.code) << c.argv.back();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ForkExecTest, FloodOnBothStreamsIsCapturedWhole) {
    // 2,000,000 bytes go to stderr and 3,000,000 to stdout at once. tr turns the zero bytes into
    // letters so the content can be checked, not only the length.
    const Result r = getOutErr("/bin/sh", {"/bin/sh", "-c",
                                           "head -c 2000000 /dev/zero | tr '\\0' e >&2 & "
                                           "head -c 3000000 /dev/zero | tr '\\0' o; wait"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(3000000, 'o'));
    EXPECT_EQ(r.err, std::string(2000000, 'e'));
}

TEST_F(ForkExecTest, GrandchildHoldingThePipesDoesNotStallTheCaller) {
    // The program ends at once; its background child keeps both pipes open for much longer.
    const Result r = getOutErr("/bin/sh", {"/bin/sh", "-c", "echo start; sleep 3 & exit 2"});
    // The exit code 2 comes back even though the background sleep keeps both pipes open for 3 s.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "start\n");
    // The sleeper is the shell's child, not ours; the fixture checks that ours was reaped.
}

TEST_F(ForkExecTest, CaptureSurvivesInterruptedSystemCalls) {
    Interrupter interrupter;
    // The shell stays silent for 0.3 s, so the capture waits while the interruptions arrive.
    const Result r = getOutErr("/bin/sh", {"/bin/sh", "-c", "sleep 0.3; echo late"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "late\n");
    EXPECT_GT(Interrupter::hits(), 10);
}

TEST_F(ForkExecTest, PipesPutsGivenDescriptorsOnTheStandardStreams) {
    mailvane_test::TempDir dir;
    const std::string file = dir.path() + "/out";
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 3);
    const char* argv[] = {"/bin/sh", "-c", "cat; echo to-out; echo to-null >&2", nullptr};
    // Here `out` becomes the child's stdout, with -1 in the first and third places. cat must still
    // end, and the stderr line must not reach the file.
    const pid_t pid = fork_execv_pipes(-1, out, -1, argv[0], const_cast<char* const*>(argv));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child gets its own copy of the descriptor; the parent's must stay open.
    EXPECT_NE(fcntl(out, F_GETFD), -1) << "the parent's descriptor was closed";
    close(out);
    EXPECT_EQ(dir.read("out"), "to-out\n");
}

TEST_F(ForkExecTest, LogReportsAFailureOnceAndLiterally) {
    struct Case {
        const char* script;
        int quiet;
        int code;
        std::string err;
        std::string out;
    };
    // In the first case the program's stdout line reaches stderr literally, "%s" included, and the
    // report with the program's stderr text appears on both streams. A quiet value of 1 suppresses
    // everything, and a success prints nothing.
    const Case cases[] = {
        {"printf '100%%s done\\n'; echo bad >&2; exit 1", 0, 1,
         "100%s done\n/bin/sh execution failed:\nbad\n", "/bin/sh execution failed:\nbad\n"},
        {"exit 4", 0, 4, "/bin/sh execution failed (no output)\n",
         "/bin/sh execution failed (no output)\n"},
        {"echo hidden; echo hidden >&2; exit 1", 1, 1, "", ""},
        {"echo fine; echo fine >&2", 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        auto captured = runCaptured([&c] {
            const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
            errno = EAGAIN; // a stale value must not show as a system error
            return fork_execv_log(argv[0], const_cast<char* const*>(argv), c.quiet);
        });
        EXPECT_EQ(captured.status, c.code) << c.script;
        EXPECT_EQ(captured.err, c.err) << c.script;
        EXPECT_EQ(captured.out, c.out) << c.script;
    }
}

TEST_F(ForkExecTest, ReadToBufGrowsInStepsAndStaysTerminated) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data(10000, 'd');
    ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    char* raw = nullptr;
    std::size_t size = 0;
    std::size_t length = 0;
    ssize_t n;
    while ((n = read_to_buf(fds[0], &raw, &size, &length)) > 0) {
        // The buffer size stays a multiple of 4096, and the text is NUL-terminated after each
        // read. For 10,000 bytes plus the terminator that means at least 12,288.
        EXPECT_EQ(size % 4096, 0u);
        EXPECT_EQ(raw[length], '\0');
    }
    CText text(raw);
    close(fds[0]);
    // read_to_buf returns 0 once the write end is closed and the pipe is empty.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::string(raw), data);
}
