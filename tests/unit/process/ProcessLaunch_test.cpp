// Launching one child: exec failures coming back as exceptions with the documented exit
// statuses, the control-pipe record as the parent reads it, the descriptor codes, and the child
// settings (directory, environment, session, inherited descriptors).
#include "process/ProcessLaunch.h"

#include "common/ExSystemError.h"
#include "common/UtilityErrorStream.h"
#include "process_support.h"
#include "support/captured.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using namespace std::string_literals;
using mailvane_test::Interrupter;
using mailvane_test::ProcessTest;
using mailvane_test::runCaptured;
using zavik::process::ProcessLaunch;

namespace {

// Argv keeps its words and a null-terminated pointer array into them for the exec call, and
// Options mirrors the launcher's constructor arguments with defaults that inherit all three
// streams and change nothing else. start() turns the two into a ProcessLaunch. Each test then
// calls waitExec(), which returns once the child has exec'd or throws the failure it sent back,
// and only after that waitExit(), whose status exitCode() reduces. Several tests put many cases
// through one loop, launching and reaping one child per case.
class Argv {
public:
    Argv(std::initializer_list<std::string> words) : words_(words) {
        for (const std::string& w : words_) {
            ptrs_.push_back(w.c_str());
        }
        ptrs_.push_back(nullptr);
    }
    // The array ends with a null pointer, as execv-style calls require; program() is the first
    // word, handed over separately as the file to run.
    const char* const* get() const { return ptrs_.data(); }
    const char* program() const { return ptrs_[0]; }

private:
    std::vector<std::string> words_;
    std::vector<const char*> ptrs_;
};

struct Options {
    const char* cwd = nullptr;
    const char* const* envp = nullptr;
    bool closeOtherFds = false;
    bool searchPath = false;
    bool newSession = false;
    std::function<void()> beforeExec;
    int in = zavik::process::fdInherit;
    int out = zavik::process::fdInherit;
    int err = zavik::process::fdInherit;
};

// Options that set only the three descriptor codes and keep every other default.
Options streams(int in, int out, int err) {
    Options o;
    o.in = in;
    o.out = out;
    o.err = err;
    return o;
}

// Fields are passed in the constructor's own order; the word that argv starts with doubles as the
// program to exec.
ProcessLaunch start(const Argv& argv, const Options& o = Options()) {
    return ProcessLaunch(argv.get(), argv.program(), o.cwd, o.envp, o.closeOtherFds, o.searchPath,
                         o.newSession, o.beforeExec, o.in, o.out, o.err);
}

// Stops at the first read that returns 0 or fails, so on a pipe it blocks until every write end
// has been closed.
std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// -1 marks a child ended by a signal, so it can never match an expected exit status.
int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launcher's messages carry the strerror text twice, as "call: text: text".
std::string twice(int err) {
    return std::string(std::strerror(err)) + ": " + std::strerror(err);
}

} // namespace

class ProcessLaunchTest : public ProcessTest {};

TEST_F(ProcessLaunchTest, MissingProgramThrowsEnoentWithDoubledTextAndExits67) {
    const char* env[] = {"PATH=/bin:/usr/bin", nullptr};
    struct Case {
        Argv argv;
        Options options;
        std::string call;
    };
    Options viaPath;
    viaPath.searchPath = true;
    Options withEnv;
    withEnv.envp = env;
    withEnv.searchPath = true; // ignored once an environment is given: "sh" is not looked up
    // Each case reaches a different exec call: an absolute path uses execv, searchPath without an
    // environment uses execvp, and a given environment uses execve.
    const Case cases[] = {
        {Argv{"/nonexistent/program"}, Options(), "execv"},
        {Argv{"mailvane-no-such-program"}, viaPath, "execvp"},
        {Argv{"sh", "-c", "exit 0"}, withEnv, "execve"},
    };
    for (const Case& c : cases) {
        ProcessLaunch launch = start(c.argv, c.options);
        try {
            launch.waitExec();
            ADD_FAILURE() << c.call << ": no exception";
        } catch (const zavik::ExSystemError<ENOENT>& e) {
            EXPECT_EQ(e.error(), ENOENT);
            EXPECT_EQ(std::string(e.what()), c.call + ": " + twice(ENOENT));
        }
        // A child whose exec failed exits 67, whichever exec call it used.
        EXPECT_EQ(exitCode(launch.waitExit()), 67) << c.call;
    }
}

TEST_F(ProcessLaunchTest, BarePathNameIsFoundThroughPath) {
    Options o;
    o.searchPath = true;
    ProcessLaunch launch = start(Argv{"sh", "-c", "exit 4"}, o);
    launch.waitExec();
    EXPECT_EQ(exitCode(launch.waitExit()), 4);
}

// A failed chdir in the child is reported with the "cwd chdir" prefix and the same 67 exit, and
// the program is never run.
TEST_F(ProcessLaunchTest, MissingWorkingDirectoryFailsBeforeExec) {
    Options o;
    o.cwd = "/nonexistent/dir";
    ProcessLaunch launch = start(Argv{"/bin/true"}, o);
    try {
        launch.waitExec();
        ADD_FAILURE() << "no exception";
    } catch (const zavik::SystemError& e) {
        EXPECT_EQ(std::string(e.what()), "cwd chdir: " + twice(ENOENT));
    }
    EXPECT_EQ(exitCode(launch.waitExit()), 67);
}

TEST_F(ProcessLaunchTest, InvalidDescriptorCodesAreRefusedBeforeAnyFork) {
    struct Case {
        int in, out, err;
        const char* message;
    };
    // In each case exactly one slot holds a bad code and the slots before it hold accepted ones,
    // so the message names the first bad slot in the order stdin, stdout, stderr.
    const Case cases[] = {
        {-1, -2, -2, "invalid FD for stdin"},  {-5, -2, -2, "invalid FD for stdin"},
        {-4, -5, -2, "invalid FD for stdout"}, {-2, -6, -2, "invalid FD for stdout"},
        {-4, -4, -1, "invalid FD for stderr"}, {-3, -3, -7, "invalid FD for stderr"},
    };
    for (const Case& c : cases) {
        try {
            start(Argv{"/bin/true"}, streams(c.in, c.out, c.err));
            ADD_FAILURE() << c.message << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The fixture checks that no child was created and the pipes of the first streams were closed.
}

// Whatever beforeExec throws in the child comes back through waitExec: a SystemError keeps its
// errno and exits 67, a runtime_error keeps its type and text, any other std::exception arrives as
// a plain std::exception (a logic_error loses its type), both exiting 66, and a non-exception
// becomes runtime_error "unknown error" with 65.
TEST_F(ProcessLaunchTest, FailuresInTheChildArriveAsTheTypeCaught) {
    struct Case {
        std::function<void()> thrower;
        std::function<void()> expect; // rethrows and checks
        int status;
    };
    const Case cases[] = {
        {[] { throw zavik::SystemError("prepare", EACCES); },
         [] {
             try {
                 throw;
             } catch (const zavik::SystemError& e) {
                 EXPECT_EQ(e.error(), EACCES);
                 EXPECT_EQ(std::string(e.what()), "prepare: " + twice(EACCES));
             }
         },
         67},
        {[] { throw std::runtime_error("boom"); },
         [] {
             try {
                 throw;
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "boom");
                 EXPECT_EQ(typeid(e), typeid(std::runtime_error));
             }
         },
         66},
        {[] { throw std::logic_error("logic"); },
         [] {
             try {
                 throw;
             } catch (const std::exception& e) {
                 EXPECT_EQ(typeid(e), typeid(std::exception));
             }
         },
         66},
        {[] { throw 42; },
         [] {
             try {
                 throw;
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "unknown error");
             }
         },
         65},
    };
    for (const Case& c : cases) {
        Options o;
        o.beforeExec = c.thrower;
        ProcessLaunch launch = start(Argv{"/bin/true"}, o);
        try {
            launch.waitExec();
            ADD_FAILURE() << "no exception";
        } catch (...) {
            // expect() rethrows with a bare throw, which is valid only here, while the caught
            // exception is still being handled.
            c.expect();
        }
        EXPECT_EQ(exitCode(launch.waitExit()), c.status);
    }
}

// Records that the launcher itself never writes, put on the control pipe by hand: how the parent
// reads types, messages, codes, stray bytes and records longer than one read.
TEST_F(ProcessLaunchTest, ControlRecordsAreReadAsWritten) {
    // Which exception the parent must raise for the case's bytes; none means waitExec returns
    // normally.
    enum Kind { none, system, runtime, badException };
    struct Case {
        std::string bytes;
        Kind kind;
        int code; // for system errors
        std::string message;
        std::string clog;
    };
    const std::string longText(3000, 'm');
    const int current = EACCES; // errno when waitExec is called
    // EC is read as a decimal errno; text, trailing junk, an overflowing value or no EC at all
    // fall back to the errno in force when waitExec runs. A missing EM gives a stock message, a
    // last field without a terminating null is still read, the 3000-byte message needs more than
    // one read, an unknown type gives bad_exception, and bytes not starting with ET: are logged to
    // std::clog and the rest is dropped.
    const Case cases[] = {
        {"ET: SystemError\0EM: x\0EC: 5\0"s, system, EIO, "x", ""},
        {"ET: SystemError\0EM: x\0EC: abc\0"s, system, current, "x", ""},
        {"ET: SystemError\0EM: x\0EC: 12abc\0"s, system, current, "x", ""},
        {"ET: SystemError\0EM: x\0EC: 99999999999\0"s, system, current, "x", ""},
        {"ET: SystemError\0EM: x\0"s, system, current, "x", ""},
        {"ET: SystemError\0EC: 5\0"s, system, EIO, "an error in child process", ""},
        {"ET: std::runtime_error\0EM: tail"s, runtime, 0, "tail", ""},
        {"ET: std::runtime_error\0EM: "s + longText + "\0"s, runtime, 0, longText, ""},
        {"ET: Martian\0EM: x\0"s, badException, 0, "", ""},
        {"junk\0EM: ignored\0"s, none, 0, "", "child output: junk\n"},
    };
    for (const Case& c : cases) {
        Options o;
        o.closeOtherFds = true; // leaves the control pipe as the only descriptor above 2
        // Runs in the child: the bytes go to the lowest open descriptor above 2, the control pipe,
        // and _exit(67) stops the launcher from writing a record of its own; 99 marks a failed
        // write.
        o.beforeExec = [&c] {
            for (int fd = 3; fd < 1024; ++fd) {
                if (fcntl(fd, F_GETFD) != -1) {
                    if (write(fd, c.bytes.data(), c.bytes.size()) < 0) {
                        _exit(99);
                    }
                    break;
                }
            }
            _exit(67);
        };
        ProcessLaunch launch = start(Argv{"/bin/true"}, o);
        std::ostringstream clog;
        // Captures what the launcher logs; the old buffer is put back before the checks so that
        // failures print as usual.
        std::streambuf* saved = std::clog.rdbuf(clog.rdbuf());
        // Set right before waitExec so that the cases falling back to the current errno expect a
        // known code.
        errno = current;
        try {
            launch.waitExec();
            EXPECT_EQ(c.kind, none) << c.message << ": no exception";
        } catch (const zavik::SystemError& e) {
            EXPECT_EQ(c.kind, system);
            EXPECT_EQ(e.error(), c.code) << c.bytes;
            EXPECT_EQ(std::string(e.what()), c.message + ": " + std::strerror(c.code));
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.kind, runtime);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const std::bad_exception&) {
            EXPECT_EQ(c.kind, badException);
        }
        std::clog.rdbuf(saved);
        EXPECT_EQ(clog.str(), c.clog);
        EXPECT_EQ(exitCode(launch.waitExit()), 67);
    }
}

TEST_F(ProcessLaunchTest, DevNullInputWithInheritedOutputs) {
    // cat reads /dev/null and ends at once, so the shell goes straight on to the two echo lines.
    auto c = runCaptured([] {
        ProcessLaunch launch = start(Argv{"/bin/sh", "-c", "cat; echo out; echo err >&2"},
                                     streams(zavik::process::fdDevNull, zavik::process::fdInherit,
                                             zavik::process::fdSameAsStdout));
        launch.waitExec();
        return exitCode(launch.waitExit());
    });
    EXPECT_EQ(c.status, 0);
    // Joined to an inherited stdout, stderr is inherited as well.
    EXPECT_EQ(c.out, "out\n");
    EXPECT_EQ(c.err, "err\n");
}

TEST_F(ProcessLaunchTest, StreamsOnNewPipesAndOnCallerDescriptors) {
    // stderr joins the stdout pipe, so both lines come out of the one read end, in the order the
    // shell wrote them.
    ProcessLaunch piped = start(
        Argv{"/bin/sh", "-c", "tr a-z A-Z; echo e >&2"},
        streams(zavik::process::fdPipe, zavik::process::fdPipe, zavik::process::fdSameAsStdout));
    piped.waitExec();
    ASSERT_EQ(write(piped.stdinFd(), "abc\n", 4), 4);
    // tr only ends once it sees end of input; without this close readAll would wait forever.
    piped.stdinEnd().close();
    EXPECT_EQ(readAll(piped.stdoutFd()), "ABC\ne\n");
    EXPECT_EQ(exitCode(piped.waitExit()), 0);

    // A descriptor the caller gives stays the caller's.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        ProcessLaunch launch =
            start(Argv{"/bin/echo", "given"},
                  streams(zavik::process::fdInherit, fds[1], zavik::process::fdInherit));
        launch.waitExec();
        EXPECT_EQ(exitCode(launch.waitExit()), 0);
        // After the launcher is closed the caller's write end must still be open; the test closes
        // it itself so that readAll on fds[0] reaches end of file.
        launch.close();
    }
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "the caller's descriptor was closed";
    close(fds[1]);
    EXPECT_EQ(readAll(fds[0]), "given\n");
    close(fds[0]);
}

// A caller running with standard input closed: new descriptors must not land on 0, where the
// child would lose them at exec.
TEST_F(ProcessLaunchTest, WorksWhenTheCallerHasNoStandardInput) {
    auto c = runCaptured([] {
        // Frees descriptor 0, so the lowest free number the launcher could be handed is 0.
        close(0);
        ProcessLaunch launch = start(
            Argv{"/bin/sh", "-c", "cat && echo done"},
            streams(zavik::process::fdDevNull, zavik::process::fdPipe, zavik::process::fdInherit));
        launch.waitExec();
        const std::string out = readAll(launch.stdoutFd());
        return exitCode(launch.waitExit()) == 0 && out == "done\n" ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
}

TEST_F(ProcessLaunchTest, ChildSettingsTakeEffect) {
    mailvane_test::TempDir dir;
    const int extra = dup(2); // not close-on-exec: inherited unless descriptors are closed
    ASSERT_GE(extra, 3);
    // Succeeds in the child exactly when the duplicated descriptor survived exec.
    const std::string fdCheck = "test -e /proc/self/fd/" + std::to_string(extra);
    const char* env[] = {"ONLY=this", nullptr};
    struct Case {
        std::string script;
        Options options;
        int expected;
    };
    Options inDir;
    inDir.cwd = dir.path().c_str();
    Options closing;
    closing.closeOtherFds = true;
    Options session;
    session.newSession = true;
    Options environment;
    environment.envp = env;
    // The sixth field of /proc/PID/stat is the session id, equal to the shell's own pid only when
    // the shell leads a new session; the environment case also checks that HOME from the caller's
    // environment is absent.
    const Case cases[] = {
        {"test \"$(pwd)\" = " + dir.path(), inDir, 0},
        {fdCheck, Options(), 0},
        {fdCheck, closing, 1},
        {"test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$", session, 0},
        {"test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$", Options(), 1},
        {"test \"$ONLY\" = this && test -z \"$HOME\"", environment, 0},
    };
    for (const Case& c : cases) {
        ProcessLaunch launch = start(Argv{"/bin/sh", "-c", c.script}, c.options);
        launch.waitExec();
        EXPECT_EQ(exitCode(launch.waitExit()), c.expected) << c.script;
    }
    close(extra);
}

TEST_F(ProcessLaunchTest, WaitsSurviveInterruptedSystemCalls) {
    Interrupter interrupter;
    ProcessLaunch launch = start(Argv{"/bin/sh", "-c", "sleep 0.3; exit 5"});
    launch.waitExec();
    EXPECT_EQ(exitCode(launch.waitExit()), 5);
    // More than ten interruptions must land during the child's 0.3 s sleep, so both waits have to
    // carry on through interrupted calls and still report exit 5.
    EXPECT_GT(Interrupter::hits(), 10);
}

// A failed exec must not hand the caller's unwritten output to the child's exit: it would
// appear twice.
TEST_F(ProcessLaunchTest, FailedExecDoesNotRepeatTheCallersPendingOutput) {
    auto c = runCaptured([] {
        // Stays in the stdio buffer, unflushed when the launch starts, so it is printed twice if
        // the failing child flushes it on exit.
        std::printf("pending");
        zavik::uerr << "diagnostic";
        ProcessLaunch launch = start(Argv{"/nonexistent/program"});
        try {
            launch.waitExec();
        } catch (const zavik::SystemError&) {
        }
        return exitCode(launch.waitExit());
    });
    EXPECT_EQ(c.status, 67);
    // "pending" and the diagnostic each appear exactly once in each stream they were written to.
    EXPECT_EQ(c.out, "pendingdiagnostic");
    EXPECT_EQ(c.err, "diagnostic");
}
