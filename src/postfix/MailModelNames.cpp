// The name rules of the mail model: the path component rule shared with the storage units, the
// ".." rule of mail names (applied to domains too, where it can only be a fault), the key rules
// of the table store, and what no name may hold at all.
#include "postfix/MailModelNames.h"

#include "common/path_component.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/PostfixError.h"
#include "postfix/TableNames.h"

#include <algorithm>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

[[noreturn]] void refuse(const std::string& what, const std::string& value, const char* fault) {
    throw PostfixDatabaseError("Invalid " + what + " '" + escapedControls(value) + "': " + fault);
}

} // namespace

std::string foldName(std::string value) {
    for (char& c : value) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return value;
}

void requireModelName(const std::string& what, const std::string& value) {
    const std::string fault = checkPathComponent(what, value);
    if (!fault.empty()) {
        throw PostfixDatabaseError(fault);
    }
    if (std::any_of(value.begin(), value.end(), isControl)) {
        refuse(what, value, "a name cannot contain control characters");
    }
    if (value.size() > maxModelNameLength) {
        throw PostfixDatabaseError("Invalid " + what + " of " + std::to_string(value.size()) +
                                   " bytes: a name cannot be longer than " +
                                   std::to_string(maxModelNameLength) + " bytes");
    }
    // The name alone is checked as the key it becomes part of.
    DatabaseHelper::checkKey(tables::virtualAliases, value);
    if (value.find("..") != std::string::npos) {
        refuse(what, value, "a name cannot contain \"..\"");
    }
}

void requireLocalPart(const std::string& what, const std::string& value) {
    requireModelName(what, value);
    if (value.find('@') != std::string::npos) {
        refuse(what, value, "a name cannot contain \"@\"");
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik
