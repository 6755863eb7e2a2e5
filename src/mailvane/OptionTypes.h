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

// --ip-address of the whitelist commands: an IPv4 address in dotted-quad form only (four
// decimal numbers up to 255), so that nothing else can reach the mynetworks list.
struct IPv4Address {
    std::string text;
};

// --mail-component: the mail services a service command acts on. The option may be repeated;
// every occurrence adds its bits. A name outside the set is an invalid option value ("unknown
// component " and the name).
struct SelectedMailComponents {
    enum MailComponents : std::uint32_t {
        mta = 0x1,        // the Postfix mail system
        smtp = 0x2,       // the master.cf entry "smtp" inet
        smtps = 0x4,      // the master.cf entry "smtps" inet
        submission = 0x8, // the master.cf entry "submission" inet
        pop3 = 0x10,      // Courier
        imap = 0x20,      // Courier
        pop3s = 0x40,     // Courier
        imaps = 0x80,     // Courier
        courier = 0xf0,   // every Courier component
        all = 0xffff,
    };
    std::uint32_t bits = 0;
};

void validate(boost::any& value, const std::vector<std::string>& tokens, ShortnameFormat*, int);
// A token that is not a number throws boost::bad_lexical_cast, which is not an option error.
void validate(boost::any& value, const std::vector<std::string>& tokens, IPv4Mask*, int);
void validate(boost::any& value, const std::vector<std::string>& tokens, IPv4Address*, int);
void validate(boost::any& value, const std::vector<std::string>& tokens, SelectedMailComponents*,
              int);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
