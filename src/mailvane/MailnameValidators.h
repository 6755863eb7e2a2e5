// The validity check of mail names: a name is refused when it contains "..".
#ifndef MAILVANE_MAILVANE_MAILNAMEVALIDATORS_H
#define MAILVANE_MAILVANE_MAILNAMEVALIDATORS_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace mailname_validators {

enum validation_type {
    mailname = 0, // the local part of an address
};

// Returns for a valid name; throws std::invalid_argument whose what() is the name otherwise.
void mailValidateExc(const std::string& name, validation_type kind);

} // namespace mailname_validators
} // namespace postfix
} // namespace mail
} // namespace zavik

extern "C" {
// 1 when the name is valid for the kind, 0 when not (an unknown kind is logged and invalid).
int mail_validate(const char* name, int kind);
}

#endif
