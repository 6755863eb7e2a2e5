// Default mailbox limits of a mail domain.
//
// The domain is checked as a path component before anything is looked up, and every mail name
// the panel database returns is checked again by store_mbox_quota before it becomes part of a
// path, so a hostile row cannot point a quota file outside the domain.
#include "mail/maildirpp_group_quota.h"

#include "common/libfile.h"
#include "common/liblog.h"
#include "common/path_component.h"
#include "mail/maildirpp_quota.h"
#include "mysql/dbconnect.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using CString = std::unique_ptr<char, zavik::FreeDeleter>;

struct ResultFree {
    void operator()(MYSQL_RES* result) const noexcept { mysql_free_result(result); }
};

template <typename... Args> int fail(const char* format, Args... args) {
    errno = 0;
    if constexpr (sizeof...(Args) == 0)
        messlog2(0, 1, "%s", format);
    else
        messlog2(0, 1, format, args...);
    return 0;
}

} // namespace

extern "C" {

int store_default_mbox_quota(const char* domain, long long bytes) {
    std::string root;
    std::string detail;
    switch (zavik::mail::composeMailboxHome(domain, nullptr, root, detail)) {
    case zavik::mail::HomeFault::idn:
        return fail("idn_toascii(%s) failed: %s", domain, detail.c_str());
    case zavik::mail::HomeFault::component:
        return fail("%s", detail.c_str());
    case zavik::mail::HomeFault::none:
        break;
    }

    const zavik::mysql::HandleInUse connection(nullptr);
    if (connection.get() == nullptr)
        return fail("unable to connect to MySQL");
    const CString escaped(mysql_escape_mail_entity(connection.get(), domain));
    if (!escaped)
        return 0;
    const std::string query = std::string("SELECT m.mail_name, m.mbox_quota FROM mail m, domains "
                                          "d WHERE d.id = m.dom_id AND d.name='") +
                              escaped.get() + "' ";
    if (mysql_real_query(connection.get(), query.data(), query.size()) != 0)
        return fail("Unable to query mailnames: %s", mysql_error(connection.get()));
    const std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(connection.get()));
    if (!result)
        return fail("Unable to query mailnames: %s", mysql_error(connection.get()));

    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (row[0] == nullptr)
            continue; // a row without a mail name names no mailbox
        if (zavik::mail::parsePanelLimit(row[1]) != -1)
            continue; // the mailbox has a limit of its own
        const std::string mailname(row[0], mysql_fetch_lengths(result.get())[0]);
        // A NUL would cut the name short on its way into a path; refuse it here, where the
        // whole value is still known.
        const std::string refusal = mailname.find('\0') != std::string::npos
                                        ? zavik::checkPathComponent("mail name", mailname)
                                        : std::string();
        if (!refusal.empty())
            fail("%s", refusal.c_str());
        if (!refusal.empty() || store_mbox_quota(domain, mailname.c_str(), bytes) == 0) {
            return fail("unable to set default mbox quota for domain '%s' (processing '%s')",
                        domain, mailname.c_str());
        }
    }
    return 1;
}

int store_domain_quota(const char* domain, long long bytes) {
    return store_default_mbox_quota(domain, bytes);
}

int rm_default_mbox_quota(const char* domain) {
    return store_default_mbox_quota(domain, -1);
}

int rm_domain_quota(const char* domain) {
    return store_default_mbox_quota(domain, -1);
}
}
