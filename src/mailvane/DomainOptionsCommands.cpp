// The domain option commands: what a mail domain does with mail for names it does not have
// (bounce with a phrase, forward to a catch-all address, reject), its domain aliases, and its
// DomainKeys signing key.
//
// A domain alias receives the domain's mail: it gets the domain's records, its mail names'
// accounts, handlers and key. So an alias is checked before anything changes: it must be no
// mail domain and, where it exists already, lead to this domain's mail names only; the domain's
// alias list is read first too, and a panel that cannot give it, or lists a mail domain as an
// alias, fails the command with nothing changed. After that the stores are changed in their fixed
// order; handler and key failures are warnings, account failures and a missing rule for unknown
// names decide the exit code.
#include "common/UtilityErrorStream.h"
#include "common/idn.h"
#include "common/product_log.h"
#include "mail/domain_keys.h"
#include "mail/handlers.h"
#include "mail/mail_database.h"
#include "mailvane/MailCommandSupport.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"
#include "mailvane/usage.h"
#include "postfix/AddressOwners.h"
#include "postfix/BatchDatabaseHelper.h"
#include "postfix/DomainManager.h"
#include "postfix/MailModelNames.h"

#include <boost/program_options.hpp>

#include <unistd.h>

#include <list>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

// An option naming a domain alias, in the form every store keeps it.
std::string asciiAliasOption(const ProgramOptionsHelper& helper, const char* name) {
    std::string alias = foldName(zavik::idn::toAscii(stringOption(helper, name)));
    requireModelName("domain alias name", alias);
    return alias;
}

// For a command that goes on to the domain's aliases: they are read before anything changes.
// False after the message.
bool aliasesReadable(const std::string& domain) {
    std::vector<std::string> aliases;
    return requireDomainAliases(domain, aliases);
}

// Parses a command whose only option is the domain.
std::string parseDomainCommand(int argc, char** argv, const char* description,
                               const std::string& usage) {
    ProgramOptionsHelper helper(description, usage);
    auto options = helper.addOptions();
    domainNameOption(options);
    standardOptionsParse(helper, argc, argv);
    return asciiDomainOption(helper);
}

// What to do with mail for unknown names of a new or renamed domain alias.
void formNotexistingMailOptions(ProgramOptionsHelper::OptionAppender& add) {
    add("set-catchall", "set a domain catchall address",
        false)("email", po::value<std::string>(), "domain alias name",
               false)("set-bounce", "set a domain bounce",
                      false)("phrase", po::value<std::string>(), "phrase",
                             false)("set-reject", "set domain reject flag", false);
}

std::string phraseOption(const ProgramOptionsHelper& helper) {
    return helper.variables().count("phrase") ? stringOption(helper, "phrase") : std::string();
}

// The two reject commands: the catch-all or bounce record of the domain and its aliases goes.
int rejectUnknownNames(int argc, char** argv, const char* description, const char* usage) {
    const std::string domain = parseDomainCommand(argc, argv, description, usage);
    if (!aliasesReadable(domain))
        return 1;
    DomainManager::removeCatchall(domain);
    return 0;
}

const char* const noActionMessage =
    "Action for notexisting mail names is not specified (--set-bounce/--set-catchall/--set-reject)";

// Applies the rule for unknown names chosen by the switches (the first of bounce, catch-all and
// reject that is given) to alias; the exit code.
int processNotexistingMailnamesOptions(const ProgramOptionsHelper& helper,
                                       const std::string& alias) {
    const po::variables_map& vm = helper.variables();
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    if (vm.count("set-bounce")) {
        DomainManager::setBounceFor(batch, {alias}, phraseOption(helper));
        return 0;
    }
    if (vm.count("set-catchall")) {
        // Read as given: an absent option is a fatal error of its own.
        const std::string address = zavik::idn::emailToAscii(vm["email"].as<std::string>());
        if (address.empty())
            throw MissingMandatoryOption("email");
        DomainManager::createCatchallFor(batch, {alias}, address);
        return 0;
    }
    if (vm.count("set-reject"))
        return 0;
    zavik_log(ZAVIK_LOG_ERR, "%s", noActionMessage);
    return 1;
}

} // namespace

int setBounce(int argc, char** argv) {
    ProgramOptionsHelper helper("set a domain bounce", commandUsage("--set-bounce"));
    auto options = helper.addOptions();
    domainNameOption(options)("phrase", po::value<std::string>(), "phrase", false);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainOption(helper);
    if (!aliasesReadable(domain))
        return 1;
    DomainManager::setBounce(domain, phraseOption(helper));
    return 0;
}

int setCatchAll(int argc, char** argv) {
    ProgramOptionsHelper helper("set a domain catchall address", commandUsage("--set-catchall"));
    auto options = helper.addOptions();
    domainNameOption(options)("email", po::value<std::string>(), "catchall e-mail address", true);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainOption(helper);
    if (!aliasesReadable(domain))
        return 1;
    DomainManager::createCatchall(domain, zavik::idn::emailToAscii(stringOption(helper, "email")));
    return 0;
}

// --set-reject and --unset-reject have the same effect: no record for unknown names, so
// Postfix rejects them.
int setReject(int argc, char** argv) {
    return rejectUnknownNames(argc, argv, "set domain reject flag",
                              "--set-reject --domain-name=<domain-name>");
}

int removeReject(int argc, char** argv) {
    return rejectUnknownNames(argc, argv, "remove domain reject flag",
                              "--unset-reject --domain-name=<domain-name>");
}

int addDomainAlias(int argc, char** argv) {
    ProgramOptionsHelper helper("add a domain alias", commandUsage("--add-domain-alias"));
    auto options = helper.addOptions();
    domainNameOption(options)("domain-alias-name", po::value<std::string>(), "domain alias name",
                              true);
    formNotexistingMailOptions(options);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainOption(helper);
    const std::string alias = asciiAliasOption(helper, "domain-alias-name");
    if (!aliasesReadable(domain))
        return 1;

    // Refuses an alias that is a mail domain or another domain's alias before any change.
    DomainManager::createDomainAlias(domain, alias);
    if (mass_control_handler_by_mailname(domain.c_str(), alias.c_str(), HANDLER_ACTION_COPY) != 0)
        uerr << "WARNING: unable to clone all mail handlers for " << alias << std::endl;
    if (clone_domain_key(domain.c_str(), alias.c_str()) != 0)
        uerr << "WARNING: cannot clone domain key for " << alias << std::endl;
    if (add_domain_auth_alias(domain.c_str(), alias.c_str()) == -1)
        return 1;
    return processNotexistingMailnamesOptions(helper, alias);
}

int removeDomainAlias(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a domain alias", commandUsage("--del-domain-alias"));
    auto options = helper.addOptions();
    domainNameOption(options)("domain-alias-name", po::value<std::string>(), "domain alias name",
                              true);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainOption(helper);
    const std::string alias = asciiAliasOption(helper, "domain-alias-name");
    // Removing an alias removes every record and account at its name: it must be this
    // domain's alias, not a mail domain or another domain's.
    requireDomainAliasOf("unable to remove the domain alias " + alias + " of " + domain, domain,
                         alias);

    DomainManager::removeDomainAlias(alias);
    if (mass_control_handler_by_mailname(alias.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove mail handlers for " << alias << std::endl;
    (void)remove_domain_key(alias.c_str());
    return rm_domain_auth_alias(alias.c_str()) == -1 ? 1 : 0;
}

int renameDomainAlias(int argc, char** argv) {
    ProgramOptionsHelper helper("rename a given domain alias",
                                commandUsage("--rename-domain-alias"));
    auto options = helper.addOptions();
    domainNameOption(options)("old-domain-alias-name", po::value<std::string>(),
                              "old domain alias name", true)(
        "new-domain-alias-name", po::value<std::string>(), "new domain alias name", true);
    formNotexistingMailOptions(options);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainOption(helper);
    const std::string oldAlias = asciiAliasOption(helper, "old-domain-alias-name");
    const std::string newAlias = asciiAliasOption(helper, "new-domain-alias-name");
    if (!aliasesReadable(domain))
        return 1;
    requireDomainAliasOf("unable to rename the domain alias " + oldAlias + " of " + domain, domain,
                         oldAlias);

    // Refuses a new name that is a mail domain or an alias already before any change.
    DomainManager::renameDomainAlias(oldAlias, newAlias);
    if (mass_control_handler_by_mailname(oldAlias.c_str(), newAlias.c_str(), HANDLER_ACTION_MOVE) !=
        0)
        uerr << "WARNING: unable to properly re-assign mail handlers from " << oldAlias << " to "
             << newAlias << std::endl;
    if (clone_domain_key(oldAlias.c_str(), newAlias.c_str()) != 0)
        uerr << "WARNING: cannot create domainkey for " << newAlias << "\n";
    (void)remove_domain_key(oldAlias.c_str());
    if (add_domain_auth_alias(domain.c_str(), newAlias.c_str()) == -1)
        return 1;
    if (rm_domain_auth_alias(oldAlias.c_str()) == -1)
        return 1;
    // The rule for unknown names goes to the name the alias has now.
    return processNotexistingMailnamesOptions(helper, newAlias);
}

int setDomainKey(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "set DomainKey",
        "--set-domain-key --domain-name=<domain,domain,... > --file-name=<full_file_name>");
    auto options = helper.addOptions();
    domainNameOption(options)("file-name", po::value<std::string>(), "full path to uploaded key",
                              true);
    standardOptionsParse(helper, argc, argv);
    const std::string domains = asciiDomainOption(helper);
    const std::string file = stringOption(helper, "file-name");

    const int result = set_domain_key(domains.c_str(), file.c_str());
    // The uploaded key is spent once it is installed.
    if (result == 0)
        (void)::unlink(file.c_str());
    return result == -1 ? 1 : 0;
}

int removeDomainKey(int argc, char** argv) {
    const std::string domains =
        parseDomainCommand(argc, argv, "remove DomainKey", commandUsage("--remove-domain-key"));
    return remove_domain_key(domains.c_str()) == -1 ? 1 : 0;
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
