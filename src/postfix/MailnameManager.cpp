// A mail name in the lookup tables, tied to its home, quota and ".qmail" file. Every name an
// operation is given is checked first, so a name that could leave the mail root or hide a record
// is refused before anything changes. Only renameMailname undoes anything: its two table
// rewrites are reversed, last first, when a later step fails; an undo that fails too is written
// to the diagnostics stream and the next undo still runs.
#include "postfix/MailnameManager.h"

#include "common/UtilityErrorStream.h"
#include "common/string.h"
#include "mail/DotQMailManager.h"
#include "mail/MaildirManager.h"
#include "mail/MaildirPPManager.h"
#include "mail/mail_database.h"
#include "postfix/BatchDatabaseHelper.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/ElementsFilter.h"
#include "postfix/KeyValueFilter.h"
#include "postfix/MailModelNames.h"
#include "postfix/PostfixError.h"
#include "postfix/ReplaceElementFilterRef.h"
#include "postfix/TableNames.h"

#include <exception>
#include <list>
#include <ostream>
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
    requireModelName("mail name", mailname);
}

std::string dotQMailPath(const std::string& domain, const std::string& mailname) {
    return MaildirManager::getInstance().getMailnameHome(domain, mailname) + "/.qmail";
}

// The mailbox value of a mail name: its home relative to the mail root, then "/Maildir/".
std::string mailboxValue(const MaildirManager& storage, const std::string& domain,
                         const std::string& mailname) {
    return storage.getMailnameRelativeHome(domain, mailname) + "/Maildir/";
}

// One undo step of a rename: its failure is only reported, so that the next one still runs and
// the error that started the undo is the one the caller sees.
template <class Filter>
void undoFilter(const std::string& table, const Filter& filter, const char* title) noexcept {
    try {
        DatabaseHelper::filterRecords(table, filter);
    } catch (...) {
        try {
            uerr << MailnameManager::doubleErrorHead << title << MailnameManager::doubleErrorTail
                 << std::endl;
        } catch (...) {
            // Nowhere left to report to.
        }
    }
}

void createHome(const std::string& domain, const std::string& mailname) {
    MaildirPPManager::getInstance().createMailnameHome(domain, mailname);
    DotQMailManager(dotQMailPath(domain, mailname)).reset();
}

} // namespace

void MailnameManager::createMailname(const std::string& domain, const std::string& mailname) {
    requireNames(domain, mailname);
    createHome(domain, mailname);
    MaildirPPManager::getInstance().removeMailboxQuota(domain, mailname);
    BatchDatabaseHelper batch(true, true);
    createMailnameRecord(batch, domain, mailname);
}

void MailnameManager::createMailname(const std::string& domain, const std::string& mailname,
                                     long quota) {
    requireNames(domain, mailname);
    createHome(domain, mailname);
    MaildirPPManager::getInstance().setMailboxQuota(domain, mailname, quota);
    BatchDatabaseHelper batch(true, true);
    createMailnameRecord(batch, domain, mailname);
}

void MailnameManager::createMailnameRecord(BatchDatabaseHelper& batch, const std::string& domain,
                                           const std::string& mailname) {
    requireNames(domain, mailname);
    const std::string self = addressOf(mailname, domain);
    const Records mailbox{{self, mailboxValue(MaildirManager::getInstance(), domain, mailname)}};
    batch.addChanges(tables::virtualMailboxes, mailbox.begin(), mailbox.end());

    Records aliases{{self, self}};
    for (const std::string& alias : domainAliasesOf(domain)) {
        aliases.emplace_back(addressOf(mailname, alias), self);
    }
    batch.addChanges(tables::virtualAliases, aliases.begin(), aliases.end());
}

void MailnameManager::removeMailname(const std::string& domain, const std::string& mailname,
                                     OnRemoval mode) {
    requireNames(domain, mailname);
    DatabaseHelper::removeRecord(tables::virtualMailboxes, addressOf(mailname, domain));
    for (const std::string& alias : domainAliasesOf(domain)) {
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
    requireModelName("mail name", newName);
    MaildirManager& storage = MaildirPPManager::getInstance();
    // The filters refer to these strings; they live until the last undo has run.
    const std::string oldAddress = addressOf(oldName, domain);
    const std::string newAddress = addressOf(newName, domain);
    const std::string oldMailbox = mailboxValue(storage, domain, oldName);
    const std::string newMailbox = mailboxValue(storage, domain, newName);

    using MailboxFilter = database::KeyValueFilter<Replace, Replace>;
    using AliasFilter = database::ElementsFilter<Replace>;

    // The undo turns every new address back into the old one, so it would take an existing
    // mail name's records along: a name already in use is refused before anything changes.
    if (oldAddress != newAddress && (DatabaseHelper::hasKey(tables::virtualMailboxes, newAddress) ||
                                     DatabaseHelper::hasKey(tables::virtualAliases, newAddress))) {
        throw PostfixDatabaseError("unable to rename " + oldAddress + " to " + newAddress + ": " +
                                   newAddress + " already exists");
    }

    DatabaseHelper::filterRecords(
        tables::virtualMailboxes,
        MailboxFilter(Replace(oldAddress, newAddress), Replace(oldMailbox, newMailbox)));
    try {
        DatabaseHelper::filterRecords(tables::virtualAliases,
                                      AliasFilter(Replace(oldAddress, newAddress)));
        try {
            storage.renameMailnameHome(domain, oldName, newName);
        } catch (...) {
            undoFilter(tables::virtualAliases, AliasFilter(Replace(newAddress, oldAddress)),
                       virtualTitle);
            throw;
        }
    } catch (...) {
        undoFilter(tables::virtualMailboxes,
                   MailboxFilter(Replace(newAddress, oldAddress), Replace(newMailbox, oldMailbox)),
                   vmailboxTitle);
        throw;
    }
}

void MailnameManager::renameMailnameOnDomainAlias(const std::string& aliasDomain,
                                                  const std::string& oldName,
                                                  const std::string& newName) {
    requireNames(aliasDomain, oldName);
    requireModelName("mail name", newName);
    const std::string oldAddress = addressOf(oldName, aliasDomain);
    const std::string newAddress = addressOf(newName, aliasDomain);
    DatabaseHelper::filterRecords(
        tables::virtualAliases, database::ElementsFilter<Replace>(Replace(oldAddress, newAddress)));
}

void MailnameManager::createMailAlias(const std::string& domain, const std::string& mailname,
                                      const std::string& alias) {
    BatchDatabaseHelper batch(true, true);
    createMailAlias(batch, domain, mailname, alias);
}

void MailnameManager::createMailAlias(BatchDatabaseHelper& batch, const std::string& domain,
                                      const std::string& mailname, const std::string& alias) {
    requireNames(domain, mailname);
    requireModelName("mail alias", alias);
    const std::string target = addressOf(mailname, domain);
    Records records{{addressOf(alias, domain), target}};
    for (const std::string& domainAlias : domainAliasesOf(domain)) {
        records.emplace_back(addressOf(alias, domainAlias), target);
    }
    batch.addChanges(tables::virtualAliases, records.begin(), records.end());
}

void MailnameManager::removeMailAlias(const std::string& domain, const std::string& mailname,
                                      const std::string& alias) {
    requireNames(domain, mailname);
    requireModelName("mail alias", alias);
    DatabaseHelper::removeRecord(tables::virtualAliases, addressOf(alias, domain));
    for (const std::string& domainAlias : domainAliasesOf(domain)) {
        DatabaseHelper::removeRecord(tables::virtualAliases, addressOf(alias, domainAlias));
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
