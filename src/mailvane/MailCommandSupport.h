// What the domain and mail name commands share: the options every one of them declares, the
// address of a name in a domain, and the alias lists the panel database keeps.
//
// The list look-ups only report: a failing query has been logged by the panel-query layer, and
// the caller decides what the failure means for its command.
#ifndef MAILVANE_MAILVANE_MAILCOMMANDSUPPORT_H
#define MAILVANE_MAILVANE_MAILCOMMANDSUPPORT_H

#include "mailvane/ProgramOptionsHelper.h"

#include <string>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

// Declares the mandatory option "domain-name".
ProgramOptionsHelper::OptionAppender& domainNameOption(ProgramOptionsHelper::OptionAppender& add);
// Declares the mandatory options "domain-name" and "mailname".
ProgramOptionsHelper::OptionAppender& mailnameOptions(ProgramOptionsHelper::OptionAppender& add);

// The value of a string option that was given (parsing has checked the mandatory ones).
std::string stringOption(const ProgramOptionsHelper& helper, const char* name);
// The ASCII form of the "domain-name" option; IdnaError when the name is refused.
std::string asciiDomainOption(const ProgramOptionsHelper& helper);

inline std::string address(const std::string& name, const std::string& domain) {
    return name + "@" + domain;
}

// The domain aliases of domain, or the aliases of mailname at domain, in the order the panel
// database gives them. False when the query failed.
bool domainAliasesOf(const std::string& domain, std::vector<std::string>& aliases);
bool mailAliasesOf(const std::string& mailname, const std::string& domain,
                   std::vector<std::string>& aliases);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
