// The mail domain in the lookup tables and on disk. Each operation first checks every name it
// was given, so a name that could leave the mail root or hide a record is refused before any
// table or directory changes. After that, steps run in their fixed order and what one step did
// stays done when a later one fails; table and storage errors pass to the caller unchanged.
#include "postfix/DomainManager.h"

#include "common/sh_quoting.h"
#include "common/string.h"
#include "mail/MaildirManager.h"
#include "mail/MaildirPPManager.h"
#include "mail/mail_database.h"
#include "postfix/AddressOwners.h"
#include "postfix/BatchDatabaseHelper.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/ElementsFilter.h"
#include "postfix/MailModelNames.h"
#include "postfix/NotInDomainFilter.h"
#include "postfix/PostfixError.h"
#include "postfix/ReplaceDomainPart.h"
#include "postfix/TableNames.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

using Record = std::pair<std::string, std::string>;
using Records = std::vector<Record>;

// setBounceFor writes a local alias under this prefix plus the domain (for "a.test",
// "_zavik_bounce_a.test") and points the virtual catch-all "@a.test" at that name plus
// localhostSuffix.
const char* const bouncePrefix = "_zavik_bounce_";
// bounceCommand wraps this path as the pipe target of every bounce record.
const char* const bounceProgram = "/usr/lib/zavik-9.0/bouncemessage";

// local + "@" + domain.
std::string addressOf(const std::string& local, const std::string& domain) {
    std::string address;
    address.reserve(local.size() + 1 + domain.size());
    return address.append(local).append(1, '@').append(domain);
}

// Deleter for the panel lists; std::unique_ptr calls it only for a non-null pointer, so a null
// list never reaches free_array.
struct ListFree {
    void operator()(char** list) const noexcept { free_array(list); }
};

// The strings of a panel list, which is released here. A failed query (already logged) throws
// PostfixDatabaseError: an empty list would be taken for a domain without mail names.
std::vector<std::string> takeList(int rc, char** list, const std::string& what) {
    // The owner is taken before rc is checked, so the list is released on the throw below as well
    // as on return.
    const std::unique_ptr<char*, ListFree> owner(list);
    std::vector<std::string> out;
    if (rc != 0) {
        throw PostfixDatabaseError("unable to read " + what + " from the panel database");
    }
    // A null list or one whose first entry is null gives an empty vector; only a nonzero rc
    // throws.
    for (char** item = list; item != nullptr && *item != nullptr; ++item) {
        out.emplace_back(*item);
    }
    return out;
}

std::vector<std::string> mailnamesOf(const std::string& domain) {
    char** list = nullptr;
    // The list goes straight to takeList, which owns it from here on.
    const int rc = get_mailnames_by_domain(nullptr, &list, domain.c_str());
    return takeList(rc, list, "the mail names of " + domain);
}

std::vector<std::string> mailAliasesOf(const std::string& mailname, const std::string& domain) {
    char** list = nullptr;
    const int rc = get_aliases_by_mailname(nullptr, &list, mailname.c_str(), domain.c_str());
    return takeList(rc, list, "the aliases of " + mailname + "@" + domain);
}

// The domain first, then its aliases.
std::list<std::string> withAliases(const std::string& domain) {
    // Every catch-all and bounce operation gets its domain list from here, so the main domain's
    // record is always formed first.
    std::list<std::string> domains{domain};
    append_domainaliases_by_domain(domains, domain);
    return domains;
}

void requireDomain(const std::string& domain) {
    // Each public operation calls this before its first change, so a refused name leaves tables
    // and disk untouched.
    requireModelName("domain name", domain);
}

// Before a domain's records are written: the records of an alias domain of that name (declared
// by the key D in virtual) are dropped. A domain that is no alias domain keeps its records, so
// creating a domain again never takes its mail names' and aliases' records away.
void dropAliasDomainRecords(const std::string& domain) {
    // An alias domain is declared by the record alias -> 1 that createDomainAlias writes, so a
    // bare-domain key in virtual marks one; removeDomainAlias then rewrites virtual in one filter
    // run.
    if (DatabaseHelper::hasKey(tables::virtualAliases, domain)) {
        DomainManager::removeDomainAlias(domain);
    }
}

// The whole list is checked before any record is formed, so one bad alias name fails the call with
// nothing handed to the batch.
void requireDomains(const std::list<std::string>& domains) {
    for (const std::string& domain : domains) {
        requireDomain(domain);
    }
}

} // namespace

const char* const DomainManager::localhostSuffix = "@localhost.localdomain";

const std::list<std::string>& DomainManager::standardNames() {
    // Built once on first use; createStandardDomainAddresses and removeStandardDomainAddresses
    // both walk it, so they form the same six keys.
    static const std::list<std::string> names{"postmaster", "mailer-daemon", "root",
                                              "anonymous",  "drweb",         "kluser"};
    return names;
}

std::string DomainManager::bounceCommand(const std::string& message) {
    std::string command = std::string("\"|") + bounceProgram;
    // An empty message gives the bare pipe with no argument.
    if (!message.empty()) {
        std::string text = message;
        for (char& c : text) {
            // Record values may not hold LF (DatabaseHelper refuses them), so "Gone\nbye" becomes
            // "Gone bye" before quoting.
            if (c == '\n') {
                c = ' ';
            }
        }
        command += ' ';
        command += sh_quote(sh_quote(text));
    }
    command += '"';
    return command;
}

void DomainManager::createDomain(const std::string& domain, bool disabled) {
    requireDomain(domain);
    // The mail root is made before any table change; if a later step throws, the root stays.
    MaildirManager::getInstance().createDomainRoot(domain);
    // This runs before the new records are added, so the alias domain's records cannot outlive
    // them or merge with them.
    dropAliasDomainRecords(domain);
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    createDomainRecord(batch, domain, disabled);
}

void DomainManager::createDomain(const std::string& domain, long quota, bool disabled) {
    requireDomain(domain);
    MaildirPPManager& storage = MaildirPPManager::getInstance();
    storage.createDomainRoot(domain);
    // The quota is set on the new root before the tables name the domain.
    storage.setDomainQuota(domain, quota);
    dropAliasDomainRecords(domain);
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    createDomainRecord(batch, domain, disabled);
}

void DomainManager::removeDomain(const std::string& domain, OnRemoval mode) {
    requireDomain(domain);
    // The record that makes the domain receive mail goes first, before its mail root is removed or
    // backed up.
    DatabaseHelper::removeRecord(tables::virtualDomains, domain);
    // Any other mode leaves the mail root where it is.
    if (mode == RemoveMail) {
        MaildirManager::getInstance().removeDomainRoot(domain);
    } else if (mode == BackupMail) {
        MaildirManager::getInstance().backupDomainRoot(domain);
    }
    // false: only the domain itself is filtered, not its subdomains.
    removeDomainReferences(domain, false);
}

void DomainManager::enableDomain(const std::string& domain) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    enableDomain(batch, domain);
}

void DomainManager::enableDomain(BatchDatabaseHelper& batch, const std::string& domain) {
    requireDomain(domain);
    // The value is the domain's relative path, "a.test" giving a.test/.
    batch.addChange(tables::virtualDomains, domain, domain + "/");
    createStandardDomainAddresses(batch, domain);
}

void DomainManager::disableDomain(const std::string& domain) {
    requireDomain(domain);
    // Catch-all, bounce and mail name records stay; only the virtual_domains record and the
    // standard addresses go.
    DatabaseHelper::removeRecord(tables::virtualDomains, domain);
    removeStandardDomainAddresses(domain);
}

void DomainManager::createDomainRecord(BatchDatabaseHelper& batch, const std::string& domain,
                                       bool disabled) {
    requireDomain(domain);
    // A disabled domain still gets its standard addresses, but no virtual_domains record.
    createStandardDomainAddresses(batch, domain);
    if (!disabled) {
        enableDomain(batch, domain);
    }
}

void DomainManager::createStandardDomainAddresses(const std::string& domain) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    createStandardDomainAddresses(batch, domain);
}

void DomainManager::createStandardDomainAddresses(BatchDatabaseHelper& batch,
                                                  const std::string& domain) {
    requireDomain(domain);
    Records records;
    for (const std::string& name : standardNames()) {
        records.emplace_back(addressOf(name, domain), name + localhostSuffix);
    }
    batch.addChanges(tables::virtualAliases, records.begin(), records.end());
}

void DomainManager::removeStandardDomainAddresses(const std::string& domain) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    removeStandardDomainAddresses(batch, domain);
}

void DomainManager::removeStandardDomainAddresses(BatchDatabaseHelper& batch,
                                                  const std::string& domain) {
    requireDomain(domain);
    std::vector<std::string> keys;
    for (const std::string& name : standardNames()) {
        keys.push_back(addressOf(name, domain));
    }
    batch.removeChanges(tables::virtualAliases, keys.begin(), keys.end());
}

void DomainManager::createCatchall(const std::string& domain, const std::string& target) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    createCatchall(batch, domain, target);
}

void DomainManager::createCatchall(BatchDatabaseHelper& batch, const std::string& domain,
                                   const std::string& target) {
    requireDomain(domain);
    createCatchallFor(batch, withAliases(domain), target);
}

void DomainManager::createCatchallFor(BatchDatabaseHelper& batch,
                                      const std::list<std::string>& domains,
                                      const std::string& target) {
    requireDomains(domains);
    Records records;
    for (const std::string& domain : domains) {
        // Catch-all key form: "@a.test" -> target, one record for the domain and one for each of
        // its aliases.
        records.emplace_back("@" + domain, target);
    }
    batch.addChanges(tables::virtualAliases, records.begin(), records.end());
}

void DomainManager::removeCatchall(const std::string& domain) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    removeCatchall(batch, domain);
}

void DomainManager::removeCatchall(BatchDatabaseHelper& batch, const std::string& domain) {
    requireDomain(domain);
    std::list<std::string> aliases;
    // Only the aliases are listed here; the domain's own key is appended last.
    append_domainaliases_by_domain(aliases, domain);
    std::vector<std::string> keys;
    for (const std::string& alias : aliases) {
        keys.push_back("@" + alias);
    }
    keys.push_back("@" + domain);
    batch.removeChanges(tables::virtualAliases, keys.begin(), keys.end());
}

void DomainManager::setBounce(const std::string& domain, const std::string& message) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    setBounce(batch, domain, message);
}

void DomainManager::setBounce(BatchDatabaseHelper& batch, const std::string& domain,
                              const std::string& message) {
    requireDomain(domain);
    setBounceFor(batch, withAliases(domain), message);
}

void DomainManager::setBounceFor(BatchDatabaseHelper& batch, const std::list<std::string>& domains,
                                 const std::string& message) {
    requireDomains(domains);
    // The command is built once and shared by every domain's local alias record.
    const std::string command = bounceCommand(message);
    for (const std::string& domain : domains) {
        // The local alias targets go into the batch before the virtual records that point at them.
        batch.addChange(tables::localAliases, bouncePrefix + domain, command);
    }
    Records records;
    for (const std::string& domain : domains) {
        records.emplace_back("@" + domain, bouncePrefix + domain + localhostSuffix);
    }
    batch.addChanges(tables::virtualAliases, records.begin(), records.end());
}

void DomainManager::createDomainAlias(const std::string& domain, const std::string& alias) {
    BatchDatabaseHelper batch(BatchMode::add, BatchTiming::immediate);
    createDomainAlias(batch, domain, alias);
}

void DomainManager::createDomainAlias(BatchDatabaseHelper& batch, const std::string& domain,
                                      const std::string& alias) {
    requireDomain(domain);
    requireDomain(alias);
    requireDomainAliasOf("unable to add the domain alias " + alias + " to " + domain, domain,
                         alias);
    // The panel's lists are read before the first change, so that one that cannot be read
    // fails the alias with nothing written.
    Records records;
    // The declaration record; hasKey on the alias name finds it in dropAliasDomainRecords and
    // renameDomainAlias.
    records.emplace_back(alias, "1");
    for (const std::string& mailname : mailnamesOf(domain)) {
        const std::string address = addressOf(mailname, domain);
        for (const std::string& mailAlias : mailAliasesOf(mailname, domain)) {
            records.emplace_back(addressOf(mailAlias, alias), address);
        }
        records.emplace_back(addressOf(mailname, alias), address);
    }
    // The alias domain's standard addresses go into the batch ahead of its mail name records.
    createStandardDomainAddresses(batch, alias);
    batch.addChanges(tables::virtualAliases, records.begin(), records.end());
}

void DomainManager::removeDomainAlias(const std::string& alias) {
    requireDomain(alias);
    // One filter run over virtual: the table is rebuilt from the lines the filter keeps and
    // replaced whole.
    DatabaseHelper::filterRecords(
        tables::virtualAliases,
        database::ElementsFilter<database::NotInDomainFilter>(database::NotInDomainFilter(alias)));
}

void DomainManager::renameDomainAlias(const std::string& oldAlias, const std::string& newAlias) {
    requireDomain(oldAlias);
    requireDomain(newAlias);
    // The new name's records would merge with those of the mail domain or alias domain that has
    // it already.
    if (oldAlias != newAlias) {
        // isMailDomain is asked first; virtual is consulted only when the name is not a mail
        // domain.
        const char* owner = isMailDomain(newAlias) ? " is a mail domain"
                            : DatabaseHelper::hasKey(tables::virtualAliases, newAlias)
                                ? " is a domain alias already"
                                : nullptr;
        if (owner != nullptr) {
            throw PostfixDatabaseError("unable to rename the domain alias " + oldAlias + " to " +
                                       newAlias + ": " + newAlias + owner);
        }
    }
    // Equal names skip the ownership check but still rebuild virtual once.
    DatabaseHelper::filterRecords(tables::virtualAliases,
                                  database::ElementsFilter<database::ReplaceDomainPart>(
                                      database::ReplaceDomainPart(oldAlias, newAlias)));
}

void DomainManager::removeDomainReferences(const std::string& domain, bool withSubdomains) {
    requireDomain(domain);
    // The same filter object serves both tables, so both are filtered by the same domain and
    // withSubdomains setting.
    const database::ElementsFilter<database::NotInDomainFilter> filter(
        database::NotInDomainFilter(domain, withSubdomains));
    DatabaseHelper::filterRecords(tables::virtualAliases, filter);
    // virtual is rewritten first; if the vmailbox run fails, the virtual rewrite stays done.
    DatabaseHelper::filterRecords(tables::virtualMailboxes, filter);
}

} // namespace postfix
} // namespace mail
} // namespace zavik
