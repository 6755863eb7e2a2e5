// What a mail domain is in the lookup tables: the records that make it receive mail, the
// standard addresses every domain has, the catch-all or bounce for unknown names, and the
// records that wire a domain alias to it; and its mail root on disk.
//
// Only static operations, no state. Domain names arrive in their ASCII form and are compared
// byte for byte. The domain aliases of a domain, its mail names and their aliases are read from
// the panel database; a failing query has been logged there and leaves a shorter list, with
// which the operation goes on. Table and storage failures pass to the caller; steps already done
// stay done. The forms taking a BatchDatabaseHelper only describe their table changes to it;
// their twins without one use a batch in add mode that applies every change at once.
//
// Creating a domain drops the records left at its name only when the name is declared as an
// alias domain; creating an existing domain again keeps its mail names' and aliases' records.
//
// renameDomain is the one operation that undoes: its table rewrites are reversed, last first,
// when a later step fails, and an undo that fails too is reported on the diagnostics stream.
#ifndef MAILVANE_POSTFIX_DOMAINMANAGER_H
#define MAILVANE_POSTFIX_DOMAINMANAGER_H

#include "mail/OnRemoval.h"

#include <list>
#include <string>

namespace zavik {
namespace mail {
namespace postfix {

class BatchDatabaseHelper;

class DomainManager {
public:
    DomainManager() = delete;

    // The six local parts every domain answers to, in the order they are written.
    static const std::list<std::string>& standardNames();
    // What a standard name N maps to: N followed by this suffix, the local system.
    static const char* const localhostSuffix;
    // The value of the bounce record of a domain for message: a quoted pipe to the bounce
    // program, with the message (line feeds turned into blanks) quoted twice as its argument.
    static std::string bounceCommand(const std::string& message);

    static void createDomain(const std::string& domain, bool disabled);
    static void createDomain(const std::string& domain, long quota, bool disabled);
    static void removeDomain(const std::string& domain, OnRemoval mode);

    static void enableDomain(const std::string& domain);
    static void enableDomain(BatchDatabaseHelper& batch, const std::string& domain);
    static void disableDomain(const std::string& domain);

    static void createDomainRecord(BatchDatabaseHelper& batch, const std::string& domain,
                                   bool disabled);
    static void createStandardDomainAddresses(const std::string& domain);
    static void createStandardDomainAddresses(BatchDatabaseHelper& batch,
                                              const std::string& domain);
    static void removeStandardDomainAddresses(const std::string& domain);
    static void removeStandardDomainAddresses(BatchDatabaseHelper& batch,
                                              const std::string& domain);

    static void createCatchall(const std::string& domain, const std::string& target);
    static void createCatchall(BatchDatabaseHelper& batch, const std::string& domain,
                               const std::string& target);
    static void createCatchallFor(BatchDatabaseHelper& batch, const std::list<std::string>& domains,
                                  const std::string& target);
    static void removeCatchall(const std::string& domain);
    static void removeCatchall(BatchDatabaseHelper& batch, const std::string& domain);

    static void setBounce(const std::string& domain, const std::string& message);
    static void setBounce(BatchDatabaseHelper& batch, const std::string& domain,
                          const std::string& message);
    static void setBounceFor(BatchDatabaseHelper& batch, const std::list<std::string>& domains,
                             const std::string& message);

    static void createDomainAlias(const std::string& domain, const std::string& alias);
    static void createDomainAlias(BatchDatabaseHelper& batch, const std::string& domain,
                                  const std::string& alias);
    static void removeDomainAlias(const std::string& alias);
    static void renameDomainAlias(const std::string& oldAlias, const std::string& newAlias);

    static void removeDomainReferences(const std::string& domain, bool withSubdomains);

    // Gives the mail domain oldName the name newName in virtual_domains (newName -> newName/),
    // in every virtual key and list element at the domain, in its vmailbox records, and moves
    // its mail root. A new name that is a mail domain or a domain alias already is refused
    // before anything changes (PostfixDatabaseError). When a step fails, the table steps done
    // are undone and the step's error passes on. The panel and the authentication database are
    // not touched.
    static void renameDomain(const std::string& oldName, const std::string& newName);
};

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
