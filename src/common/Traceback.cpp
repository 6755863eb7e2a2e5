// Call traces for fatal errors. Symbol strings are produced lazily and owned by the record;
// frame names are demangled where the symbol string carries a mangled name.
#include "common/Traceback.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <string>

namespace zavik {

// backtrace() records at most maxFrames (11) return addresses. A zero or negative result leaves
// count_ at 0. skip is then clamped to the frame count, so skip_ <= count_ always holds and the
// print loops stay in range. For example, skip 20 with 8 frames captured gives skip_ 8, and no
// frame lines are printed.
Traceback::Traceback(unsigned long skip) : skip_(skip), count_(0) {
    const int n = ::backtrace(addresses_, static_cast<int>(maxFrames));
    count_ = n > 0 ? static_cast<unsigned long>(n) : 0;
    if (skip_ > count_)
        skip_ = count_;
}

// symbols_ is not copied and stays null from its member initializer, so each record builds and
// frees its own symbol array on first print.
Traceback::Traceback(const Traceback& other) : skip_(other.skip_), count_(other.count_) {
    std::memcpy(addresses_, other.addresses_, sizeof addresses_);
}

Traceback& Traceback::operator=(const Traceback& other) {
    if (this != &other) {
        skip_ = other.skip_;
        count_ = other.count_;
        std::memcpy(addresses_, other.addresses_, sizeof addresses_);
        // The old strings belong to the old addresses, so they are freed and rebuilt on the next
        // print.
        std::free(symbols_);
        symbols_ = nullptr;
    }
    return *this;
}

Traceback::~Traceback() {
    std::free(symbols_);
}

namespace {

// "object(mangled+offset) [address]" with the mangled name replaced by its demangled form.
std::string demangleFrame(const char* symbol) {
    // "obj(_Z3foov+0x1a) [0x4005d6]" becomes "obj(foo()+0x1a) [0x4005d6]". A line without '(' or
    // '+' comes back as it is, and so does a name that __cxa_demangle rejects (status not 0).
    std::string line(symbol);
    const std::string::size_type open = line.find('(');
    if (open == std::string::npos)
        return line;
    const std::string::size_type plus = line.find('+', open + 1);
    if (plus == std::string::npos)
        return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) {
        std::free(demangled);
        return line;
    }
    std::string rebuilt = line.substr(0, open + 1) + demangled + line.substr(plus);
    std::free(demangled);
    return rebuilt;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const Traceback& tb) {
    // symbols_ is mutable, so a const record can fill it on first print. When backtrace_symbols
    // returns null, the raw addresses are printed instead, under their own header.
    if (tb.symbols_ == nullptr && tb.count_ > 0)
        tb.symbols_ = ::backtrace_symbols(tb.addresses_, static_cast<int>(tb.count_));
    if (tb.symbols_ != nullptr && tb.skip_ < tb.count_) {
        out << "Traceback:" << std::endl;
        for (unsigned long i = tb.skip_; i < tb.count_; ++i)
            out << '\t' << demangleFrame(tb.symbols_[i]) << std::endl;
        return out;
    }
    out << "Traceback addresses:" << std::endl;
    for (unsigned long i = tb.skip_; i < tb.count_; ++i)
        out << '\t' << tb.addresses_[i] << std::endl;
    return out;
}

} // namespace zavik
