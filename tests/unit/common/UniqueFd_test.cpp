// The descriptor owner: a descriptor is closed exactly once, by whoever owns it last, and one
// that was handed out is never closed here.
#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

using zavik::UniqueFd;

namespace {

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int openNull() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoes) {
    int number = -1;
    {
        const UniqueFd fd(openNull());
        ASSERT_TRUE(fd.valid());
        number = fd.get();
        EXPECT_TRUE(isOpen(number));
    }
    EXPECT_FALSE(isOpen(number));

    const UniqueFd none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
}

TEST(UniqueFd, OwnershipMovesAndTheOldDescriptorOfTheTargetIsClosed) {
    UniqueFd first(openNull());
    const int number = first.get();
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid()); // NOLINT(bugprone-use-after-move): the moved-from state matters
    EXPECT_EQ(second.get(), number);

    UniqueFd third(openNull());
    const int replaced = third.get();
    third = std::move(second);
    EXPECT_FALSE(isOpen(replaced)) << "the descriptor the target held is closed";
    EXPECT_EQ(third.get(), number);
    EXPECT_TRUE(isOpen(number));

    UniqueFd& self = third;
    third = std::move(self);
    EXPECT_EQ(third.get(), number) << "moving onto itself keeps the descriptor";
    EXPECT_TRUE(isOpen(number));
}

TEST(UniqueFd, ReleaseHandsOutAndCloseForgets) {
    UniqueFd fd(openNull());
    const int number = fd.release();
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(isOpen(number)) << "a released descriptor is the caller's";
    EXPECT_EQ(close(number), 0);

    UniqueFd closing(openNull());
    const int closed = closing.get();
    EXPECT_EQ(closing.close(), 0);
    EXPECT_FALSE(closing.valid());
    EXPECT_FALSE(isOpen(closed));
    EXPECT_EQ(closing.close(), 0) << "closing again does nothing";

    // A number that was never open is reported, and forgotten all the same.
    UniqueFd bogus(closed);
    errno = 0;
    EXPECT_EQ(bogus.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(bogus.valid());
}

} // namespace
