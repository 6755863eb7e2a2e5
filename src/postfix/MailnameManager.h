// What a mail name is in the lookup tables, tied to its home directory, its quota and its
// ".qmail" file: the mailbox record, the address mapped to itself, and the records that let each
// mail alias and each domain alias of its domain reach it.
//
// Only static operations, no state; the domain comes first, then the mail name. Domain aliases
// are read from the panel database (a failing query leaves fewer alias records; the operation
// goes on). An operation that would give an address of another owner to this mail name, or take
// one from its owner, is refused before it changes anything (PostfixDatabaseError naming the
// address and its owner). Table, storage and ".qmail" failures pass to the caller; nothing is
// undone, except that renameMailname restores the tables it changed when a later step fails (and
// says so on the diagnostics stream when even that fails). A rename does only the steps the old
// name still holds, so one cut short is finished by running it again.
#ifndef MAILVANE_POSTFIX_MAILNAMEMANAGER_H
#define MAILVANE_POSTFIX_MAILNAMEMANAGER_H

#include "mail/OnRemoval.h"

#include <string>

namespace zavik {
namespace mail {
namespace postfix {

class BatchDatabaseHelper;

class MailnameManager {
public:
    MailnameManager() = delete;

    // The rollback message: head + table title + tail, then a line end.
    static const char* const doubleErrorHead;
    static const char* const doubleErrorTail;

    static void createMailname(const std::string& domain, const std::string& mailname);
    static void createMailname(const std::string& domain, const std::string& mailname, long quota);
    static void createMailnameRecord(BatchDatabaseHelper& batch, const std::string& domain,
                                     const std::string& mailname);
    static void removeMailname(const std::string& domain, const std::string& mailname,
                               OnRemoval mode);
    // What removeMailname refuses first, for callers that change other stores before it: an
    // address of the mail name at the domain or a domain alias that belongs to someone else
    // (PostfixDatabaseError). Reads only.
    static void requireOwnMailname(const std::string& domain, const std::string& mailname);
    static void renameMailname(const std::string& domain, const std::string& oldName,
                               const std::string& newName);
    // The rename of the name's records at a domain alias: done only while the old address is a
    // key there, so a second run finds it done. Refused (PostfixDatabaseError, nothing changed)
    // when both the old and the new address are keys there: the new one belongs to someone
    // else. requireRenameOnDomainAlias is that check alone, for callers that check every alias
    // before their first change. Reads only.
    static void requireRenameOnDomainAlias(const std::string& aliasDomain,
                                           const std::string& oldName, const std::string& newName);
    static void renameMailnameOnDomainAlias(const std::string& aliasDomain,
                                            const std::string& oldName, const std::string& newName);

    static void createMailAlias(const std::string& domain, const std::string& mailname,
                                const std::string& alias);
    static void createMailAlias(BatchDatabaseHelper& batch, const std::string& domain,
                                const std::string& mailname, const std::string& alias);
    static void removeMailAlias(const std::string& domain, const std::string& mailname,
                                const std::string& alias);

    static void addForward(const std::string& domain, const std::string& mailname,
                           const std::string& address);
    static void removeForward(const std::string& domain, const std::string& mailname,
                              const std::string& address);
    static void enableDelivery(const std::string& domain, const std::string& mailname);
    static void disableDelivery(const std::string& domain, const std::string& mailname);
};

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
