// Message functions of the plain-function library. A message is written whole to standard
// error and then to standard output; a non-zero status ends the process through exit(), so
// static destructors (and the final flush of the diagnostics stream) still run.
#include "common/liblog.h"

#include "common/UtilityErrorStream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t initialMessageSize = 4096;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeDeleter>;

void writeLine(std::FILE* stream, const char* text) {
    // A diagnostic that cannot be written has nowhere else to go.
    (void)std::fputs(text, stream);
    const std::size_t len = std::strlen(text);
    if (len == 0 || text[len - 1] != '\n')
        (void)std::fputc('\n', stream);
    (void)std::fflush(stream);
}

} // namespace

extern "C" {

int ex_messlog(const char* text, int status, int /*flags*/) {
    writeLine(stderr, text);
    if (zavik::diagnosticsRepeatedOnStdout())
        writeLine(stdout, text);
    if (status != 0)
        std::exit(status);
    return 0;
}

int vmesslog2(int status, int flags, const char* format, va_list args) {
    const int savedErrno = errno;
    CBuffer buf(static_cast<char*>(std::malloc(initialMessageSize)));
    if (!buf)
        return ex_messlog("Can't allocate memory for error message", status, flags);

    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(buf.get(), initialMessageSize, format, copy);
    va_end(copy);
    std::size_t length = needed > 0 ? static_cast<std::size_t>(needed) : 0;
    if (length >= initialMessageSize) {
        if (char* bigger = static_cast<char*>(std::realloc(buf.get(), length + 1))) {
            (void)buf.release(); // realloc has moved or kept it; bigger owns it now
            buf.reset(bigger);
            (void)std::vsnprintf(buf.get(), length + 1, format, args);
        } else {
            length = initialMessageSize - 1; // keep the truncated text
        }
    }

    errno = savedErrno;
    if (savedErrno != 0) {
        const char* errText = std::strerror(savedErrno);
        const int suffix = std::snprintf(nullptr, 0, "\nSystem error %d: %s", savedErrno, errText);
        const std::size_t total = length + static_cast<std::size_t>(suffix) + 1;
        if (char* bigger = static_cast<char*>(std::realloc(buf.get(), total))) {
            (void)buf.release(); // realloc has moved or kept it; bigger owns it now
            buf.reset(bigger);
            (void)std::snprintf(buf.get() + length, total - length, "\nSystem error %d: %s",
                                savedErrno, errText);
        }
    }
    return ex_messlog(buf.get(), status, flags);
}

int messlog2(int status, int flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = vmesslog2(status, flags, format, args);
    va_end(args);
    return rc;
}

char* asprintf_safe(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* out = nullptr;
    const int rc = vasprintf(&out, format, args);
    va_end(args);
    if (rc < 0) {
        messlog2(1, 1, "Cannot allocate memory: %s", std::strerror(errno));
        return nullptr; // not reached: messlog2 with status 1 exits
    }
    return out;
}
}
