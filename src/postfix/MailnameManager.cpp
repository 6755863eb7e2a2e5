// A mail name in the lookup tables, tied to its home, quota and ".qmail" file. Every name an
// operation is given is checked first, so a name that could leave the mail root or hide a record
// is refused before anything changes. Only renameMailname undoes anything: its two table
// rewrites are reversed, last first, when a later step fails; an undo that fails too is written
// to the diagnostics stream and the next undo still runs.
#include "postfix/MailnameManager.h"

#include "common/string.h"
#include "mail/DotQMailManager.h"
#include "mail/MaildirManager.h"
#include "mail/MaildirPPManager.h"
#include "mail/mail_database.h"
#include "postfix/AddressOwners.h"
#include "postfix/BatchDatabaseHelper.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/ElementsFilter.h"
#include "postfix/KeyValueFilter.h"
#include "postfix/MailModelNames.h"
#include "postfix/PostfixError.h"
#include "postfix/RenameUndo.h"
#include "postfix/ReplaceElementFilterRef.h"
#include "postfix/TableNames.h"

#include <sys/stat.h>

#include <exception>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {

const char* const MailnameManager::doubleErrorHead = "CRITICAL ERROR: Unable to properly restore ";
const char* const MailnameManager::doubleErrorTail =
    " used by Zavik.\nMail system may be not usable at the moment and it cannot be repaired "
    "automatically.\nConstact Quilmar support to resolve this issue.";

namespace {

using Record = std::pair<std::string, std::string>;
using Records = std::vector<Record>;
using Replace = database::ReplaceElementFilterRef;
using renameundo::undoFilter;

const char* const virtualTitle = "Postfix Virtual Aliases Database";
const char* const vmailboxTitle = "Postfix Virtual Mailboxes Database";

std::string addressOf(const std::string& mailname, const std::string& domain) {
    return mailname + "@" + domain;
}

std::list<std::string> domainAliasesOf(const std::string& domain) {
    std::list<std::string> aliases;
    append_domainaliases_by_domain(aliases, domain);
    return aliases;
}

void requireNames(const std::string& domain, const std::string& mailname) {
    requireModelName("domain name", domain);
    requireLocalPart("mail name", mailname);
}

std::string dotQMailPath(const std::string& domain, const std::string& mailname) {
    return MaildirManager::getInstance().getMailnameHome(domain, mailname) + "/.qmail";
}

// The mailbox value of a mail name: its home relative to the mail root, then "/Maildir/".
std::string mailboxValue(const MaildirManager& storage, const std::string& domain,
                         const std::string& mailname) {
    return storage.getMailnameRelativeHome(domain, mailname) + "/Maildir/";
}

// local at the domain, then at each of its domain aliases.
std::vector<std::string> addressesAt(const std::string& local, const std::string& domain,
                                     const std::list<std::string>& domainAliases) {
    std::vector<std::string> addresses{addressOf(local, domain)};
    for (const std::string& alias : domainAliases) {
        addresses.push_back(addressOf(local, alias));
    }
    return addresses;
}

// A mail name's addresses in virtual are its own or nobody's (or the domain's standard ones).
void requireMailnameAddresses(const std::string& action, const std::string& domain,
                              const std::string& mailname,
                              const std::list<std::string>& domainAliases) {
    const std::string self = addressOf(mailname, domain);
    requireOwnAddresses(action + " " + self, self, addressesAt(mailname, domain, domainAliases));
}

// An alias's addresses are no mailbox and no other mail name's alias.
void requireAliasAddresses(const std::string& action, const std::string& domain,
                           const std::string& mailname, const std::string& alias,
                           const std::list<std::string>& domainAliases) {
    const std::string target = addressOf(mailname, domain);
    const std::string address = addressOf(alias, domain);
    requireOwnAddresses(action + " " + address + " of " + target, target,
                        addressesAt(alias, domain, domainAliases), {address});
}

void addMailnameRecords(BatchDatabaseHelper& batch, const std::string& domain,
                        const std::string& mailname, const std::list<std::string>& domainAliases) {
    const std::string self = addressOf(mailname, domain);
    const Records mailbox{{self, mailboxValue(MaildirManager::getInstance(), domain, mailname)}};
    batch.addChanges(tables::virtualMailboxes, mailbox.begin(), mailbox.end());

    Records aliases;
    for (const std::string& address : addressesAt(mailname, domain, domainAliases)) {
        aliases.emplace_back(address, self);
    }
    batch.addChanges(tables::virtualAliases, aliases.begin(), aliases.end());
}

// Whether anything, a link included, is at path.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void createHome(const std::string& domain, const std::string& mailname) {
    MaildirPPManager::getInstance().createMailnameHome(domain, mailname);
    DotQMailManager(dotQMailPath(domain, mailname)).reset();
}

} // namespace

void MailnameManager::createMailname(const std::string& domain, const std::string& mailname) {
    requireNames(domain, mailname);
    const std::list<std::string> aliases = domainAliasesOf(domain);
    requireMailnameAddresses("unable to add mail name", domain, mailname, aliases);
    createHome(domain, mailname);
    MaildirPPManager::getInstance().removeMailboxQuota(domain, mailname);
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    addMailnameRecords(batch, domain, mailname, aliases);
}

void MailnameManager::createMailname(const std::string& domain, const std::string& mailname,
                                     long quota) {
    requireNames(domain, mailname);
    const std::list<std::string> aliases = domainAliasesOf(domain);
    requireMailnameAddresses("unable to add mail name", domain, mailname, aliases);
    createHome(domain, mailname);
    MaildirPPManager::getInstance().setMailboxQuota(domain, mailname, quota);
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    addMailnameRecords(batch, domain, mailname, aliases);
}

void MailnameManager::createMailnameRecord(BatchDatabaseHelper& batch, const std::string& domain,
                                           const std::string& mailname) {
    requireNames(domain, mailname);
    const std::list<std::string> aliases = domainAliasesOf(domain);
    requireMailnameAddresses("unable to add mail name", domain, mailname, aliases);
    addMailnameRecords(batch, domain, mailname, aliases);
}

void MailnameManager::requireOwnMailname(const std::string& domain, const std::string& mailname) {
    requireNames(domain, mailname);
    requireMailnameAddresses("unable to remove mail name", domain, mailname,
                             domainAliasesOf(domain));
}

void MailnameManager::removeMailname(const std::string& domain, const std::string& mailname,
                                     OnRemoval mode) {
    requireNames(domain, mailname);
    const std::list<std::string> aliases = domainAliasesOf(domain);
    requireMailnameAddresses("unable to remove mail name", domain, mailname, aliases);
    DatabaseHelper::removeRecord(tables::virtualMailboxes, addressOf(mailname, domain));
    for (const std::string& alias : aliases) {
        DatabaseHelper::removeRecord(tables::virtualAliases, addressOf(mailname, alias));
    }
    DatabaseHelper::removeRecord(tables::virtualAliases, addressOf(mailname, domain));

    MaildirManager& storage = MaildirPPManager::getInstance();
    if (mode == RemoveMail) {
        try {
            storage.removeMailnameHome(domain, mailname);
        } catch (const std::exception&) {
            // What could not be deleted is kept under the backup name below instead.
        }
        storage.backupMailnameHome(domain, mailname);
    } else if (mode == BackupMail) {
        storage.backupMailnameHome(domain, mailname);
    }
}

void MailnameManager::renameMailname(const std::string& domain, const std::string& oldName,
                                     const std::string& newName) {
    requireNames(domain, oldName);
    requireLocalPart("mail name", newName);
    MaildirManager& storage = MaildirPPManager::getInstance();
    // The filters refer to these strings; they live until the last undo has run.
    const std::string oldAddress = addressOf(oldName, domain);
    const std::string newAddress = addressOf(newName, domain);
    const std::string oldMailbox = mailboxValue(storage, domain, oldName);
    const std::string newMailbox = mailboxValue(storage, domain, newName);

    using MailboxFilter = database::KeyValueFilter<Replace, Replace>;
    using AliasFilter = database::ElementsFilter<Replace>;

    // Each step is done only where the old name still holds it, so a run that was cut short is
    // finished by running it again. The undo turns every new address back into the old one, so
    // it would take along the records of a name already in use: where a step is still to do and
    // the new address is held already, it belongs to someone else and nothing changes.
    const std::vector<std::string> both{oldAddress, newAddress};
    const auto mailboxes = DatabaseHelper::lookup(tables::virtualMailboxes, both);
    const auto aliases = DatabaseHelper::lookup(tables::virtualAliases, both);
    const bool renameMailboxes = mailboxes.count(oldAddress) != 0;
    const bool renameAliases = aliases.count(oldAddress) != 0;
    if (oldAddress != newAddress &&
        ((renameMailboxes && (mailboxes.count(newAddress) || aliases.count(newAddress))) ||
         (renameAliases && aliases.count(newAddress)))) {
        throw PostfixDatabaseError("unable to rename " + oldAddress + " to " + newAddress + ": " +
                                   newAddress + " already exists");
    }
    if (oldAddress == newAddress) {
        return;
    }

    if (renameMailboxes) {
        DatabaseHelper::filterRecords(
            tables::virtualMailboxes,
            MailboxFilter(Replace(oldAddress, newAddress), Replace(oldMailbox, newMailbox)));
    }
    try {
        if (renameAliases) {
            DatabaseHelper::filterRecords(tables::virtualAliases,
                                          AliasFilter(Replace(oldAddress, newAddress)));
        }
        try {
            // A home already moved is where an earlier run got to; with neither home there the
            // rename itself reports what is missing.
            if (exists(storage.getMailnameHome(domain, oldName)) ||
                !exists(storage.getMailnameHome(domain, newName))) {
                storage.renameMailnameHome(domain, oldName, newName);
            }
        } catch (...) {
            if (renameAliases) {
                undoFilter(tables::virtualAliases, AliasFilter(Replace(newAddress, oldAddress)),
                           virtualTitle);
            }
            throw;
        }
    } catch (...) {
        if (renameMailboxes) {
            undoFilter(
                tables::virtualMailboxes,
                MailboxFilter(Replace(newAddress, oldAddress), Replace(newMailbox, oldMailbox)),
                vmailboxTitle);
        }
        throw;
    }
}

namespace {

// Whether the old address at the domain alias is still a key to rename; throws when the new one
// is a key too.
bool renameOnDomainAliasToDo(const std::string& aliasDomain, const std::string& oldName,
                             const std::string& newName) {
    requireNames(aliasDomain, oldName);
    requireLocalPart("mail name", newName);
    const std::string oldAddress = addressOf(oldName, aliasDomain);
    const std::string newAddress = addressOf(newName, aliasDomain);
    if (oldAddress == newAddress) {
        return false;
    }
    const auto found = DatabaseHelper::lookup(tables::virtualAliases,
                                              std::vector<std::string>{oldAddress, newAddress});
    if (found.count(oldAddress) == 0) {
        return false;
    }
    if (found.count(newAddress) != 0) {
        throw PostfixDatabaseError("unable to rename " + oldAddress + " to " + newAddress + ": " +
                                   newAddress + " already exists");
    }
    return true;
}

} // namespace

void MailnameManager::requireRenameOnDomainAlias(const std::string& aliasDomain,
                                                 const std::string& oldName,
                                                 const std::string& newName) {
    (void)renameOnDomainAliasToDo(aliasDomain, oldName, newName);
}

void MailnameManager::renameMailnameOnDomainAlias(const std::string& aliasDomain,
                                                  const std::string& oldName,
                                                  const std::string& newName) {
    if (!renameOnDomainAliasToDo(aliasDomain, oldName, newName)) {
        return;
    }
    const std::string oldAddress = addressOf(oldName, aliasDomain);
    const std::string newAddress = addressOf(newName, aliasDomain);
    DatabaseHelper::filterRecords(
        tables::virtualAliases, database::ElementsFilter<Replace>(Replace(oldAddress, newAddress)));
}

void MailnameManager::createMailAlias(const std::string& domain, const std::string& mailname,
                                      const std::string& alias) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    createMailAlias(batch, domain, mailname, alias);
}

void MailnameManager::createMailAlias(BatchDatabaseHelper& batch, const std::string& domain,
                                      const std::string& mailname, const std::string& alias) {
    requireNames(domain, mailname);
    requireLocalPart("mail alias", alias);
    const std::list<std::string> aliases = domainAliasesOf(domain);
    requireAliasAddresses("unable to add alias", domain, mailname, alias, aliases);
    const std::string target = addressOf(mailname, domain);
    Records records;
    for (const std::string& address : addressesAt(alias, domain, aliases)) {
        records.emplace_back(address, target);
    }
    batch.addChanges(tables::virtualAliases, records.begin(), records.end());
}

void MailnameManager::removeMailAlias(const std::string& domain, const std::string& mailname,
                                      const std::string& alias) {
    requireNames(domain, mailname);
    requireLocalPart("mail alias", alias);
    const std::list<std::string> aliases = domainAliasesOf(domain);
    requireAliasAddresses("unable to remove alias", domain, mailname, alias, aliases);
    for (const std::string& address : addressesAt(alias, domain, aliases)) {
        DatabaseHelper::removeRecord(tables::virtualAliases, address);
    }
}

void MailnameManager::addForward(const std::string& domain, const std::string& mailname,
                                 const std::string& address) {
    requireNames(domain, mailname);
    DotQMailManager(dotQMailPath(domain, mailname)).addRedirect(address, DotQMailManager::End);
}

void MailnameManager::removeForward(const std::string& domain, const std::string& mailname,
                                    const std::string& address) {
    requireNames(domain, mailname);
    DotQMailManager(dotQMailPath(domain, mailname)).removeRedirect(address);
}

void MailnameManager::enableDelivery(const std::string& domain, const std::string& mailname) {
    requireNames(domain, mailname);
    DotQMailManager(dotQMailPath(domain, mailname)).enableDelivery();
}

void MailnameManager::disableDelivery(const std::string& domain, const std::string& mailname) {
    requireNames(domain, mailname);
    DotQMailManager(dotQMailPath(domain, mailname)).disableDelivery();
}

} // namespace postfix
} // namespace mail
} // namespace zavik
