// The commands that change what happens to an existing mail name's mail: its aliases, its
// redirects and its autoresponder.
//
// An alias gets the mail name's table records, copies of its handlers and copies of its account
// in the domain and every domain alias, in that order; a failing authentication database step
// fails the command and leaves the alias working without a login. Redirects live in the mail
// name's ".qmail" file, whose editor reports failures as exceptions. Handler store failures are
// warnings only.
#include "common/UtilityErrorStream.h"
#include "common/idn.h"
#include "mail/autoresponder.h"
#include "mail/handlers.h"
#include "mail/mail_authenticate.h"
#include "mail/mail_database.h"
#include "mailvane/MailCommandSupport.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"
#include "mailvane/usage.h"
#include "postfix/MailModelNames.h"
#include "postfix/MailnameManager.h"

#include <boost/program_options.hpp>

#include <string>
#include <vector>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

// The autoresponder hook's own actions.
constexpr int registerAutoresponder = 2;
constexpr int unregisterAutoresponder = 3;

// Parses a command on a mail name with one further mandatory string option (null: none).
void parseMailnameOption(ProgramOptionsHelper& helper, int argc, char** argv, const char* extra,
                         const char* extraText) {
    auto options = helper.addOptions();
    mailnameOptions(options);
    if (extra)
        options(extra, po::value<std::string>(), extraText, true);
    standardOptionsParse(helper, argc, argv);
}

// The domain (ASCII form), the mail name and the value of the command's own option.
struct MailnameArguments {
    std::string domain;
    std::string mailname;
    std::string value;
};

MailnameArguments parseWithValue(int argc, char** argv, const char* description,
                                 const std::string& usage, const char* option, const char* text) {
    ProgramOptionsHelper helper(description, usage);
    parseMailnameOption(helper, argc, argv, option, text);
    MailnameArguments args;
    args.domain = asciiDomainOption(helper);
    args.mailname = localPartOption(helper, "mailname", "mail name");
    args.value = stringOption(helper, option);
    return args;
}

// The arguments of the alias commands, whose value is a name like the mail name. The domain's
// aliases are read before anything changes (false after the message).
bool parseAlias(int argc, char** argv, const char* description, const std::string& usage,
                MailnameArguments& args) {
    args = parseWithValue(argc, argv, description, usage, "alias", "alias email");
    args.value = foldName(args.value);
    requireLocalPart("mail alias", args.value);
    std::vector<std::string> domainAliases;
    return requireDomainAliases(args.domain, domainAliases);
}

MailnameArguments parseRedirect(int argc, char** argv, const char* description,
                                const std::string& usage) {
    MailnameArguments args =
        parseWithValue(argc, argv, description, usage, "redirect-email", "redirect email");
    args.value = zavik::idn::emailToAscii(args.value);
    return args;
}

int autoresponder(int argc, char** argv, const char* description, const std::string& usage,
                  int action) {
    ProgramOptionsHelper helper(description, usage);
    parseMailnameOption(helper, argc, argv, nullptr, nullptr);
    // A list of mail names, split on commas and blanks where it is used.
    const std::string mailname = foldName(stringOption(helper, "mailname"));
    const std::string domain = asciiDomainOption(helper);
    return autoresponder_action(mailname.c_str(), domain.c_str(), action);
}

} // namespace

int addAlias(int argc, char** argv) {
    MailnameArguments args;
    if (!parseAlias(argc, argv, "add alias for a given mailname", commandUsage("--add-alias"),
                    args))
        return 1;
    const std::string& domain = args.domain;
    const std::string& mailname = args.mailname;
    const std::string& alias = args.value;

    MailnameManager::createMailAlias(domain, mailname, alias);

    const std::string aliasAddress = address(alias, domain);
    if (mass_control_handler_by_mailname(address(mailname, domain).c_str(), aliasAddress.c_str(),
                                         HANDLER_ACTION_COPY) != 0)
        uerr << "WARNING: unable to set all mail handlers for " << aliasAddress << std::endl;

    std::vector<std::string> domainAliases;
    if (!domainAliasesOf(domain, domainAliases))
        return 1;
    if (mailAuthClone(mailname.c_str(), domain.c_str(), alias.c_str(), domain.c_str()) == -1)
        return 1;
    for (const std::string& domainAlias : domainAliases) {
        if (mailAuthClone(alias.c_str(), domain.c_str(), alias.c_str(), domainAlias.c_str()) == -1)
            return 1;
    }
    return 0;
}

int removeAlias(int argc, char** argv) {
    MailnameArguments args;
    if (!parseAlias(argc, argv, "remove alias for a given mailname", commandUsage("--remove-alias"),
                    args))
        return 1;
    const std::string& domain = args.domain;
    const std::string& mailname = args.mailname;
    const std::string& alias = args.value;

    MailnameManager::removeMailAlias(domain, mailname, alias);

    const std::string aliasAddress = address(alias, domain);
    if (mass_control_handler_by_mailname(aliasAddress.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove all mail handlers for " << aliasAddress
             << std::endl;
    return rm_mname_from_domains(alias.c_str(), domain.c_str()) == -1 ? 1 : 0;
}

int addRedirect(int argc, char** argv) {
    const MailnameArguments args =
        parseRedirect(argc, argv, "add a redirect", commandUsage("--add-redirect"));
    MailnameManager::addForward(args.domain, args.mailname, args.value);
    return 0;
}

int removeRedirect(int argc, char** argv) {
    const MailnameArguments args =
        parseRedirect(argc, argv, "remove a given redirect", commandUsage("--remove-redirect"));
    MailnameManager::removeForward(args.domain, args.mailname, args.value);
    return 0;
}

int addAutoresponder(int argc, char** argv) {
    return autoresponder(argc, argv, "add autoresponder for a given mailname",
                         commandUsage("--set-autoresponder"), registerAutoresponder);
}

int removeAutoresponder(int argc, char** argv) {
    return autoresponder(argc, argv, "remove autoresponder for a given mailname",
                         commandUsage("--reset-autoresponder"), unregisterAutoresponder);
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
