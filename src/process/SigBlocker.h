// Blocks signals for the lifetime of a scope. The mask in force before the first block() is
// saved and put back at destruction (or by restore()), however many signals were added.
// Failures throw zavik::SystemError naming the step; destruction swallows them.
#ifndef MAILVANE_PROCESS_SIGBLOCKER_H
#define MAILVANE_PROCESS_SIGBLOCKER_H

#include <csignal>

namespace zavik {

class SigBlocker {
public:
    SigBlocker() noexcept;
    SigBlocker(const SigBlocker&) = delete;
    SigBlocker& operator=(const SigBlocker&) = delete;
    ~SigBlocker();

    void block(int signal);
    // Puts the saved mask back now ("restore sigprocmask" on failure); later calls do nothing.
    void restore();

    bool blocked() const noexcept { return blocked_; }
    // The mask before the first block(); meaningful only while blocked().
    const sigset_t& savedMask() const noexcept { return saved_; }

private:
    sigset_t saved_;
    bool blocked_ = false;
};

} // namespace zavik

#endif
