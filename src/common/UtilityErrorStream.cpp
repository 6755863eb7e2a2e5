// The diagnostics stream: unbuffered towards standard error, line-collected towards standard
// output. It has no put area, so every character passes through overflow().
#include "common/UtilityErrorStream.h"

#include <iostream>

namespace zavik {

UtilityErrorStreamBuf::~UtilityErrorStreamBuf() {
    flushToStdout();
}

UtilityErrorStreamBuf::int_type UtilityErrorStreamBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return c;
    const char ch = traits_type::to_char_type(c);
    std::cerr.put(ch);
    accumulated_.push_back(ch);
    return c;
}

int UtilityErrorStreamBuf::sync() {
    flushToStdout();
    return 0;
}

namespace {
bool repeatOnStdout = true;
} // namespace

void repeatDiagnosticsOnStdout(bool on) noexcept {
    repeatOnStdout = on;
}

bool diagnosticsRepeatedOnStdout() noexcept {
    return repeatOnStdout;
}

void UtilityErrorStreamBuf::flushToStdout() {
    std::cerr.flush();
    if (repeatOnStdout) {
        std::cout << accumulated_;
        std::cout.flush();
    }
    accumulated_.clear();
}

UtilityErrorStream::UtilityErrorStream() : std::ostream(nullptr) {
    rdbuf(&buf_);
}

UtilityErrorStream::~UtilityErrorStream() {
    rdbuf(nullptr);
}

UtilityErrorStream uerr;

} // namespace zavik
