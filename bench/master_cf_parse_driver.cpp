// Benchmark driver for reading master.cf: ModuleManager::loadMasterCf on FILE, as a module
// command reads master.cf, REPEAT times (default 1). Prints, one "name value" per line:
//   entries         the entries read
//   file_bytes      the size of the file
//   per_parse_us    the mean time of one read (mapping, parse, content), in microseconds
//   heap_kept       heap bytes the content holds after the read
//   heap_transient  heap bytes in use at the peak of the read beyond what the content keeps:
//                   what the reading itself needs (a copy of the file would show here)
// Heap bytes are counted by this program's own operator new and delete (usable sizes).
//
//   master_cf_parse_driver FILE [REPEAT]
#include "postfix/ModuleManager.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

namespace {

std::size_t heapInUse = 0;
std::size_t heapPeak = 0;

} // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    heapInUse += malloc_usable_size(block);
    heapPeak = std::max(heapPeak, heapInUse);
    return block;
}

void operator delete(void* block) noexcept {
    if (block != nullptr) {
        heapInUse -= malloc_usable_size(block);
        std::free(block);
    }
}

void operator delete(void* block, std::size_t /*size*/) noexcept {
    operator delete(block);
}

int main(int argc, char** argv) {
    const long repeat = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    if ((argc != 2 && argc != 3) || repeat < 1) {
        (void)std::fprintf(stderr, "usage: master_cf_parse_driver FILE [REPEAT]\n");
        return 2;
    }
    struct stat st {};
    if (stat(argv[1], &st) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    using zavik::mail::postfix::MasterCfContent;
    using zavik::mail::postfix::ModuleManager;
    try {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 1; i < repeat; ++i) {
            (void)ModuleManager::loadMasterCf(argv[1]);
        }
        const std::size_t before = heapInUse;
        heapPeak = heapInUse;
        const std::unique_ptr<MasterCfContent> content = ModuleManager::loadMasterCf(argv[1]);
        const std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - start;
        const std::size_t kept = heapInUse - before;
        (void)std::printf("entries %zu\nfile_bytes %lld\nper_parse_us %.1f\nheap_kept %zu\n"
                          "heap_transient %zu\n",
                          content->modules().size(), static_cast<long long>(st.st_size),
                          spent.count() / static_cast<double>(repeat), kept,
                          heapPeak - before - kept);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
