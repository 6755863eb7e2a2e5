// Shared checks of the process tests: the descriptors this process holds and the children it
// has (zombies included) before and after a test, a watchdog that turns a deadlock into a loud
// failure, an interval timer that interrupts system calls, and temporary directories.
#ifndef MAILVANE_TESTS_UNIT_PROCESS_PROCESS_SUPPORT_H
#define MAILVANE_TESTS_UNIT_PROCESS_PROCESS_SUPPORT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mailvane_test {

// Descriptors open in this process, without the one used to list them.
inline std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        throw std::runtime_error("cannot list /proc/self/fd");
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            const int fd = std::atoi(entry->d_name);
            if (fd != own) {
                fds.insert(fd);
            }
        }
    }
    closedir(dir);
    return fds;
}

// Pids whose parent is this process, zombies included.
inline std::set<pid_t> childPids() {
    std::set<pid_t> children;
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid == self) {
            children.insert(static_cast<pid_t>(std::atoi(name.c_str())));
        }
    }
    return children;
}

// Aborts the test binary when the test has not finished in time: a deadlock fails loudly
// instead of hanging the suite.
class Watchdog {
public:
    explicit Watchdog(int seconds) {
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGABRT;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            throw std::runtime_error("timer_create failed");
        }
        itimerspec expiry{};
        expiry.it_value.tv_sec = seconds;
        timer_settime(timer_, 0, &expiry, nullptr);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { timer_delete(timer_); }

private:
    timer_t timer_{};
};

// Every test of a process unit ends with the descriptors and children it started with.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        fdsBefore_ = openDescriptors();
        childrenBefore_ = childPids();
    }
    void TearDown() override {
        EXPECT_EQ(openDescriptors(), fdsBefore_) << "descriptors leaked or closed";
        EXPECT_EQ(childPids(), childrenBefore_) << "children left behind (zombies included)";
    }

private:
    Watchdog watchdog_{60};
    std::set<int> fdsBefore_;
    std::set<pid_t> childrenBefore_;
};

// SIGALRM every millisecond through a handler installed without SA_RESTART, so that slow system
// calls of the code under test fail with EINTR again and again.
class Interrupter {
public:
    Interrupter() {
        hits() = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { ++hits(); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &old_);
        itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;
    ~Interrupter() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    static volatile sig_atomic_t& hits() {
        static volatile sig_atomic_t count = 0;
        return count;
    }

private:
    struct sigaction old_ {};
};

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/mailvane-process-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = name;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

    // Writes a file, executable when asked; the full path.
    std::string write(const std::string& name, const std::string& text,
                      bool executable = false) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << text;
        if (executable) {
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
        return file;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path_ + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

} // namespace mailvane_test

#endif
