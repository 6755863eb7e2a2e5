// The diagnostics stream. Every character written to zavik::uerr reaches standard error at once;
// the text is collected and repeated on standard output at every flush (std::endl) and at exit,
// so that each of the two streams carries the complete diagnostics.
#ifndef MAILVANE_COMMON_UTILITYERRORSTREAM_H
#define MAILVANE_COMMON_UTILITYERRORSTREAM_H

#include <ostream>
#include <streambuf>
#include <string>

namespace zavik {

class UtilityErrorStreamBuf : public std::streambuf {
public:
    UtilityErrorStreamBuf() = default;
    ~UtilityErrorStreamBuf() override;
    UtilityErrorStreamBuf(const UtilityErrorStreamBuf&) = delete;
    UtilityErrorStreamBuf& operator=(const UtilityErrorStreamBuf&) = delete;

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    void flushToStdout();
    std::string accumulated_;
};

class UtilityErrorStream : public std::ostream {
public:
    UtilityErrorStream();
    ~UtilityErrorStream() override;

private:
    UtilityErrorStreamBuf buf_;
};

extern UtilityErrorStream uerr;

// Whether diagnostics (uerr and the message log) are repeated on standard output; on unless a
// program whose standard output is a report of its own (mailvane-doctor) turns it off.
void repeatDiagnosticsOnStdout(bool on) noexcept;
bool diagnosticsRepeatedOnStdout() noexcept;

} // namespace zavik

#endif
