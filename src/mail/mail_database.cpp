// Panel mail queries and the alias-wide changes of the mail authentication database.
//
// The panel database is only read. Names reach its statements escaped for the connection that
// runs them, never as SQL. Each failure is logged once where it happens and reported as -1;
// changes already made stay, and every list taken is released on every path.
#include "mail/mail_database.h"

#include "common/product_log.h"
#include "common/read_configuration.h"
#include "common/string.h"
#include "mail/mail_authenticate.h"
#include "mysql/cpp_mysql.h"
#include "mysql/dbconnect.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace {

template <typename... Args> int fail(const char* format, Args... args) {
    if constexpr (sizeof...(Args) == 0)
        zavik_log(ZAVIK_LOG_ERR, "%s", format);
    else
        zavik_log(ZAVIK_LOG_ERR, format, args...);
    return -1;
}

struct ListFree {
    void operator()(char** list) const noexcept { free_array(list); }
};
using StringList = std::unique_ptr<char*, ListFree>;

struct ResultFree {
    void operator()(MYSQL_RES* result) const noexcept { mysql_free_result(result); }
};

// Calls each for every string of list, in order, until it gives non-zero; that value, or 0.
int forEach(const StringList& list, const std::function<int(const char*)>& each) {
    for (char** item = list.get(); item != nullptr && *item != nullptr; ++item) {
        if (const int rc = each(*item); rc != 0)
            return rc;
    }
    return 0;
}

// The last step of the alias-wide operations: 0 for no aliases, -1 when each failed for one of
// them (which stops the walk), else 1.
int overAliases(const StringList& aliases, const std::function<int(const char*)>& each) {
    if (!aliases)
        return 0;
    return forEach(aliases, each) != 0 ? -1 : 1;
}

// Runs one list query: the query text with each "%s" replaced by the next value, escaped for
// the connection. logFailure adds the query's own message to that of the failing step.
int listQuery(MYSQL* conn, char*** out, const char* text, std::initializer_list<const char*> values,
              const std::function<void()>& logFailure) {
    zavik::mysql::HandleInUse connection(conn);
    if (connection.get() == nullptr) {
        fail("Unable to connect to mysql database");
        logFailure();
        return -1;
    }
    std::string query;
    try {
        auto value = values.begin();
        for (const char* p = text; *p != '\0'; ++p) {
            if (p[0] == '%' && p[1] == 's' && value != values.end()) {
                const char* v = *value++;
                query += zavik::mysql::escapeString(connection.get(), v != nullptr ? v : "");
                ++p;
            } else {
                query += *p;
            }
        }
    } catch (const std::exception&) {
        return fail("Unable to create database query");
    }
    if (exec_mysql_query(connection.get(), query.c_str(), out) != 0) {
        logFailure();
        return -1;
    }
    // Names are case-insensitive; every store keeps them in lower case.
    for (char** row = *out; row != nullptr && *row != nullptr; ++row) {
        for (char* c = *row; *c != '\0'; ++c) {
            if (*c >= 'A' && *c <= 'Z')
                *c = static_cast<char>(*c - 'A' + 'a');
        }
    }
    return 0;
}

// The list queries with a connection of their own; nullopt when the query failed.
std::optional<StringList> domainAliases(const char* domain) {
    char** list = nullptr;
    if (get_domaliases_by_domain(nullptr, &list, domain) != 0)
        return std::nullopt;
    return StringList(list);
}

std::optional<StringList> mailAliases(const char* mailname, const char* domain) {
    char** list = nullptr;
    if (get_aliases_by_mailname(nullptr, &list, mailname, domain) != 0)
        return std::nullopt;
    return StringList(list);
}

std::optional<StringList> mailnames(const char* domain) {
    char** list = nullptr;
    if (get_mailnames_by_domain(nullptr, &list, domain) != 0)
        return std::nullopt;
    return StringList(list);
}

// set_passwd_for_domains for a password already in the form to store.
int setStoredPasswordForDomains(const char* mailname, const char* domain, const char* password,
                                int flag) {
    if (set_postbox_passwd(mailname, domain, password, flag) != 0)
        return fail("Unable to set password for mailname %s@%s", mailname, domain);
    const auto aliases = domainAliases(domain);
    if (!aliases)
        return fail("Unable to get domain aliases for domain %s", domain);
    return overAliases(*aliases, [&](const char* alias) {
        return set_postbox_passwd(mailname, alias, password, flag);
    });
}

} // namespace

int exec_mysql_query(MYSQL* conn, const char* query, char*** out) {
    zavik::mysql::HandleInUse connection(conn);
    if (connection.get() == nullptr)
        return fail("Unable to connect to mysql database");
    if (mysql_real_query(connection.get(), query, std::strlen(query)) != 0)
        return fail("Unable to get data from mysql database");
    const std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(connection.get()));
    if (!result)
        return fail("Unable to get data from mysql database");
    StringList list;
    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // The panel keeps these columns filled; a NULL names nothing and is left out.
        if (row[0] == nullptr)
            continue;
        char** grown = string_to_mas(list.get(), row[0]);
        if (grown == nullptr)
            return fail("Query error: %s", mysql_error(connection.get()));
        (void)list.release();
        list.reset(grown);
    }
    *out = list.release();
    return 0;
}

int get_domaliases_by_domain(MYSQL* conn, char*** out, const char* domain) {
    const auto logFailure = [&] {
        fail("Unable to get domain aliases from database for: %s", domain);
    };
    char** rows = nullptr;
    if (listQuery(conn, &rows,
                  "SELECT da.name FROM domainaliases da JOIN domains d WHERE da.dom_id=d.id and "
                  "d.name='%s'",
                  {domain}, logFailure) != 0)
        return -1;
    StringList list(rows);
    // Each domain alias gets the domain's addresses and accounts; a mail domain listed as one
    // would hand its own to this domain, so such a list is refused as a whole.
    for (char** alias = list.get(); alias != nullptr && *alias != nullptr; ++alias) {
        if (zavik::mail::isMailDomain(*alias)) {
            fail("The domain alias %s of %s is a mail domain of its own", *alias, domain);
            logFailure();
            return -1;
        }
    }
    *out = list.release();
    return 0;
}

int get_aliases_by_mailname(MYSQL* conn, char*** out, const char* mailname, const char* domain) {
    return listQuery(conn, out,
                     "SELECT ma.alias FROM mail_aliases ma JOIN mail m, domains d WHERE "
                     "ma.mn_id=m.id AND m.mail_name='%s' AND m.dom_id=d.id AND d.name='%s'",
                     {mailname, domain},
                     [&] { fail("Unable to get aliases for mailname: %s@%s", mailname, domain); });
}

int get_mailnames_by_domain(MYSQL* conn, char*** out, const char* domain) {
    return listQuery(conn, out,
                     "SELECT m.mail_name FROM mail m JOIN domains d WHERE m.dom_id=d.id AND "
                     "d.name='%s'",
                     {domain}, [&] { fail("Unable to get mailnames from domain: %s", domain); });
}

int get_domain_by_domainalias(MYSQL* conn, char** out, const char* alias) {
    char** rows = nullptr;
    if (listQuery(conn, &rows,
                  "SELECT d.name FROM domains d JOIN domainaliases da WHERE d.id=da.dom_id AND "
                  "da.name='%s'",
                  {alias}, [&] { fail("Unable to get domain by domainalias: %s", alias); }) != 0)
        return -1;
    StringList list(rows);
    if (!list)
        return 0;
    // The first row's copy changes hands; the rest of the list goes.
    *out = list.get()[0];
    list.get()[0] = nullptr;
    for (char** rest = list.get() + 1; *rest != nullptr; ++rest) {
        std::free(*rest);
        *rest = nullptr;
    }
    return 0;
}

namespace zavik {
namespace mail {

bool isMailDomain(const std::string& name) {
    const std::string root = std::string(vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D)) + "/" + name;
    struct stat st {};
    return ::lstat(root.c_str(), &st) == 0;
}

void append_domainaliases_by_domain(std::list<std::string>& list, const std::string& domain) {
    const auto aliases = domainAliases(domain.c_str());
    if (!aliases)
        return;
    for (char** item = aliases->get(); item != nullptr && *item != nullptr; ++item)
        list.emplace_back(*item);
}

} // namespace mail
} // namespace zavik

int rm_mname_from_domains(const char* mailname, const char* domain) {
    if (mailAuthRemove(mailname, domain) != 0)
        return fail("Unable to remove mailname %s@%s", mailname, domain);
    const auto aliases = domainAliases(domain);
    if (!aliases)
        return fail("Unable to get domain aliases for domain %s", domain);
    return overAliases(*aliases, [&](const char* alias) {
        return mailAuthRemove(mailname, alias) != 0
                   ? fail("Unable to remove mailname %s@%s", mailname, alias)
                   : 0;
    });
}

int rm_mails_from_domains(const char* mailname, const char* domain) {
    if (mailAuthRemove(mailname, domain) != 0)
        return fail("Unable to remove mailname %s@%s", mailname, domain);
    if (rm_mname_from_domains(mailname, domain) < 0)
        return fail("Unable to remove mailname from domain aliases");
    const auto aliases = mailAliases(mailname, domain);
    if (!aliases)
        return fail("Unable to get mail aliases for mailname %s@%s", mailname, domain);
    return overAliases(*aliases, [&](const char* alias) {
        return rm_mname_from_domains(alias, domain) < 0
                   ? fail("Unable to remove mailname from domain aliases")
                   : 0;
    });
}

// Both hash a clear-text password once, here, and store that hash under every name; a null
// or empty password stays empty and removes the accounts.
int set_passwd_for_domains(const char* mailname, const char* domain, const char* password,
                           int flag) {
    std::string stored;
    int storedFlag = 0;
    if (mailAuthPreparePassword(password, flag, stored, storedFlag) != 0)
        return -1;
    return setStoredPasswordForDomains(mailname, domain, stored.c_str(), storedFlag);
}

int set_mass_postbox_passwd(const char* mailname, const char* domain, const char* password,
                            int flag) {
    std::string stored;
    int storedFlag = 0;
    if (mailAuthPreparePassword(password, flag, stored, storedFlag) != 0)
        return -1;
    if (setStoredPasswordForDomains(mailname, domain, stored.c_str(), storedFlag) < 0)
        return -1;
    const auto aliases = mailAliases(mailname, domain);
    if (!aliases)
        return -1;
    return overAliases(*aliases, [&](const char* alias) {
        return setStoredPasswordForDomains(alias, domain, stored.c_str(), storedFlag) < 0 ? -1 : 0;
    });
}

int domain_auth_action(const char* domain, mail_auth_domain_action action, const char* actionName) {
    if (action(domain) != 0)
        return fail("Unable to %s for domain %s", actionName, domain);
    const auto aliases = domainAliases(domain);
    if (!aliases)
        return fail("Unable to get aliases for domain %s", domain);
    return overAliases(*aliases, [&](const char* alias) {
        return action(alias) != 0 ? fail("Unable to %s for domain alias %s", actionName, alias) : 0;
    });
}

int add_domain_auth_alias(const char* domain, const char* alias) {
    const auto names = mailnames(domain);
    if (!names)
        return fail("Unable to get mailnames from domain %s", domain);
    const auto clone = [&](const char* name) {
        return mailAuthClone(name, domain, name, alias) != 0
                   ? fail("Unable to clone auth record for %s@%s", name, alias)
                   : 0;
    };
    return overAliases(*names, [&](const char* name) {
        const auto aliases = mailAliases(name, domain);
        if (!aliases)
            return fail("Unable to get mail aliases for %s@%s", name, domain);
        if (forEach(*aliases, clone) != 0)
            return -1;
        return clone(name);
    });
}

int rm_domain_auth_alias(const char* alias) {
    if (mailAuthRemoveDomain(alias) != 0)
        return fail("Unable to remove domain %s from auth database", alias);
    char* owner = nullptr;
    if (get_domain_by_domainalias(nullptr, &owner, alias) != 0)
        return fail("Unable to get domain by domain alias %s", alias);
    const std::unique_ptr<char, decltype(&std::free)> domain(owner, &std::free);
    if (!domain)
        return 0;
    const auto names = mailnames(domain.get());
    if (!names)
        return fail("Unable to get mailnames from domain %s", alias);
    const int rc = forEach(*names, [&](const char* name) {
        const auto aliases = mailAliases(name, domain.get());
        if (!aliases)
            return fail("Unable to get aliases for mailname %s@%s", name, domain.get());
        return forEach(*aliases, [&](const char* mailAlias) {
            return mailAuthRemove(mailAlias, alias) != 0
                       ? fail("Unable to remove mail alias %s@%s", mailAlias, alias)
                       : 0;
        });
    });
    return rc != 0 ? -1 : 0;
}
