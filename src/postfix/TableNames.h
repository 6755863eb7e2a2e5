// The lookup tables of the mail system, named as Postfix names them.
#ifndef MAILVANE_POSTFIX_TABLENAMES_H
#define MAILVANE_POSTFIX_TABLENAMES_H

namespace zavik {
namespace mail {
namespace postfix {
namespace tables {

// Domains delivered to mailboxes: domain -> domain + "/".
constexpr const char* virtualDomains = "hash:/var/spool/postfix/zavik/virtual_domains";
// Virtual aliases: address, "@" + domain or an alias domain -> address list or "1".
constexpr const char* virtualAliases = "hash:/var/spool/postfix/zavik/virtual";
// Virtual mailboxes: address -> home relative to the mail root + "/Maildir/".
constexpr const char* virtualMailboxes = "hash:/var/spool/postfix/zavik/vmailbox";
// Bounce programs: "_zavik_bounce_" + domain -> quoted pipe command.
constexpr const char* localAliases = "hash:/var/spool/postfix/zavik/aliases";
// Refused sender domains: domain -> "REJECT".
constexpr const char* blackLists = "hash:/var/spool/postfix/zavik/blacklists";

} // namespace tables
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
