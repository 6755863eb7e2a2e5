// Validators of the custom option value types.
#include "mailvane/OptionTypes.h"

#include <arpa/inet.h>

#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include <limits>
#include <typeinfo>
#include <utility>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

// The common frame of every custom validator: one occurrence, one token, a conversion that
// throws invalid_option_value for a token outside the accepted set.
template <typename T, typename Convert>
void validateSingle(boost::any& value, const std::vector<std::string>& tokens, Convert convert) {
    po::validators::check_first_occurrence(value);
    const std::string& token = po::validators::get_single_string(tokens);
    value = boost::any(convert(token));
}

} // namespace

void validate(boost::any& value, const std::vector<std::string>& tokens, ShortnameFormat*, int) {
    validateSingle<ShortnameFormat>(value, tokens, [](const std::string& token) {
        ShortnameFormat f;
        if (token == "compound")
            f.shortnames = false;
        else if (token == "both")
            f.shortnames = true;
        else
            throw po::invalid_option_value(token);
        return f;
    });
}

void validate(boost::any& value, const std::vector<std::string>& tokens, IPv4Mask*, int) {
    validateSingle<IPv4Mask>(value, tokens, [](const std::string& token) {
        // The conversion to an unsigned type takes a minus sign and wraps the number around
        // ("-65504" would be 32), so a negative length is refused before it.
        if (!token.empty() && token[0] == '-')
            throw po::invalid_option_value(token);
        // Converted as unsigned int and narrowed by hand: the conversion to std::uint16_t
        // multiplies in int, which overflows on some long tokens. Beyond the narrow type a token
        // is not a number to it, as before.
        const auto number = boost::lexical_cast<unsigned int>(token);
        if (number > std::numeric_limits<std::uint16_t>::max())
            throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
        IPv4Mask m;
        m.prefix = static_cast<std::uint16_t>(number);
        if (m.prefix > 32)
            throw po::invalid_option_value(token);
        return m;
    });
}

void validate(boost::any& value, const std::vector<std::string>& tokens, IPv4Address*, int) {
    validateSingle<IPv4Address>(value, tokens, [](const std::string& token) {
        // inet_pton takes exactly the dotted quad: no shorter forms, no hexadecimal or octal
        // parts, nothing before or after.
        in_addr address{};
        if (token.find('\0') != std::string::npos ||
            ::inet_pton(AF_INET, token.c_str(), &address) != 1)
            throw po::invalid_option_value(token);
        return IPv4Address{token};
    });
}

void validate(boost::any& value, const std::vector<std::string>& tokens, SelectedMailComponents*,
              int) {
    using C = SelectedMailComponents;
    static const std::pair<const char*, std::uint32_t> names[] = {
        {"mta", C::mta},   {"smtp", C::smtp}, {"smtps", C::smtps}, {"submission", C::submission},
        {"pop3", C::pop3}, {"imap", C::imap}, {"pop3s", C::pop3s}, {"imaps", C::imaps},
        {"all", C::all},
    };
    // Repeated occurrences arrive with what the earlier ones gave.
    SelectedMailComponents components;
    if (!value.empty())
        components = boost::any_cast<SelectedMailComponents>(value);
    for (const std::string& token : tokens) {
        bool known = false;
        for (const auto& [name, bits] : names) {
            if (token == name) {
                components.bits |= bits;
                known = true;
            }
        }
        if (!known)
            throw po::invalid_option_value("unknown component " + token);
    }
    value = boost::any(components);
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
