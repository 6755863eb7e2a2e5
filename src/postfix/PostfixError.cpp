/*
 * Defines the Postfix error hierarchy's constructors and destructors; each hands the caller's
 * message unchanged to std::runtime_error.
 */
#include "postfix/PostfixError.h"

namespace zavik {
namespace mail {
namespace postfix {

PostfixError::PostfixError(const std::string& message) : std::runtime_error(message) {}
PostfixError::~PostfixError() = default;

PostfixDatabaseError::PostfixDatabaseError(const std::string& message) : PostfixError(message) {}
PostfixDatabaseError::~PostfixDatabaseError() = default;

PostfixConfigurationError::PostfixConfigurationError(const std::string& message)
    : PostfixError(message) {}
PostfixConfigurationError::~PostfixConfigurationError() = default;

} // namespace postfix
} // namespace mail
} // namespace zavik
