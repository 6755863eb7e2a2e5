// Thrown for operations that the mail server in use does not offer.
#ifndef MAILVANE_COMMON_NOTSUPPORTEDERROR_H
#define MAILVANE_COMMON_NOTSUPPORTEDERROR_H

#include <stdexcept>
#include <string>

namespace zavik {

class NotSupportedError : public std::runtime_error {
public:
    explicit NotSupportedError(const std::string& message);
    ~NotSupportedError() override;
};

} // namespace zavik

#endif
