// The pieces the domain and mail name commands share; see MailCommandSupport.h.
#include "mailvane/MailCommandSupport.h"

#include "common/UtilityErrorStream.h"
#include "common/idn.h"
#include "common/string.h"
#include "mail/mail_database.h"
#include "mailvane/MailnameValidators.h"
#include "postfix/MailModelNames.h"

#include <memory>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

// Owns the null-terminated string list returned by the database queries; unique_ptr calls it only
// for a non-null list, and free_array releases the list.
struct StringListDeleter {
    void operator()(char** list) const { free_array(list); }
};
using StringList = std::unique_ptr<char*, StringListDeleter>;

// Copies a string list (null means no rows) and releases it.
void takeList(char** raw, std::vector<std::string>& out) {
    // Ownership is taken before anything is copied, so the list is released even when a copy below
    // throws.
    const StringList list(raw);
    // Cleared first, so a reused vector holds only this query's rows; a null list, or one whose
    // first entry is null, leaves it empty.
    out.clear();
    for (char** item = list.get(); item && *item; ++item)
        out.emplace_back(*item);
}

} // namespace

ProgramOptionsHelper::OptionAppender& domainNameOption(ProgramOptionsHelper::OptionAppender& add) {
    // Returns the appender, so declarations can be chained, as mailnameOptions does.
    return add("domain-name", po::value<std::string>(), "domain name", true);
}

ProgramOptionsHelper::OptionAppender& mailnameOptions(ProgramOptionsHelper::OptionAppender& add) {
    return domainNameOption(add)("mailname", po::value<std::string>(), "mailname", true);
}

std::string stringOption(const ProgramOptionsHelper& helper, const char* name) {
    return helper.variables()[name].as<std::string>();
}

std::string asciiDomainOption(const ProgramOptionsHelper& helper) {
    // The IDN conversion comes before folding and the model-name check, so a Unicode domain is
    // checked in the ASCII form the stores keep.
    std::string domain = foldName(zavik::idn::toAscii(stringOption(helper, "domain-name")));
    requireModelName("domain name", domain);
    return domain;
}

std::string mailnameOption(const ProgramOptionsHelper& helper, const char* name) {
    std::string mailname = foldName(stringOption(helper, name));
    // The mail-name check runs before requireLocalPart, so a name that fails both is reported as
    // std::invalid_argument.
    mailname_validators::mailValidateExc(mailname, mailname_validators::mailname);
    requireLocalPart("mail name", mailname);
    return mailname;
}

std::string localPartOption(const ProgramOptionsHelper& helper, const char* name,
                            const char* what) {
    std::string value = foldName(stringOption(helper, name));
    requireLocalPart(what, value);
    return value;
}

bool domainAliasesOf(const std::string& domain, std::vector<std::string>& aliases) {
    char** raw = nullptr;
    // On a failed query aliases is left as it was, not cleared, so callers must not read it after
    // false.
    if (get_domaliases_by_domain(nullptr, &raw, domain.c_str()) != 0)
        return false;
    takeList(raw, aliases);
    return true;
}

bool mailAliasesOf(const std::string& mailname, const std::string& domain,
                   std::vector<std::string>& aliases) {
    char** raw = nullptr;
    if (get_aliases_by_mailname(nullptr, &raw, mailname.c_str(), domain.c_str()) != 0)
        return false;
    takeList(raw, aliases);
    return true;
}

bool requireDomainAliases(const std::string& domain, std::vector<std::string>& aliases) {
    if (domainAliasesOf(domain, aliases))
        return true;
    // Callers return 1 after this message, before changing anything.
    uerr << "ERROR: unable get domain aliases for domain " << domain << std::endl;
    return false;
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
