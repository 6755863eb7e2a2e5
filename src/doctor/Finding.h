// What the doctor reports: one finding per difference between what a store holds and what the
// panel's rows say it should hold, with what mends it. A finding also carries what the repair
// needs to act on it (its kind and the names involved), never a path or key built from
// anything but checked names.
#ifndef MAILVANE_DOCTOR_FINDING_H
#define MAILVANE_DOCTOR_FINDING_H

#include <ostream>
#include <string>
#include <vector>

namespace zavik {
namespace doctor {

enum class Kind {
    panelName,       // a name in the panel that cannot be used; reported only
    tableUnreadable, // postmap cannot read a table; reported only, never rebuilt
    mailnameRecord,  // a record of a mail name missing or wrong
    aliasRecord,     // a record of a mail alias missing or wrong
    domainAliasRecord,
    standardRecord, // a standard address of an enabled domain or of a domain alias
    domainState,    // virtual_domains and the standard addresses disagree on on/off
    extraRecord,    // a record nobody in the panel owns
    domainRoot,     // the domain's mail root missing or with the wrong owner or mode
    home,           // a mail name's home or a directory of its layout
    quota,          // maildirsize missing or with the wrong limit
    staleQuota,     // a limit an attachment change since explains; advisory
    dotQmail,       // .qmail missing, or its first line, owner or mode wrong
    orphanHome,     // a home or domain root the panel does not know; left alone
    accountCopy,    // a copy of an account at an alias missing or different
    accountMissing, // a mailbox with no account anywhere; the panel must set a password
    extraAccount,   // an account nobody in the panel owns
    accountStatus,  // an authentication domain's on/off status differs
    domainKey,      // a domain alias's DomainKeys key differs from its domain's
    serverTable,    // a table of this system that main.cf names is missing
    orphanHandler,  // a mail handler of a mail name or domain the panel does not have
};

struct Finding {
    Kind kind;
    std::string store;    // "virtual", "vmailbox", "storage", "passwd.db", ...
    std::string domain;   // the panel domain the finding belongs to ("" for server-wide)
    std::string key;      // the record key, path or account
    std::string expected; // "" for "absent"
    std::string found;    // "" for "absent"
    std::string mend;     // the mailvane command or repair that mends it
    // For the repair: the mail name, alias or domain alias involved, and the source of a copy.
    std::string mailname;
    std::string other;
    bool advisory = false; // explained by the commands' own history; not counted as drift
};

enum class Format { text, json, tsv };

// One line per finding: text for people, a JSON object per line, or tab-separated fields.
void printFindings(std::ostream& out, const std::vector<Finding>& findings, Format format);
// The JSON string literal of text.
std::string jsonString(const std::string& text);

} // namespace doctor
} // namespace zavik

#endif
