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
#include "mailvane/usage.h"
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

// The usage of the commands that take a password: the synopsis, then where the password comes
// from.
std::string passwordUsage(const char* word) {
    return commandUsage(word) +
           "\n        The noncrypted password is transferred in the environment variable "
           "VOP_PASSWORD,\n        or crypted password is transferred in the environment variable "
           "VOP_CRYPTED_PASSWORD";
}

const char* const domainDisabledText = "the domain is disabled (currently unused)";

struct MailnameTarget {
    std::string domain;
    std::string mailname;
};

// The domain in ASCII form and the checked mail name of a parsed command.
MailnameTarget target(const ProgramOptionsHelper& helper) {
    MailnameTarget t;
    t.domain = asciiDomainOption(helper);
    t.mailname = mailnameOption(helper, "mailname");
    return t;
}

// target, for a command that goes on to the domain's aliases: they are read before anything
// changes, so a panel that cannot list them, or lists a mail domain among them, fails the
// command with nothing changed. False after the message.
bool targetWithAliases(const ProgramOptionsHelper& helper, MailnameTarget& t) {
    t = target(helper);
    std::vector<std::string> domainAliases;
    return requireDomainAliases(t.domain, domainAliases);
}

// The password from the environment, or null; flags gets the bits the account is stored with.
// False, after the message, when the password cannot be stored as it came.
bool environmentPassword(const ProgramOptionsHelper& helper, const char*& password, int& flags) {
    password = nullptr;
    int crypted = 0;
    if (get_env_password(&password, &crypted) != 0)
        password = nullptr;
    flags = 0;
    if (password && crypted)
        flags |= MAIL_AUTH_ENCRYPTED;
    if (helper.variables().count("mail-domain-disabled"))
        flags |= MAIL_AUTH_DOMAIN_DISABLED;
    return mailAuthCheckPassword(password, flags) == 0;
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

// Whether the accounts of oldName can move to newName at the domain and each domain alias: the
// database can be read and, when they are to move, no account of newName is in the way (it
// would belong to someone else). An account already moved is how an earlier run ended. False
// after the message.
bool accountsMayMove(const std::string& domain, const std::vector<std::string>& domainAliases,
                     const std::string& oldName, const std::string& newName, bool moving) {
    std::vector<std::string> domains{domain};
    domains.insert(domains.end(), domainAliases.begin(), domainAliases.end());
    for (const std::string& at : domains) {
        const int oldAccount = mailAuthExists(oldName.c_str(), at.c_str());
        const int newAccount = mailAuthExists(newName.c_str(), at.c_str());
        if (oldAccount < 0 || newAccount < 0)
            return false;
        if (moving && oldAccount == 1 && newAccount == 1 && oldName != newName) {
            uerr << "ERROR: unable to rename " << address(oldName, at) << " to "
                 << address(newName, at) << ": the account " << address(newName, at)
                 << " already exists" << std::endl;
            return false;
        }
    }
    return true;
}

void removeHandlersOf(const std::string& addr) {
    if (mass_control_handler_by_mailname(addr.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "ERROR: unable to remove mail handler for " << addr << std::endl;
}

} // namespace

int addMailname(int argc, char** argv) {
    ProgramOptionsHelper helper("add a mailname", commandUsage("--add-mailname"));
    auto options = helper.addOptions();
    mailnameOptions(options)("disk-quota", po::value<long>(), "disk quota", false);
    standardOptionsParse(helper, argc, argv);

    MailnameTarget t;
    if (!targetWithAliases(helper, t))
        return 1;
    if (helper.variables().count("disk-quota"))
        MailnameManager::createMailname(t.domain, t.mailname,
                                        helper.variables()["disk-quota"].as<long>());
    else
        MailnameManager::createMailname(t.domain, t.mailname);
    return 0;
}

int removeMailname(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a mailname", commandUsage("--remove-mailname"));
    parseMailnameCommand(helper, argc, argv, false);
    MailnameTarget t;
    if (!targetWithAliases(helper, t))
        return 1;
    // The accounts go first: none of them may belong to someone else.
    MailnameManager::requireOwnMailname(t.domain, t.mailname);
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
    const std::string oldName = mailnameOption(helper, "old-mailname");
    const std::string newName = mailnameOption(helper, "new-mailname");

    // Everything the rename needs is read before its first change, so that a panel or an
    // authentication database that cannot be read fails it with nothing changed. Only whether a
    // password came matters: the accounts move under the new name with the password they have;
    // without one the old accounts are dropped.
    std::vector<std::string> domainAliases;
    if (!requireDomainAliases(domain, domainAliases))
        return 1;
    const char* password = nullptr;
    int flags = 0;
    (void)environmentPassword(helper, password, flags);
    if (!accountsMayMove(domain, domainAliases, oldName, newName, password != nullptr))
        return 1;
    for (const std::string& domainAlias : domainAliases)
        MailnameManager::requireRenameOnDomainAlias(domainAlias, oldName, newName);

    MailnameManager::renameMailname(domain, oldName, newName);

    if (password == nullptr) {
        if (rm_mname_from_domains(oldName.c_str(), domain.c_str()) == -1)
            return 1;
        // The records at the domain aliases follow the name whether or not it has accounts.
        for (const std::string& domainAlias : domainAliases)
            MailnameManager::renameMailnameOnDomainAlias(domainAlias, oldName, newName);
    } else {
        const int renamed = mailAuthRename(oldName.c_str(), newName.c_str(), domain.c_str());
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
    ProgramOptionsHelper helper("add mailname's mailbox", passwordUsage("--add-mailbox"));
    parseMailnameCommand(helper, argc, argv, true);
    MailnameTarget t;
    if (!targetWithAliases(helper, t))
        return 1;
    const char* password = nullptr;
    int flags = 0;
    if (!environmentPassword(helper, password, flags))
        return 1;

    MailnameManager::enableDelivery(t.domain, t.mailname);
    return exitCode(set_passwd_for_domains(t.mailname.c_str(), t.domain.c_str(), password, flags));
}

int removeMailbox(int argc, char** argv) {
    ProgramOptionsHelper helper("remove mailname's mailbox", commandUsage("--remove-mailbox"));
    parseMailnameCommand(helper, argc, argv, false);
    MailnameTarget t;
    if (!targetWithAliases(helper, t))
        return 1;

    MailnameManager::disableDelivery(t.domain, t.mailname);
    return exitCode(rm_mails_from_domains(t.mailname.c_str(), t.domain.c_str()));
}

int setPassword(int argc, char** argv) {
    ProgramOptionsHelper helper("set mailname's password", passwordUsage("--set-password"));
    parseMailnameCommand(helper, argc, argv, true);
    // Taken from the environment before anything else can fail, so it is never left there.
    const char* password = nullptr;
    int flags = 0;
    const bool storable = environmentPassword(helper, password, flags);
    MailnameTarget t;
    if (!targetWithAliases(helper, t) || !storable)
        return 1;

    return exitCode(set_mass_postbox_passwd(t.mailname.c_str(), t.domain.c_str(), password, flags));
}

int setMailboxDiskQuota(int argc, char** argv) {
    ProgramOptionsHelper helper("set mailbox disk quota", commandUsage("--set-mailbox-disk-quota"));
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
    ProgramOptionsHelper helper("get mailbox size", commandUsage("--get-mailbox-size"));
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
