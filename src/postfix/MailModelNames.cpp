// The name check of the mail model: the path component rule shared with the storage units, the
// ".." rule of mail names (applied to domains too, where it can only be a fault), and the key
// rules of the table store.
#include "postfix/MailModelNames.h"

#include "common/path_component.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/PostfixError.h"
#include "postfix/TableNames.h"

namespace zavik {
namespace mail {
namespace postfix {

void requireModelName(const std::string& what, const std::string& value) {
    const std::string fault = checkPathComponent(what, value);
    if (!fault.empty()) {
        throw PostfixDatabaseError(fault);
    }
    // The name alone is checked as the key it becomes part of; the refusal names the value,
    // with control bytes escaped, so the text below can show it as it is.
    DatabaseHelper::checkKey(tables::virtualAliases, value);
    if (value.find("..") != std::string::npos) {
        throw PostfixDatabaseError("Invalid " + what + " '" + value +
                                   "': a name cannot contain \"..\"");
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik
