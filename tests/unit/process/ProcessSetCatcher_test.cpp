// The SIGCHLD catcher on its own, the signal blocker and the descriptor slot: what the pipeline
// runner relies on from them.
#include "process/ProcessSetCatcher.h"

#include "common/ExSystemError.h"
#include "process/FdOwner.h"
#include "process/ProcessLaunch.h"
#include "process/SigBlocker.h"
#include "process_support.h"
#include "support/captured.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

using mailvane_test::ProcessTest;
using mailvane_test::runCaptured;
using zavik::process::ProcessSetCatcher;

namespace {

// The handler does nothing. Its address only identifies the previous action when the test checks
// it was restored.
void recordingHandler(int) {}

bool sigchldBlocked() {
    sigset_t mask;
    // SIG_BLOCK with a null set reads the current mask without changing it.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGCHLD) == 1;
}

} // namespace

class CatcherTest : public ProcessTest {};

TEST_F(CatcherTest, ReapsARegisteredChildAndWakesTheReader) {
    struct sigaction previous {};
    previous.sa_handler = recordingHandler;
    sigemptyset(&previous.sa_mask);
    struct sigaction saved {};
    sigaction(SIGCHLD, &previous, &saved);
    {
        ProcessSetCatcher catcher;
        zavik::SigBlocker blocker;
        // SIGCHLD is blocked across the launch and add(). This way a child that ends early cannot
        // be handled before its pid is registered.
        blocker.block(SIGCHLD);
        catcher.install();
        const char* argv[] = {"/bin/sh", "-c", "exit 6", nullptr};
        zavik::process::ProcessLaunch launch(argv, argv[0], nullptr, nullptr, false, false, false,
                                             {}, -2, -2, -2);
        launch.waitExec();
        catcher.add(launch.pid());
        // The status is read while SIGCHLD is still blocked, so the child cannot yet be recorded
        // as finished.
        EXPECT_EQ(catcher.status(launch.pid()).finished, 0);
        blocker.restore();

        pollfd wake{catcher.controlFd(), POLLIN, 0};
        int ready;
        do {
            ready = poll(&wake, 1, 10000); // SIGCHLD itself may interrupt the wait
        } while (ready < 0 && errno == EINTR);
        EXPECT_EQ(ready, 1) << "no wake-up after the child ended";
        // The first clear consumes at least one wake-up, and a second clear finds none left.
        EXPECT_GE(catcher.clear_control(), 1);
        EXPECT_EQ(catcher.clear_control(), 0);
        const zavik::process::ProcessStatus known = catcher.status(launch.pid());
        EXPECT_EQ(known.finished, 1);
        EXPECT_TRUE(WIFEXITED(known.status) && WEXITSTATUS(known.status) == 6);
        EXPECT_EQ(catcher.finishedCount(), 1u);
        // A pid that was never added is refused with out_of_range rather than given a default
        // status.
        EXPECT_THROW(catcher.status(launch.pid() + 100000), std::out_of_range);
        // remove(false) succeeds here because the only registered child has finished.
        catcher.remove(false);
        EXPECT_FALSE(catcher.installed());
    }
    struct sigaction now {};
    sigaction(SIGCHLD, &saved, &now);
    EXPECT_EQ(now.sa_handler, recordingHandler) << "the previous action was not restored";
}

TEST_F(CatcherTest, OneInstallationAtATimeAndNoSilentRemovalOfRunningChildren) {
    ProcessSetCatcher first;
    // Installing a second time is refused both for the same catcher and for a different one while
    // `first` holds the slot.
    first.install();
    ProcessSetCatcher second;
    for (ProcessSetCatcher* catcher : {&first, &second}) {
        try {
            catcher->install();
            ADD_FAILURE() << "installed twice";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "ProcessSetCatcher instance has been installed already");
        }
    }
    first.add(999999); // never finishes
    try {
        // With a registered child that has not finished, remove(false) refuses. remove(true) is
        // needed to force it.
        first.remove(false);
        ADD_FAILURE() << "removed with a running child";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "there're some child processes still running");
    }
    EXPECT_TRUE(first.installed());
    // The refused removal leaves the catcher installed and SIGCHLD unblocked.
    EXPECT_FALSE(sigchldBlocked());
    first.remove(true);
    second.install(); // the slot is free again
}

// A catcher destroyed while it still knows a running child must not stay reachable from the
// signal handler: the next SIGCHLD would find a destroyed object.
TEST_F(CatcherTest, DestructionAlwaysUninstalls) {
    auto c = runCaptured([] {
        struct sigaction before {};
        sigaction(SIGCHLD, nullptr, &before);
        {
            ProcessSetCatcher catcher;
            catcher.install();
            // The catcher goes out of scope while it still lists an unfinished pid.
            catcher.add(999999);
        }
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        if (now.sa_handler != before.sa_handler) {
            return 1;
        }
        // The forked child's end raises SIGCHLD, which would reach the destroyed catcher if its
        // handler were still installed.
        if (fork() == 0) {
            _exit(0);
        }
        int status = 0;
        wait(&status);
        ProcessSetCatcher next;
        next.install(); // refused if the old one were still registered
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
}

TEST(SigBlocker, RestoresTheMaskSavedAtTheFirstBlock) {
    sigset_t before;
    sigprocmask(SIG_BLOCK, nullptr, &before);
    // The test relies on SIGUSR1 being unblocked at the start, so it can tell a restored mask from
    // one left blocked.
    ASSERT_EQ(sigismember(&before, SIGUSR1), 0);
    {
        zavik::SigBlocker blocker;
        blocker.block(SIGUSR1);
        blocker.block(SIGUSR2);
        sigset_t during;
        sigprocmask(SIG_BLOCK, nullptr, &during);
        EXPECT_EQ(sigismember(&during, SIGUSR1), 1);
        EXPECT_EQ(sigismember(&during, SIGUSR2), 1);
        // savedMask() holds the mask from before the first block, so SIGUSR1 is not in it even
        // after two blocks.
        EXPECT_EQ(sigismember(&blocker.savedMask(), SIGUSR1), 0);
    }
    sigset_t after;
    sigprocmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 0);
    // Leaving the scope restores that first mask, unblocking both signals.
    EXPECT_EQ(sigismember(&after, SIGUSR2), 0);
}

TEST(FdOwner, ClosesWhatItOwnsOnly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        zavik::FdOwner owned(fds[0]);
        zavik::FdOwner lent = zavik::FdOwner::borrowed(fds[1]);
        EXPECT_EQ(lent.get(), fds[1]);
        // A borrowed descriptor reports -1 from owned() but still gives its number through get().
        EXPECT_EQ(lent.owned(), -1);
        zavik::FdOwner moved(std::move(owned));
        // Moving hands ownership over and leaves the source invalid.
        EXPECT_FALSE(owned.valid());
        moved.close();
        EXPECT_EQ(moved.get(), -1);
        // F_GETFD failing shows that close() really closed the owned descriptor.
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
        lent.close();
    }
    // Closing a borrowed owner drops only the reference; the descriptor itself stays open.
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "a lent descriptor was closed";
    close(fds[1]);

    // Closing a number that is already closed throws a SystemError carrying EBADF and the message
    // "close: " followed by the EBADF text.
    zavik::FdOwner stale(fds[1]); // already closed above
    try {
        stale.close();
        ADD_FAILURE() << "no exception";
    } catch (const zavik::SystemError& e) {
        EXPECT_EQ(e.error(), EBADF);
        EXPECT_EQ(std::string(e.what()), std::string("close: ") + std::strerror(EBADF));
    }
}

TEST(FdOwner, ChildClosesAllButTheKeptDescriptor) {
    auto c = runCaptured([] {
        const int keep = dup(2);
        const int other = dup(2);
        // Duplicating to 200 or above gives a descriptor well past the low numbers, so the closing
        // must reach high descriptors too.
        const int high = fcntl(2, F_DUPFD, 200);
        // Every descriptor from 3 upward is closed except `keep`. Descriptor 2 is below the start
        // and must survive.
        zavik::closeDescriptorsFrom(3, keep);
        const bool kept = fcntl(keep, F_GETFD) != -1;
        const bool closed = fcntl(other, F_GETFD) == -1 && fcntl(high, F_GETFD) == -1;
        return kept && closed && fcntl(2, F_GETFD) != -1 ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
}
