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

// Names enter here: folded to lower case, in the form every store keeps them, and refused
// (PostfixDatabaseError naming the value) when they cannot stand as a name of the mail model.
//
// The ASCII form of the "domain-name" option; IdnaError when the conversion fails.
std::string asciiDomainOption(const ProgramOptionsHelper& helper);
// A mail name given to a mail name command: first the mail-name check ("..", reported as
// std::invalid_argument naming the name).
std::string mailnameOption(const ProgramOptionsHelper& helper, const char* name);
// A mail name or alias given to a command on an existing mail name; what names it in messages.
std::string localPartOption(const ProgramOptionsHelper& helper, const char* name, const char* what);

inline std::string address(const std::string& name, const std::string& domain) {
    return name + "@" + domain;
}

// The domain aliases of domain, or the aliases of mailname at domain, in the order the panel
// database gives them. False when the query failed.
bool domainAliasesOf(const std::string& domain, std::vector<std::string>& aliases);
bool mailAliasesOf(const std::string& mailname, const std::string& domain,
                   std::vector<std::string>& aliases);
// domainAliasesOf for a command that has not changed anything yet and fails without the list
// (the panel cannot be reached, or it lists a mail domain as an alias): false after
// "ERROR: unable get domain aliases for domain " + domain on the diagnostics stream.
bool requireDomainAliases(const std::string& domain, std::vector<std::string>& aliases);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
