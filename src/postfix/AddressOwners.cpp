// The owner checks of the mail model; see AddressOwners.h.
#include "postfix/AddressOwners.h"

#include "common/string.h"
#include "mail/mail_database.h"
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
    // A key without "@" has no local part, so it can never be a standard address.
    const std::string::size_type at = key.find('@');
    if (at == std::string::npos) {
        return false;
    }
    const std::string local = key.substr(0, at);
    const std::list<std::string>& names = DomainManager::standardNames();
    // Both must hold: the local part is one of the domain's standard names, and the value is that
    // name plus DomainManager::localhostSuffix, which is what the domain gives the address before
    // anyone takes it over.
    return std::find(names.begin(), names.end(), local) != names.end() &&
           value == local + DomainManager::localhostSuffix;
}

// owner is appended right after the address with no separator, so every caller passes text that
// starts with its own space.
[[noreturn]] void refuse(const std::string& action, const std::string& address,
                         const std::string& owner) {
    throw PostfixDatabaseError(action + ": " + address + owner);
}

} // namespace

void requireOwnAddresses(const std::string& action, const std::string& owner,
                         const std::vector<std::string>& addresses,
                         const std::vector<std::string>& mailboxes) {
    // The mailboxes are checked first, with one postmap query on vmailbox. Any one of them found
    // there refuses the operation, whatever its value.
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
        // An address is free for owner in three cases: virtual does not hold it, it already maps
        // to owner, or it still has its standard value.
        if (found == held.end() || found->second == owner ||
            isStandardValue(address, found->second)) {
            continue;
        }
        // A value equal to its key is how a mailbox shows in virtual, so the refusal names the
        // mailbox rather than an alias.
        if (found->second == address) {
            refuse(action, address, " belongs to the mailbox " + address);
        }
        refuse(action, address, " is an alias of " + found->second);
    }
}

void requireDomainAliasOf(const std::string& action, const std::string& domain,
                          const std::string& alias) {
    if (isMailDomain(alias)) {
        throw PostfixDatabaseError(action + ": " + alias + " is a mail domain");
    }
    const std::string suffix = "@" + alias;
    std::string other;
    // The callback cannot stop the dump, so once other is set the !other.empty() test skips every
    // later record.
    DatabaseHelper::scanRecords(
        tables::virtualAliases, [&](const std::string& key, const std::string& value) {
            // Catch-all and bounce records ("@" + alias) may lead anywhere; they are the alias's
            // own.
            if (!other.empty() || key.size() <= suffix.size() || key[0] == '@' ||
                key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0 ||
                isStandardValue(key, value)) {
                return;
            }
            for (const std::string& target : splitWords(value, ", \t")) {
                const std::string::size_type at = target.rfind('@');
                const std::string owner = at == std::string::npos ? target : target.substr(at + 1);
                if (owner != domain) {
                    other = owner;
                    return;
                }
            }
        });
    if (!other.empty()) {
        throw PostfixDatabaseError(action + ": " + alias + " is a domain alias of " + other);
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik
