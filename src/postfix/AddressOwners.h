// Who an address of the virtual mail model belongs to, as the lookup tables record it, and the
// refusal of an operation that would give an address to a new owner or take it from its owner.
//
// A mailbox's address is a vmailbox key and maps to itself in virtual; a mail alias maps in
// virtual to the address of its mail name. A domain's standard addresses map to the local
// system until a mail name or alias of the domain takes one over, which the domain allows. A
//
// The checks only read (one postmap -q run per table asked) and change nothing; they come before
// the first change of the operation they guard.
#ifndef MAILVANE_POSTFIX_ADDRESSOWNERS_H
#define MAILVANE_POSTFIX_ADDRESSOWNERS_H

#include <string>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {

// Throws PostfixDatabaseError "<action>: <address> belongs to the mailbox <address>" or
// "<action>: <address> is an alias of <value>" when one of addresses is a virtual key whose value
// is neither owner nor a standard address's own value, or one of mailboxes is a vmailbox key.
void requireOwnAddresses(const std::string& action, const std::string& owner,
                         const std::vector<std::string>& addresses,
                         const std::vector<std::string>& mailboxes = {});

// Throws PostfixDatabaseError "<action>: <alias> is a mail domain" or "<action>: <alias> is a
// domain alias of <other>" unless alias is no mail domain and the records virtual holds at it
// (one dump of the table) reach domain only: a domain alias belongs to the domain whose mail
// names its records lead to.
void requireDomainAliasOf(const std::string& action, const std::string& domain,
                          const std::string& alias);

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
