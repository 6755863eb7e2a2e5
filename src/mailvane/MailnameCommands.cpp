// The mail name commands: add, remove and rename a mail name, give it a mailbox or take it
// away, set its password and mailbox quota, and report the mailbox size.
//
// Three stores are kept in step: the lookup tables and the home (the mail name manager), the
// authentication database with the account's copies under every domain alias and mail alias,
// and the handlers registered for the address. The order differs per command and is kept as it
// stands here: removing a mail name drops its accounts first and stops when that fails, while a
// mailbox is switched in the tables first. Failures of the handler store are messages only.
// A password arrives through the environment and is consumed from it; the authentication layer
// stores it hashed.
#include "common/UtilityErrorStream.h"
#include "common/enviroment.h"
#include "mail/MaildirPPManager.h"
#include "mail/OnRemoval.h"
#include "mail/handlers.h"
#include "mail/mail_authenticate.h"
#include "mail/mail_database.h"
#include "mail/mailbox_size.h"
#include "mailvane/MailCommandSupport.h"
#include "mailvane/MailnameValidators.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"
#include "postfix/MailnameManager.h"

#include <boost/program_options.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

using mailname_validators::mailValidateExc;

#define MV_PASSWORD_USAGE_TAIL                                                                     \
    " --domain-name=<domain_name> --mailname=<mail_name> [--mail-domain-disabled|-D]\n"            \
    "        The noncrypted password is transferred in the environment variable VOP_PASSWORD,\n"   \
    "        or crypted password is transferred in the environment variable VOP_CRYPTED_PASSWORD"

const char* const domainDisabledText = "the domain is disabled (currently unused)";

struct MailnameTarget {
    std::string domain;
    std::string mailname;
};

// The domain in ASCII form and the checked mail name of a parsed command.
MailnameTarget target(const ProgramOptionsHelper& helper) {
    MailnameTarget t{asciiDomainOption(helper), stringOption(helper, "mailname")};
    mailValidateExc(t.mailname, mailname_validators::mailname);
    return t;
}

// The password from the environment, or null; flags gets the bits the account is stored with.
const char* environmentPassword(const ProgramOptionsHelper& helper, int& flags) {
    const char* password = nullptr;
    int crypted = 0;
    if (get_env_password(&password, &crypted) != 0)
        password = nullptr;
    flags = 0;
    if (password && crypted)
        flags |= MAIL_AUTH_ENCRYPTED;
    if (helper.variables().count("mail-domain-disabled"))
        flags |= MAIL_AUTH_DOMAIN_DISABLED;
    return password;
}

int exitCode(int status) {
    return status == -1 ? 1 : 0;
}

// Parses the commands that take only the domain and the mail name (and, when asked, the
// switch for a disabled domain).
void parseMailnameCommand(ProgramOptionsHelper& helper, int argc, char** argv,
                          bool withDomainSwitch) {
    auto options = helper.addOptions();
    mailnameOptions(options);
    if (withDomainSwitch)
        options("mail-domain-disabled,D", domainDisabledText, false);
    standardOptionsParse(helper, argc, argv);
}

void removeHandlersOf(const std::string& addr) {
    if (mass_control_handler_by_mailname(addr.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "ERROR: unable to remove mail handler for " << addr << std::endl;
}

} // namespace

int addMailname(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "add a mailname",
        "--add-mailname --domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]");
    auto options = helper.addOptions();
    mailnameOptions(options)("disk-quota", po::value<long>(), "disk quota", false);
    standardOptionsParse(helper, argc, argv);

    const MailnameTarget t = target(helper);
    if (helper.variables().count("disk-quota"))
        MailnameManager::createMailname(t.domain, t.mailname,
                                        helper.variables()["disk-quota"].as<long>());
    else
        MailnameManager::createMailname(t.domain, t.mailname);
    return 0;
}

int removeMailname(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "remove a mailname",
        "--remove-mailname --domain-name=<domain_name> --mailname=<mail_name>");
    parseMailnameCommand(helper, argc, argv, false);
    const MailnameTarget t = target(helper);

    if (rm_mails_from_domains(t.mailname.c_str(), t.domain.c_str()) == -1)
        return 1;
    MailnameManager::removeMailname(t.domain, t.mailname, RemoveMail);

    const std::string own = address(t.mailname, t.domain);
    if (mass_control_handler_by_mailname(own.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to remove some of mail handlers for " << own << std::endl;

    std::vector<std::string> domainAliases;
    if (!domainAliasesOf(t.domain, domainAliases)) {
        uerr << "ERROR: unable get domain aliases for domain " << t.domain << std::endl;
        return 1;
    }
    std::vector<std::string> mailAliases;
    if (!mailAliasesOf(t.mailname, t.domain, mailAliases)) {
        uerr << "ERROR: unable get mail aliases for mailname " << own << std::endl;
        return 1;
    }
    for (const std::string& domainAlias : domainAliases)
        removeHandlersOf(address(t.mailname, domainAlias));
    for (const std::string& mailAlias : mailAliases)
        removeHandlersOf(address(mailAlias, t.domain));
    for (const std::string& mailAlias : mailAliases) {
        for (const std::string& domainAlias : domainAliases)
            removeHandlersOf(address(mailAlias, domainAlias));
    }
    return 0;
}

int renameMailname(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "rename a mailname",
        "--rename-mailname --domain-name=<domain_name> --old-mailname=<old_mail_name> "
        "--new-mailname=<new_mail_name> [--mail-domain-disabled|-D]");
    auto options = helper.addOptions();
    domainNameOption(options)("old-mailname", po::value<std::string>(), "old mailname",
                              true)("new-mailname", po::value<std::string>(), "new mailname",
                                    true)("mail-domain-disabled,D", domainDisabledText, false);
    standardOptionsParse(helper, argc, argv);

    const std::string domain = asciiDomainOption(helper);
    const std::string oldName = stringOption(helper, "old-mailname");
    const std::string newName = stringOption(helper, "new-mailname");
    mailValidateExc(oldName, mailname_validators::mailname);
    mailValidateExc(newName, mailname_validators::mailname);

    MailnameManager::renameMailname(domain, oldName, newName);

    // Only whether a password came matters: the accounts move under the new name with the
    // password they have; without one the old accounts are dropped.
    int flags = 0;
    if (!environmentPassword(helper, flags)) {
        if (rm_mname_from_domains(oldName.c_str(), domain.c_str()) == -1)
            return 1;
    } else {
        const int renamed = mailAuthRename(oldName.c_str(), newName.c_str(), domain.c_str());
        std::vector<std::string> domainAliases;
        if (!domainAliasesOf(domain, domainAliases)) {
            uerr << "ERROR: unable get domain aliases for domain " << domain << std::endl;
            return 1;
        }
        for (const std::string& domainAlias : domainAliases) {
            if (mailAuthRename(oldName.c_str(), newName.c_str(), domainAlias.c_str()) == -1)
                return 1;
            MailnameManager::renameMailnameOnDomainAlias(domainAlias, oldName, newName);
        }
        if (renamed != 0)
            return renamed;
    }

    const std::string oldAddress = address(oldName, domain);
    const std::string newAddress = address(newName, domain);
    if (mass_control_handler_by_mailname(oldAddress.c_str(), newAddress.c_str(),
                                         HANDLER_ACTION_MOVE) != 0)
        uerr << "WARNING: unable to re-assign some of mail handlers from " << oldAddress << " to "
             << newAddress << std::endl;
    return 0;
}

int addMailbox(int argc, char** argv) {
    ProgramOptionsHelper helper("add mailname's mailbox", "--add-mailbox" MV_PASSWORD_USAGE_TAIL);
    parseMailnameCommand(helper, argc, argv, true);
    const MailnameTarget t = target(helper);

    MailnameManager::enableDelivery(t.domain, t.mailname);
    int flags = 0;
    const char* password = environmentPassword(helper, flags);
    return exitCode(set_passwd_for_domains(t.mailname.c_str(), t.domain.c_str(), password, flags));
}

int removeMailbox(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "remove mailname's mailbox",
        "--remove-mailbox --domain-name=<domain_name> --mailname=<mail_name>");
    parseMailnameCommand(helper, argc, argv, false);
    const MailnameTarget t = target(helper);

    MailnameManager::disableDelivery(t.domain, t.mailname);
    return exitCode(rm_mails_from_domains(t.mailname.c_str(), t.domain.c_str()));
}

int setPassword(int argc, char** argv) {
    ProgramOptionsHelper helper("set mailname's password", "--set-password" MV_PASSWORD_USAGE_TAIL);
    parseMailnameCommand(helper, argc, argv, true);
    // Taken from the environment before anything else can fail, so it is never left there.
    int flags = 0;
    const char* password = environmentPassword(helper, flags);
    const MailnameTarget t = target(helper);

    return exitCode(set_mass_postbox_passwd(t.mailname.c_str(), t.domain.c_str(), password, flags));
}

int setMailboxDiskQuota(int argc, char** argv) {
    ProgramOptionsHelper helper("set mailbox disk quota",
                                "--set-mailbox-disk-quota --domain-name=<domain_name> "
                                "--mailname=<mail_name> --disk-quota=<quota>");
    auto options = helper.addOptions();
    mailnameOptions(options)("disk-quota", po::value<long>(), "disk quota", true);
    standardOptionsParse(helper, argc, argv);
    const MailnameTarget t = target(helper);

    // A negative quota lifts the limit.
    MaildirPPManager::getInstance().setMailboxQuota(t.domain, t.mailname,
                                                    helper.variables()["disk-quota"].as<long>());
    return 0;
}

int getMailboxSize(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "get mailbox size",
        "--get-mailbox-size [--in-blocks] --domain-name=<domain_name> --mailname=<mail_name>");
    auto options = helper.addOptions();
    options("in-blocks", "count result in blocks rather than bytes", false);
    mailnameOptions(options);
    standardOptionsParse(helper, argc, argv);
    const MailnameTarget t = target(helper);

    const long long size = get_mbox_size(t.mailname.c_str(), t.domain.c_str(),
                                         helper.variables().count("in-blocks") ? 1 : 0);
    if (size < 0)
        return 1;
    std::cout << size << std::flush;
    return 0;
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
