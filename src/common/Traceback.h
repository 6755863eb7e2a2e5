// A call-trace record captured at construction. An exception class may mix it in; the
// top-level handler then prints the trace after the "Fatal error" line.
#ifndef MAILVANE_COMMON_TRACEBACK_H
#define MAILVANE_COMMON_TRACEBACK_H

#include <ostream>

namespace zavik {

class Traceback {
public:
    static constexpr unsigned long maxFrames = 11;

    explicit Traceback(unsigned long skip = 0);
    Traceback(const Traceback& other);
    Traceback& operator=(const Traceback& other);
    virtual ~Traceback();

    unsigned long skip() const { return skip_; }
    unsigned long frames() const { return count_; }

    friend std::ostream& operator<<(std::ostream& out, const Traceback& tb);

private:
    unsigned long skip_;
    unsigned long count_;
    void* addresses_[maxFrames];
    mutable char** symbols_ = nullptr; // from backtrace_symbols(), made on first print
};

std::ostream& operator<<(std::ostream& out, const Traceback& tb);

} // namespace zavik

#endif
