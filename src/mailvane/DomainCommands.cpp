// The mail domain commands: add, remove, enable and disable a domain and set its disk quota.
//
// Each converts the domain to its ASCII form, then changes the authentication database first
// where a domain's accounts are concerned: when that fails the command fails with the lookup
// tables and handlers untouched. Table and storage failures are exceptions for the dispatcher;
// what was done before them stays done. Handler store failures are warnings only.
#include "mailvane/DomainCommands.h"

#include "common/UtilityErrorStream.h"
#include "mail/MaildirPPManager.h"
#include "mail/OnRemoval.h"
#include "mail/handlers.h"
#include "mail/mail_authenticate.h"
#include "mail/mail_database.h"
#include "mailvane/MailCommandSupport.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"
#include "postfix/DomainManager.h"
#include "process/process_status.h"

#include <boost/program_options.hpp>

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

// Parses a command whose only option is the domain; gives the domain in ASCII form.
std::string parseDomainOnly(int argc, char** argv, const char* description, const char* usage) {
    ProgramOptionsHelper helper(description, usage);
    auto options = helper.addOptions();
    domainNameOption(options);
    standardOptionsParse(helper, argc, argv);
    return asciiDomainOption(helper);
}

// The authentication database step of enable, disable and remove: 1 for the exit code when it
// failed (the reason is logged), 0 when the command may go on. The domain's aliases are read
// first, so a panel that cannot list them, or lists a mail domain among them, fails the command
// before the domain's own accounts change.
int authStep(const std::string& domain, mail_auth_domain_action action, const char* name) {
    std::vector<std::string> domainAliases;
    if (!requireDomainAliases(domain, domainAliases))
        return 1;
    return domain_auth_action(domain.c_str(), action, name) == -1 ? 1 : 0;
}

} // namespace

int killproc(const char* path) {
    const pid_t pid = findProcessByPath(path);
    if (pid < 1)
        return pid;
    return ::kill(pid, SIGINT);
}

int addDomain(int argc, char** argv) {
    ProgramOptionsHelper helper("add a domain",
                                "--add-domain --domain-name=<domain> [--disk-quota=quota]");
    auto options = helper.addOptions();
    domainNameOption(options)("disk-quota", po::value<long>(), "disk quota", false);
    standardOptionsParse(helper, argc, argv);

    const std::string domain = asciiDomainOption(helper);
    if (helper.variables().count("disk-quota"))
        DomainManager::createDomain(domain, helper.variables()["disk-quota"].as<long>(), false);
    else
        DomainManager::createDomain(domain, false);
    // The rewriting daemon caches its tables; without it running there is nothing to tell.
    (void)killproc(addressRewritingDaemon);
    return 0;
}

int removeDomain(int argc, char** argv) {
    const std::string domain =
        parseDomainOnly(argc, argv, "remove a domain", "--remove-domain --domain-name=<domain>");
    if (authStep(domain, mailAuthRemoveDomain, "remove auth record") != 0)
        return 1;
    DomainManager::removeDomain(domain, RemoveMail);
    if (mass_control_handler_by_mailname(domain.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove all mail handlers for " << domain << std::endl;
    return 0;
}

int enableDomain(int argc, char** argv) {
    const std::string domain =
        parseDomainOnly(argc, argv, "enable a domain", "--turn-on-domain --domain-name=<domain>");
    if (authStep(domain, mailAuthEnableDomain, "enable auth records") != 0)
        return 1;
    DomainManager::enableDomain(domain);
    (void)mass_control_handler_by_mailname(domain.c_str(), nullptr, HANDLER_ACTION_ENABLE);
    return 0;
}

int disableDomain(int argc, char** argv) {
    const std::string domain =
        parseDomainOnly(argc, argv, "disable a domain", "--turn-off-domain --domain-name=<domain>");
    if (authStep(domain, mailAuthDisableDomain, "disable auth records") != 0)
        return 1;
    DomainManager::disableDomain(domain);
    (void)mass_control_handler_by_mailname(domain.c_str(), nullptr, HANDLER_ACTION_DISABLE);
    return 0;
}

int setDomainDiskQuota(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "set a domain disk quota",
        "--set-domain-disk-quota --domain-name=<domain> --disk-quota=quota");
    auto options = helper.addOptions();
    domainNameOption(options)("disk-quota", po::value<long>(), "disk quota", true);
    standardOptionsParse(helper, argc, argv);

    const std::string domain = asciiDomainOption(helper);
    const long quota = helper.variables()["disk-quota"].as<long>();
    // A negative quota lifts the limit.
    MaildirPPManager::getInstance().setDomainQuota(domain, quota);
    return 0;
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
