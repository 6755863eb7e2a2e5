// Benchmark driver: runs "/bin/cat FILE" through a Pipe and either captures its output in a
// string ("capture") or lets the pipe discard it ("discard"). Exits 1 when the captured size
// differs from the file's, so a timing of a broken run cannot pass unnoticed.
#include "process/ProcessPipe.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 ||
        (std::strcmp(argv[1], "capture") != 0 && std::strcmp(argv[1], "discard") != 0)) {
        (void)std::fprintf(stderr, "usage: %s capture|discard FILE\n", argv[0]);
        return 2;
    }
    const bool capture = std::strcmp(argv[1], "capture") == 0;
    struct stat st {};
    if (stat(argv[2], &st) != 0) {
        std::perror(argv[2]);
        return 2;
    }
    try {
        std::string out;
        zavik::process::Pipe pipe(
            zavik::process::Parameters<zavik::process::PipeProcessFlags>("/bin/cat", argv[2]));
        pipe.stdoutCode = zavik::process::fdPipe;
        if (capture) {
            pipe.stdoutReceiver = zavik::process::makeStringReceiver(out);
        }
        const int status = pipe.run();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            (void)std::fprintf(stderr, "cat failed\n");
            return 1;
        }
        if (capture && out.size() != static_cast<std::size_t>(st.st_size)) {
            (void)std::fprintf(stderr, "captured %zu of %lld bytes\n", out.size(),
                               static_cast<long long>(st.st_size));
            return 1;
        }
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
