// The panel's rows as the doctor reads them: every domain with its domain aliases, its mail
// names with their own limits and mail aliases, and its default mailbox limit, in three queries
// over the whole panel database. Names are folded and checked as the commands fold and check
// them; a name the commands would refuse is kept aside as a finding and never used as a path or
// a key.
#ifndef MAILVANE_DOCTOR_PANEL_H
#define MAILVANE_DOCTOR_PANEL_H

#include "doctor/Finding.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zavik {
namespace doctor {

struct PanelMailname {
    long long limit = -1; // the mail name's own limit, -1 when it has none
    std::vector<std::string> aliases;
};

struct PanelDomain {
    std::string name;                 // ASCII, lower case
    long long defaultLimit = -1;      // the domain's default mailbox limit, -1 when none
    std::vector<std::string> aliases; // domain aliases
    std::map<std::string, PanelMailname> mailnames;

    // The mailbox limit the panel gives mailname: its own, else the domain's default.
    long long limitOf(const std::string& mailname) const;
    // The mail name a local part belongs to (a mail name or one of its aliases), or "".
    std::string ownerOf(const std::string& local) const;

    // local part -> mail name, for every mail name and mail alias; filled by readPanel.
    std::map<std::string, std::string> owners;
};

struct Panel {
    std::map<std::string, PanelDomain> domains; // by name
    std::vector<Finding> refused;               // names that cannot be used
    // Every domain and domain alias the panel knows, for telling orphans.
    std::set<std::string> knownDomains() const;
};

// Reads the panel (only the domains named in only, when it is not empty). Throws
// zavik::mysql::mError when the database cannot be reached or queried.
Panel readPanel(const std::vector<std::string>& only);

} // namespace doctor
} // namespace zavik

#endif
