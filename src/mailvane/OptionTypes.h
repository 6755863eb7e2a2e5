// Option value types with their own validation: each accepts one token, may be given once,
// and rejects a token outside its accepted set as an invalid option value.
#ifndef MAILVANE_MAILVANE_OPTIONTYPES_H
#define MAILVANE_MAILVANE_OPTIONTYPES_H

#include <boost/any.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

// --account-format: "compound" (short names off) or "both" (short names on).
struct ShortnameFormat {
    bool shortnames = false;
};

// --netmask: a prefix length from 0 to 32.
struct IPv4Mask {
    std::uint16_t prefix = 0;
};

void validate(boost::any& value, const std::vector<std::string>& tokens, ShortnameFormat*, int);
// A token that is not a number throws boost::bad_lexical_cast, which is not an option error.
void validate(boost::any& value, const std::vector<std::string>& tokens, IPv4Mask*, int);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
