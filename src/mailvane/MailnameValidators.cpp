// Mail-name validation. Only ".." is refused here: the rest of a mail name is checked where it
// becomes a path component or a table key.
#include "mailvane/MailnameValidators.h"

#include "common/product_log.h"

#include <cstring>
#include <stdexcept>

extern "C" int mail_validate(const char* name, int kind) {
    if (kind != zavik::mail::postfix::mailname_validators::mailname) {
        zavik_log(ZAVIK_LOG_INFO, "unknown validation_type: %d", kind);
        return 0;
    }
    return std::strstr(name, "..") == nullptr ? 1 : 0;
}

namespace zavik {
namespace mail {
namespace postfix {
namespace mailname_validators {

void mailValidateExc(const std::string& name, validation_type kind) {
    // The C form ends at a NUL byte, the name does not: ".." after one counts as well.
    if (mail_validate(name.c_str(), kind) == 0 || name.find("..") != std::string::npos)
        throw std::invalid_argument(name);
}

} // namespace mailname_validators
} // namespace postfix
} // namespace mail
} // namespace zavik
