// System errors carried as exceptions. SystemError pairs a message with an errno value and
// shows "message: strerror(errno)", or only the message when the value is 0; ExSystemError<N> is a
// distinct type per errno value that callers catch selectively (EPERM, ENOENT, EINTR, ECHILD,
// EAGAIN).
#ifndef MAILVANE_COMMON_EXSYSTEMERROR_H
#define MAILVANE_COMMON_EXSYSTEMERROR_H

#include <stdexcept>
#include <string>

namespace zavik {

class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& message, int err);
    ~SystemError() override;
    const char* what() const noexcept override;
    int error() const noexcept { return err_; }

private:
    int err_;
    mutable std::string full_; // built on the first what()
};

template <int N> class ExSystemError : public SystemError {
public:
    explicit ExSystemError(const std::string& message) : SystemError(message, N) {}
    ~ExSystemError() override = default;
};

extern template class ExSystemError<1>;
extern template class ExSystemError<2>;
extern template class ExSystemError<4>;
extern template class ExSystemError<10>;
extern template class ExSystemError<11>;

// Throws ExSystemError<err> for err 1, 2, 4, 10 or 11; otherwise a plain SystemError carrying
// err, or the current errno when err is 0. Only the argument selects the type.
[[noreturn]] void throwSystemError(const std::string& message, int err);

} // namespace zavik

#endif
