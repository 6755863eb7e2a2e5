// The diagnostics channels: the doubled error stream, the system-error exceptions, the plain
// message functions and the levelled log hook.
#include "common/ExSystemError.h"
#include "common/Traceback.h"
#include "common/UtilityErrorStream.h"
#include "common/liblog.h"
#include "common/product_log.h"
#include "support/captured.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <typeinfo>

using mailvane_test::runCaptured;

// The child's return value becomes c.status, so the body folds two checks into it: 10 when
// standard output's offset moved before any flush, 20 when standard error's offset is not 3; 0
// means both held.
TEST(UtilityErrorStream, StderrAtOnceStdoutOnFlush) {
    auto c = runCaptured([] {
        zavik::uerr << "abc";
        // Before any flush standard error already holds the text, standard output nothing.
        std::cerr.flush();
        std::fflush(stdout);
        // The offset reads 0 only when descriptor 1 is a seekable file; on a pipe lseek returns
        // -1, which counts as written.
        const bool earlyOut = lseek(1, 0, SEEK_CUR) != 0;
        // 3 is the length of "abc", so standard error received exactly the first insertion without
        // uerr being flushed.
        const bool earlyErr = lseek(2, 0, SEEK_CUR) == 3;
        // std::endl flushes uerr, which pushes "abcdef\n" to standard output as well.
        zavik::uerr << "def" << std::endl;
        zavik::uerr << "tail without flush";
        return (earlyOut ? 10 : 0) + (earlyErr ? 0 : 20);
    });
    EXPECT_EQ(c.status, 0) << "10: stdout written before flush, 20: stderr not written at once";
    EXPECT_EQ(c.err, "abcdef\ntail without flush");
    // The unflushed tail still reaches standard output at exit.
    EXPECT_EQ(c.out, "abcdef\ntail without flush");
}

TEST(SystemError, WhatJoinsMessageAndErrorText) {
    struct Case {
        std::string message;
        int err;
        std::string expected;
    };
    // The message is joined to strerror's text by ": "; an empty message drops the separator, and
    // a message ending in a colon keeps it, giving "trailing:: ".
    const Case cases[] = {
        {"open x", ENOENT, std::string("open x: ") + std::strerror(ENOENT)},
        {"", EACCES, std::strerror(EACCES)},
        {"trailing:", EPERM, std::string("trailing:: ") + std::strerror(EPERM)},
    };
    for (const Case& c : cases) {
        zavik::SystemError e(c.message, c.err);
        EXPECT_EQ(std::string(e.what()), c.expected);
        EXPECT_EQ(std::string(e.what()), c.expected) << "second call uses the cache";
        EXPECT_EQ(e.error(), c.err);
    }
}

TEST(SystemError, ThrowSelectsTypeByArgumentOnly) {
    // Each of these numbers throws a type derived from SystemError; catching by base reference
    // lets one handler take them all while typeid below sees the thrown type.
    const int mapped[] = {EPERM, ENOENT, EINTR, ECHILD, EAGAIN};
    for (int err : mapped) {
        try {
            zavik::throwSystemError("x", err);
            FAIL() << "no exception";
        } catch (const zavik::SystemError& e) {
            EXPECT_NE(typeid(e), typeid(zavik::SystemError)) << "errno " << err;
            EXPECT_EQ(e.error(), err);
        }
    }
    // Unless the thrown object is an ExSystemError<ENOENT>, it escapes this try and fails the
    // test.
    try {
        zavik::throwSystemError("x", ENOENT);
    } catch (const zavik::ExSystemError<ENOENT>& e) {
        EXPECT_EQ(std::string(e.what()), std::string("x: ") + std::strerror(ENOENT));
    }
    // Number 0 takes errno but stays a plain SystemError, even when errno is ENOENT.
    errno = ENOENT;
    try {
        zavik::throwSystemError("x", 0);
    } catch (const zavik::SystemError& e) {
        EXPECT_EQ(typeid(e), typeid(zavik::SystemError));
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_EQ(std::string(e.what()), std::string("x: ") + std::strerror(ENOENT));
    }
    // EACCES is not among the numbers above and gives the plain base type, so the type follows the
    // number passed, not errno.
    try {
        zavik::throwSystemError("y", EACCES);
    } catch (const zavik::SystemError& e) {
        EXPECT_EQ(typeid(e), typeid(zavik::SystemError));
        EXPECT_EQ(e.error(), EACCES);
    }
}

// A first argument of 0 returns to the caller; 1 ends the child with status 1 before its own
// return runs.
TEST(Messlog, BothStreamsSuffixAndExit) {
    auto plain = runCaptured([] {
        errno = 0;
        // The format has no line feed, so one is appended, and the same text reaches both captured
        // streams.
        messlog2(0, 1, "abc %d", 5);
        return 0;
    });
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "abc 5\n");
    EXPECT_EQ(plain.out, "abc 5\n");

    auto withErrno = runCaptured([] {
        errno = 13;
        messlog2(0, 1, "abc");
        return errno == 13 ? 0 : 1; // errno is restored for the caller
    });
    const std::string expected = std::string("abc\nSystem error 13: ") + std::strerror(13) + "\n";
    EXPECT_EQ(withErrno.status, 0);
    EXPECT_EQ(withErrno.err, expected);
    EXPECT_EQ(withErrno.out, expected);

    auto fatal = runCaptured([] {
        errno = 0;
        // This text already ends in a line feed, so none is added.
        messlog2(1, 1, "the end\n");
        return 99; // not reached
    });
    EXPECT_EQ(fatal.status, 1);
    EXPECT_EQ(fatal.err, "the end\n");
}

TEST(Messlog, LongMessageIsKeptWhole) {
    const std::string big(10000, 'q');
    auto c = runCaptured([&] {
        errno = EPERM;
        messlog2(0, 1, "%s|", big.c_str());
        return 0;
    });
    EXPECT_EQ(c.err, big + "|\nSystem error 1: " + std::strerror(EPERM) + "\n");
}

// Under the default threshold level 12 is dropped while 3 and 6 print, so that threshold lies
// between 6 and 11.
TEST(ZavikLog, LevelThreshold) {
    auto c = runCaptured([] {
        zavik_log(12, "hidden");
        zavik_log(3, "x %s", "y");
        zavik_log(6, "line\n");
        return 0;
    });
    // Unlike messlog2, a line feed is added even when the text ends in one, giving "line\n\n".
    EXPECT_EQ(c.err, "x y\nline\n\n");
    EXPECT_EQ(c.out, "x y\nline\n\n");
}

// Bit 1 of the status reports that the console init did not set LogEnabled to 1, bit 2 that the
// file init did not leave LogLevel and LogEnabled at 0.
TEST(ZavikLog, InitSwitchesTargetAndThreshold) {
    auto c = runCaptured([] {
        zavik_log_init("console", 3, 16, 0, "t");
        zavik_log(4, "too verbose");
        zavik_log(3, "shown");
        const bool enabledConsole = LogEnabled == 1;
        zavik_log_init("file", 0, 16, 0, "t");
        zavik_log(2, "disabled");
        return (enabledConsole ? 0 : 1) + (LogLevel == 0 && LogEnabled == 0 ? 0 : 2);
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "shown\n");
}

namespace {
// noinline keeps a frame of this helper on the stack, so which frames a skip removes does not
// depend on inlining.
__attribute__((noinline)) zavik::Traceback captureHere(unsigned long skip) {
    return zavik::Traceback(skip);
}
} // namespace

TEST(Traceback, PrintsFramesAfterSkip) {
    const zavik::Traceback tb = captureHere(1);
    ASSERT_GT(tb.frames(), 2u);
    EXPECT_EQ(tb.skip(), 1u);
    std::ostringstream out;
    out << tb;
    const std::string text = out.str();
    ASSERT_EQ(text.rfind("Traceback:\n", 0), 0u) << text;
    std::size_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    // One header line plus one line per frame past the skip.
    EXPECT_EQ(lines, 1 + tb.frames() - tb.skip());
    // Names are demangled where the binary exports them (the test binary does).
    EXPECT_NE(text.find("Traceback_PrintsFramesAfterSkip_Test::TestBody()"), std::string::npos)
        << text;

    // A skip larger than the stack is clamped to the frame count, and the output is then only the
    // other header.
    const zavik::Traceback all = captureHere(1000);
    EXPECT_EQ(all.skip(), all.frames());
    std::ostringstream none;
    none << all;
    EXPECT_EQ(none.str(), "Traceback addresses:\n");
}
