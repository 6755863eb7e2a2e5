// System-error exceptions. what() never throws: if the full text cannot be built it falls
// back to the bare message.
#include "common/ExSystemError.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace zavik {

SystemError::SystemError(const std::string& message, int err)
    : std::runtime_error(message), err_(err) {}

SystemError::~SystemError() = default;

const char* SystemError::what() const noexcept {
    if (!full_.empty())
        return full_.c_str();
    try {
        std::string text = std::runtime_error::what();
        // No error number: the message says all there is ("Success" would say the opposite).
        if (err_ != 0) {
            if (!text.empty())
                text += ": ";
            text += std::strerror(err_);
        }
        full_ = std::move(text);
        return full_.c_str();
    } catch (const std::bad_alloc&) {
        return std::runtime_error::what();
    }
}

template class ExSystemError<1>;
template class ExSystemError<2>;
template class ExSystemError<4>;
template class ExSystemError<10>;
template class ExSystemError<11>;

void throwSystemError(const std::string& message, int err) {
    switch (err) {
    case EPERM:
        throw ExSystemError<EPERM>(message);
    case ENOENT:
        throw ExSystemError<ENOENT>(message);
    case EINTR:
        throw ExSystemError<EINTR>(message);
    case EAGAIN:
        throw ExSystemError<EAGAIN>(message);
    case ECHILD:
        throw ExSystemError<ECHILD>(message);
    default:
        throw SystemError(message, err != 0 ? err : errno);
    }
}

} // namespace zavik
