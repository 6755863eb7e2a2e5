// Errors of the Postfix back-end: PostfixDatabaseError for lookup-table failures,
// PostfixConfigurationError for main.cf and master.cf failures. The thrower supplies the
// complete message, usually with the tool's own diagnostics.
#ifndef MAILVANE_POSTFIX_POSTFIXERROR_H
#define MAILVANE_POSTFIX_POSTFIXERROR_H

#include <stdexcept>
#include <string>

namespace zavik {
namespace mail {
namespace postfix {

class PostfixError : public std::runtime_error {
public:
    explicit PostfixError(const std::string& message);
    ~PostfixError() override;
};

class PostfixDatabaseError : public PostfixError {
public:
    explicit PostfixDatabaseError(const std::string& message);
    ~PostfixDatabaseError() override;
};

class PostfixConfigurationError : public PostfixError {
public:
    explicit PostfixConfigurationError(const std::string& message);
    ~PostfixConfigurationError() override;
};

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
