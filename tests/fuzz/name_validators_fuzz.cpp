// libFuzzer target for the checks of names and option values that come from outside: the mail
// model's name rules (requireModelName, requireLocalPart, foldName), the mail-name validator
// (mail_validate, mailValidateExc) and the option value types (--account-format, --netmask,
// --ip-address, --mail-component). The input is the value. For any input:
//   - a model name is accepted exactly when a plain reading of the rules accepts it: 1 to 255
//     bytes of strict UTF-8, no control byte, blank, "/" or "..", not "." and no leading "#"; a
//     local part also has no "@"; an accepted name is one path component;
//   - folding changes nothing but ASCII capitals, is idempotent, and a name is accepted exactly
//     when its folded form is;
//   - the mail-name validator refuses exactly the names that hold "..", whatever bytes they
//     hold (the C form sees the name up to its first NUL byte);
//   - an option value is accepted exactly when it is in its set ("compound" or "both"; a prefix
//     length of decimal digits up to 32, which may follow a "+" but never a "-"; four decimal
//     numbers up to 255 without leading zeros, joined by dots; component names, one per line of the
//     input, each occurrence adding its bits to those before), and then stands for what it says.
// A violation aborts with the property that failed.
#include "mailvane/MailnameValidators.h"
#include "mailvane/OptionTypes.h"
#include "postfix/MailModelNames.h"
#include "postfix/PostfixError.h"

#include "common/path_component.h"

#include "fuzz_support.h"

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options/errors.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using mailvane_fuzz::require;
namespace mp = zavik::mail::postfix;
namespace mc = zavik::mail::postfix::mailvane_commands;

namespace {

// Strict UTF-8 the long way: decode each sequence and look at the code point.
bool isUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::uint32_t point = lead;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) {
                length = 2;
                point = lead & 0x1F;
            } else if ((lead & 0xF0) == 0xE0) {
                length = 3;
                point = lead & 0x0F;
            } else if ((lead & 0xF8) == 0xF0) {
                length = 4;
                point = lead & 0x07;
            } else {
                return false;
            }
            if (i + length > text.size()) {
                return false;
            }
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) {
                    return false;
                }
                point = point << 6 | (next & 0x3F);
            }
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

bool plainModelName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name[0] == '#' ||
        name.find("..") != std::string::npos || !isUtf8(name)) {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == ' ' || c == '/') {
            return false;
        }
    }
    return true;
}

bool accepts(void (*check)(const std::string&, const std::string&), const std::string& name) {
    try {
        check("mail name", name);
        return true;
    } catch (const mp::PostfixError&) {
        return false;
    }
}

// The value an option type makes of tokens, or nothing when it refuses them.
template <class T>
bool optionValue(const std::vector<std::string>& tokens, boost::any& value, T& out) {
    try {
        mc::validate(value, tokens, static_cast<T*>(nullptr), 0);
    } catch (const boost::program_options::error&) {
        return false;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
    out = boost::any_cast<T>(value);
    return true;
}

bool isDecimal(const std::string& text, std::size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

bool plainDottedQuad(const std::string& text) {
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == '.') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() != 4) {
        return false;
    }
    for (const std::string& part : parts) {
        if (!isDecimal(part, 3) || std::stoi(part) > 255 || (part.size() > 1 && part[0] == '0')) {
            return false;
        }
    }
    return true;
}

void checkModelNames(const std::string& name) {
    const bool model = accepts(mp::requireModelName, name);
    const bool local = accepts(mp::requireLocalPart, name);
    require(model == plainModelName(name), "a model name is accepted as the plain rules say");
    require(local == (model && name.find('@') == std::string::npos),
            "a local part is a model name without \"@\"");
    require(!model || zavik::isPathComponent(name), "an accepted name is one path component");

    const std::string folded = mp::foldName(name);
    require(folded.size() == name.size(), "folding keeps the length");
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        require(folded[i] == (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c),
                "folding changes ASCII capitals only");
    }
    require(mp::foldName(folded) == folded, "folding is idempotent");
    require(accepts(mp::requireModelName, folded) == model &&
                accepts(mp::requireLocalPart, folded) == local,
            "a name is accepted exactly when its folded form is");
}

void checkMailnameValidator(const std::string& name) {
    namespace mv = mp::mailname_validators;
    const std::string cForm = name.substr(0, name.find('\0'));
    require(mail_validate(name.c_str(), mv::mailname) == (cForm.find("..") == std::string::npos),
            "mail_validate refuses the C string that holds \"..\"");
    bool valid = true;
    try {
        mv::mailValidateExc(name, mv::mailname);
    } catch (const std::invalid_argument& e) {
        valid = false;
        require(e.what() == cForm, "the refusal names the name");
    }
    require(valid == (name.find("..") == std::string::npos),
            "mailValidateExc refuses exactly the names that hold \"..\"");
}

void checkOptionTypes(const std::string& token) {
    const std::vector<std::string> tokens{token};
    {
        boost::any value;
        mc::ShortnameFormat format;
        const bool ok = optionValue(tokens, value, format);
        require(ok == (token == "compound" || token == "both") &&
                    (!ok || format.shortnames == (token == "both")),
                "--account-format takes compound or both");
    }
    {
        boost::any value;
        mc::IPv4Mask mask;
        const bool ok = optionValue(tokens, value, mask);
        // A "+" before the digits is taken, as the conversion takes it.
        const std::string unsignedPart = token.substr(token.rfind('+', 0) == 0 ? 1 : 0);
        const std::size_t significant = unsignedPart.find_first_not_of('0');
        const std::string digits =
            significant == std::string::npos ? std::string("0") : unsignedPart.substr(significant);
        const bool plain = isDecimal(unsignedPart, unsignedPart.size()) && digits.size() <= 2 &&
                           std::stoi(digits) <= 32;
        require(ok == plain && (!ok || mask.prefix == std::stoi(digits)),
                "--netmask takes a prefix length of decimal digits up to 32");
    }
    {
        boost::any value;
        mc::IPv4Address address;
        const bool ok = optionValue(tokens, value, address);
        require(ok == plainDottedQuad(token) && (!ok || address.text == token),
                "--ip-address takes a dotted quad");
    }
    {
        static const std::map<std::string, std::uint32_t> bits = {
            {"mta", 0x1},   {"smtp", 0x2},   {"smtps", 0x4},  {"submission", 0x8}, {"pop3", 0x10},
            {"imap", 0x20}, {"pop3s", 0x40}, {"imaps", 0x80}, {"all", 0xffff}};
        const std::vector<std::string> names = mailvane_fuzz::linesOf(token);
        boost::any value;
        std::uint32_t expected = 0;
        bool known = true;
        // Each line is one occurrence of the option; a refused one ends the parse.
        for (const std::string& name : names) {
            mc::SelectedMailComponents components;
            const bool ok = optionValue(std::vector<std::string>{name}, value, components);
            const auto found = bits.find(name);
            known = found != bits.end();
            require(ok == known, "--mail-component takes the component names");
            if (!ok) {
                break;
            }
            expected |= found->second;
            require(components.bits == expected, "each --mail-component adds its bits");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkModelNames(input);
    checkMailnameValidator(input);
    checkOptionTypes(input);
    return 0;
}
