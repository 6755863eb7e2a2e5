// The rename of a mail domain: its records in virtual_domains, virtual and vmailbox, and its mail
// root, move to the new name, in that order.
//
// Both names are checked first, so a name that could leave the mail root or hide a record is
// refused before anything changes. So is a new name that already is a mail domain or a domain
// alias: the undo turns every record at the new name back into the old name and would take that
// domain's records along. When a step fails, the table steps already done are undone, last first,
// and the step's own error reaches the caller; an undo that fails too is reported with the
// rollback message and the next undo still runs. The mailbox paths move only below the whole
// relative root followed by "/", so a domain whose name merely begins with the old one keeps its
// mailboxes; addresses move only when they end in "@" and the old name.
#include "postfix/DomainManager.h"

#include "mail/MaildirManager.h"
#include "mail/mail_database.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/ElementsFilter.h"
#include "postfix/KeyValueFilter.h"
#include "postfix/MailModelNames.h"
#include "postfix/PostfixError.h"
#include "postfix/RenameUndo.h"
#include "postfix/ReplaceDomainPart.h"
#include "postfix/ReplaceDomainPath.h"
#include "postfix/ReplaceElementFilterRef.h"
#include "postfix/TableNames.h"

#include <string>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

using database::ReplaceDomainPart;
using database::ReplaceDomainPath;
using Replace = database::ReplaceElementFilterRef;
using renameundo::undoFilter;
using renameundo::undoStep;

// The rollback message names this title for each of the three tables.
const char* const domainsTitle = "Postfix Virtual Domains Database";

// virtual_domains: the record D -> D/ of the domain becomes N -> N/. Key and value are each
// compared whole, so no other record changes and no value is rewritten as a list.
using DomainsFilter = database::KeyValueFilter<Replace, Replace>;
// virtual: every key and list element equal to the domain or ending in "@" and the domain.
using AliasesFilter = database::ElementsFilter<ReplaceDomainPart>;
// vmailbox: the key as in virtual, the value below the domain's relative root.
using MailboxFilter = database::KeyValueFilter<ReplaceDomainPart, ReplaceDomainPath>;

// The vmailbox step of a domain rename, forwards and, for its undo, backwards.
class SafeMailboxRenamer {
public:
    explicit SafeMailboxRenamer(const MaildirManager& storage) : storage_(storage) {}

    void rename(const std::string& from, const std::string& to) const {
        // The prefix ends at the root's own "/": "a.test/" is no beginning of "a.test.au/x".
        const std::string fromRoot = storage_.getDomainRelativeRoot(from) + "/";
        const std::string toRoot = storage_.getDomainRelativeRoot(to) + "/";
        DatabaseHelper::filterRecords(
            tables::virtualMailboxes,
            MailboxFilter(ReplaceDomainPart(from, to), ReplaceDomainPath(fromRoot, toRoot)));
    }

private:
    const MaildirManager& storage_;
};

// The new name must belong to nobody yet: not to a mail domain (a mail root, or a
// virtual_domains record) and not to a domain alias (its declaration in virtual).
void requireFreeDomainName(const std::string& oldName, const std::string& newName) {
    const char* owner =
        isMailDomain(newName) || DatabaseHelper::hasKey(tables::virtualDomains, newName)
            ? " is a mail domain"
        : DatabaseHelper::hasKey(tables::virtualAliases, newName) ? " is a domain alias"
                                                                  : nullptr;
    if (owner != nullptr) {
        throw PostfixDatabaseError("unable to rename the domain " + oldName + " to " + newName +
                                   ": " + newName + owner);
    }
}

} // namespace

void DomainManager::renameDomain(const std::string& oldName, const std::string& newName) {
    requireModelName("domain name", oldName);
    requireModelName("domain name", newName);
    if (oldName == newName) {
        return;
    }
    requireFreeDomainName(oldName, newName);
    MaildirManager& storage = MaildirManager::getInstance();
    // The filters refer to these strings; they live until the last undo has run.
    const std::string oldDomainValue = oldName + "/";
    const std::string newDomainValue = newName + "/";
    const SafeMailboxRenamer safeMailboxRenamer(storage);

    DatabaseHelper::filterRecords(
        tables::virtualDomains,
        DomainsFilter(Replace(oldName, newName), Replace(oldDomainValue, newDomainValue)));
    try {
        DatabaseHelper::filterRecords(tables::virtualAliases,
                                      AliasesFilter(ReplaceDomainPart(oldName, newName)));
        try {
            safeMailboxRenamer.rename(oldName, newName);
            try {
                storage.renameDomainRoot(oldName, newName);
            } catch (...) {
                undoStep(domainsTitle, [&] { safeMailboxRenamer.rename(newName, oldName); });
                throw;
            }
        } catch (...) {
            undoFilter(tables::virtualAliases, AliasesFilter(ReplaceDomainPart(newName, oldName)),
                       domainsTitle);
            throw;
        }
    } catch (...) {
        undoFilter(
            tables::virtualDomains,
            DomainsFilter(Replace(newName, oldName), Replace(newDomainValue, oldDomainValue)),
            domainsTitle);
        throw;
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik
