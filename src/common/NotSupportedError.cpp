/*
 * Defines NotSupportedError's constructor, which passes the message to std::runtime_error, and its
 * destructor.
 */
#include "common/NotSupportedError.h"

namespace zavik {

NotSupportedError::NotSupportedError(const std::string& message) : std::runtime_error(message) {}
NotSupportedError::~NotSupportedError() = default;

} // namespace zavik
