// Benchmark driver for mailbox sizes: one get_mbox_size per run, as the mailbox-size command
// makes it, with the size printed in decimal.
//
//   mbox_size_driver [--repeat N] MAILNAME DOMAIN [in-blocks]
//
// With --repeat the call is made N times in this process and the mean time of one call goes to
// standard error as "per_call_us X", which leaves out the cost of starting the process.
#include "mail/mailbox_size.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    long repeat = 0;
    if (argc > 2 && std::strcmp(argv[1], "--repeat") == 0) {
        repeat = std::strtol(argv[2], nullptr, 10);
        argc -= 2;
        argv += 2;
    }
    if ((argc != 3 && !(argc == 4 && std::strcmp(argv[3], "in-blocks") == 0)) || repeat < 0) {
        (void)std::fprintf(stderr,
                           "usage: mbox_size_driver [--repeat N] MAILNAME DOMAIN [in-blocks]\n");
        return 2;
    }
    const int inBlocks = argc == 4 ? 1 : 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i < repeat; ++i)
        (void)get_mbox_size(argv[1], argv[2], inBlocks);
    const long long size = get_mbox_size(argv[1], argv[2], inBlocks);
    if (repeat > 0) {
        const std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - start;
        (void)std::fprintf(stderr, "per_call_us %.1f\n",
                           spent.count() / static_cast<double>(repeat));
    }
    (void)std::printf("%lld\n", size);
    return size < 0 ? 1 : 0;
}
