// The owner checks of the mail model; see AddressOwners.h.
#include "postfix/AddressOwners.h"

#include "postfix/DatabaseHelper.h"
#include "postfix/DomainManager.h"
#include "postfix/PostfixError.h"
#include "postfix/TableNames.h"

#include <algorithm>
#include <map>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

// Whether value is what the domain maps the standard address key to while nobody has it.
bool isStandardValue(const std::string& key, const std::string& value) {
    const std::string::size_type at = key.find('@');
    if (at == std::string::npos) {
        return false;
    }
    const std::string local = key.substr(0, at);
    const std::list<std::string>& names = DomainManager::standardNames();
    return std::find(names.begin(), names.end(), local) != names.end() &&
           value == local + DomainManager::localhostSuffix;
}

[[noreturn]] void refuse(const std::string& action, const std::string& address,
                         const std::string& owner) {
    throw PostfixDatabaseError(action + ": " + address + owner);
}

} // namespace

void requireOwnAddresses(const std::string& action, const std::string& owner,
                         const std::vector<std::string>& addresses,
                         const std::vector<std::string>& mailboxes) {
    if (!mailboxes.empty()) {
        const std::map<std::string, std::string> held =
            DatabaseHelper::lookup(tables::virtualMailboxes, mailboxes);
        for (const std::string& address : mailboxes) {
            if (held.count(address) != 0) {
                refuse(action, address, " belongs to the mailbox " + address);
            }
        }
    }
    if (addresses.empty()) {
        return;
    }
    const std::map<std::string, std::string> held =
        DatabaseHelper::lookup(tables::virtualAliases, addresses);
    for (const std::string& address : addresses) {
        const auto found = held.find(address);
        if (found == held.end() || found->second == owner ||
            isStandardValue(address, found->second)) {
            continue;
        }
        if (found->second == address) {
            refuse(action, address, " belongs to the mailbox " + address);
        }
        refuse(action, address, " is an alias of " + found->second);
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik
