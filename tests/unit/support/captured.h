// Runs a piece of code in a forked child with standard output and standard error captured, so
// that tests can check code that writes to both streams or ends the process.
#ifndef MAILVANE_TESTS_UNIT_SUPPORT_CAPTURED_H
#define MAILVANE_TESTS_UNIT_SUPPORT_CAPTURED_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace mailvane_test {

struct Captured {
    int status = -1; // exit status of the child; 128 + signal when it was killed
    std::string out;
    std::string err;
};

inline std::string slurpFd(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

inline int tempFd() {
    char name[] = "/tmp/mailvane-captured-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(name);
    return fd;
}

// body's return value becomes the child's exit status (through exit(), so static destructors
// run as they do in the real program).
inline Captured runCaptured(const std::function<int()>& body) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const int outFd = tempFd();
    const int errFd = tempFd();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        std::exit(body());
    }
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
    }
    Captured c;
    c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    c.out = slurpFd(outFd);
    c.err = slurpFd(errFd);
    return c;
}

} // namespace mailvane_test

#endif
