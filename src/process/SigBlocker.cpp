// Scoped signal blocking; see SigBlocker.h.
#include "process/SigBlocker.h"

#include "common/ExSystemError.h"

#include <cerrno>

namespace zavik {

SigBlocker::SigBlocker() noexcept {
    sigemptyset(&saved_);
}

SigBlocker::~SigBlocker() {
    try {
        restore();
    } catch (...) {
        // Nothing sensible is left to do with a mask that cannot be set.
    }
}

void SigBlocker::block(int signal) {
    sigset_t current;
    if (sigprocmask(SIG_BLOCK, nullptr, &current) < 0) {
        zavik::throwSystemError("get sigprocmask", errno);
    }
    sigset_t wanted = current;
    if (sigaddset(&wanted, signal) < 0) {
        zavik::throwSystemError("sigaddset", errno);
    }
    if (sigprocmask(SIG_SETMASK, &wanted, nullptr) < 0) {
        zavik::throwSystemError("set sigprocmask", errno);
    }
    if (!blocked_) {
        saved_ = current;
        blocked_ = true;
    }
}

void SigBlocker::restore() {
    if (!blocked_) {
        return;
    }
    blocked_ = false;
    if (sigprocmask(SIG_SETMASK, &saved_, nullptr) < 0) {
        zavik::throwSystemError("restore sigprocmask", errno);
    }
}

} // namespace zavik
