// Panel mail queries: the relations the panel database knows and the mail back end does not
// keep itself (the aliases of a domain, the mail names of a domain, the aliases of a mail name,
// the domain of an alias domain), and the operations that apply one change of the mail
// authentication database to a name and to every alias of it, so that an account answers
// under each of them.
//
// Every value placed into a panel query is escaped for the connection, so a name is looked up
// literally. Functions return -1 on failure, after logging the reason through zavik_log; a
// failure undoes nothing done before it. Lists are string lists (a heap array of heap strings
// ended by a null pointer, released with free_array); a query without rows gives a null list,
// and rows whose value is NULL are left out.
#ifndef MAILVANE_MAIL_MAIL_DATABASE_H
#define MAILVANE_MAIL_MAIL_DATABASE_H

#include <mysql.h>

#include <list>
#include <string>

// Runs query and gives the first column of every row through out. A null conn means a
// connection of its own, opened and closed here. 0 or -1.
int exec_mysql_query(MYSQL* conn, const char* query, char*** out);

// The list queries: 0 with the list (null when there is none) through out, or -1.
int get_domaliases_by_domain(MYSQL* conn, char*** out, const char* domain);
int get_aliases_by_mailname(MYSQL* conn, char*** out, const char* mailname, const char* domain);
int get_mailnames_by_domain(MYSQL* conn, char*** out, const char* domain);
// The domain that alias belongs to, as a heap string for free(); out is left untouched when
// alias is no domain alias. 0 or -1.
int get_domain_by_domainalias(MYSQL* conn, char** out, const char* alias);

// The alias-wide operations give 1 when aliases were processed, 0 when the lookup found none
// (nothing beyond the first step was done), -1 on failure.

namespace zavik {
namespace mail {

// Appends the domain aliases of domain to list, in the order the panel database gives them.
// A failing query has been logged and appends nothing.
void append_domainaliases_by_domain(std::list<std::string>& list, const std::string& domain);

// Whether name is a mail domain of its own: it has a mail root below the mail-names root. Such a
// name is never a domain alias, whose addresses and accounts are another domain's.
bool isMailDomain(const std::string& name);

} // namespace mail
} // namespace zavik

// Removes mailname's account at domain and at each domain alias.
int rm_mname_from_domains(const char* mailname, const char* domain);
// The same for mailname and for each alias of it.
int rm_mails_from_domains(const char* mailname, const char* domain);
// Sets the password of mailname at domain and at each domain alias, or removes the accounts
// for a null or empty password. A clear-text password is hashed once and that hash is stored
// everywhere.
int set_passwd_for_domains(const char* mailname, const char* domain, const char* password,
                           int flag);
// The same for mailname and for each alias of it.
int set_mass_postbox_passwd(const char* mailname, const char* domain, const char* password,
                            int flag);

// A domain operation of the authentication database (mailAuthEnableDomain,
// mailAuthDisableDomain, mailAuthRemoveDomain).
typedef int (*mail_auth_domain_action)(const char* domain);
// Runs action on domain and on each of its domain aliases; actionName is used in messages.
int domain_auth_action(const char* domain, mail_auth_domain_action action, const char* actionName);

// Gives alias a copy of the account of every mail name of domain and of every alias of those.
int add_domain_auth_alias(const char* domain, const char* alias);
// Removes the alias domain with its accounts. 0 on every success, -1 on failure.
int rm_domain_auth_alias(const char* alias);

#endif
