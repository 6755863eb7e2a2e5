// Reading the stores; see Host.h.
#include "doctor/Host.h"

#include "common/UniqueFd.h"
#include "common/libfile.h"
#include "mail/mail_authenticate.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/PostfixError.h"
#include "postfix/TableNames.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace zavik {
namespace doctor {

namespace {

// A table that fails to read comes back with readable false, the error text, and no records, so
// its emptiness is never mistaken for content.
Table readTable(const char* name) {
    Table table;
    try {
        mail::postfix::DatabaseHelper::scanRecords(
            name, [&table](const std::string& key, const std::string& value) {
                // Records go into a map, so a key that is scanned twice keeps the value seen last.
                table.records[key] = value;
            });
        table.readable = true;
    } catch (const mail::postfix::PostfixError& e) {
        table.error = e.what();
        table.records.clear();
    }
    return table;
}

struct SqliteCloser {
    // The deleters let the handle and the statement be released on every early return below.
    void operator()(sqlite3* db) const noexcept { (void)sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { (void)sqlite3_finalize(statement); }
};

// A NULL column reads as the empty string, so a missing secret looks the same as an empty one.
std::string text(sqlite3_stmt* statement, int column) {
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
}

void readAccounts(Host& host) {
    mailAuthDBSelectStyle(1);
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(mailAuthDB.c_str(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    // The handle is taken even when opening fails, since SQLite can hand back a connection that
    // still carries the error message and has to be closed.
    const std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    if (opened != SQLITE_OK) {
        host.accountsError = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened);
        return;
    }
    (void)sqlite3_busy_timeout(db.get(), 10000);
    sqlite3_stmt* prepared = nullptr;
    // The LEFT JOIN yields one row per user, plus one row with NULL user columns for a domain with
    // no users, so such domains still appear with their status.
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT d.name, d.status, u.name, u.cmusaslsecretPLAIN, u.status "
                           "FROM domains d LEFT JOIN users u ON u.dom_id = d.id",
                           -1, &prepared, nullptr) != SQLITE_OK) {
        host.accountsError = sqlite3_errmsg(db.get());
        return;
    }
    const std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(prepared);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        // operator[] creates the domain entry on its first row; later rows for the same domain
        // overwrite its status with the same value.
        AuthDomain& domain = host.accounts[text(statement.get(), 0)];
        domain.status = sqlite3_column_int(statement.get(), 1);
        if (sqlite3_column_type(statement.get(), 2) == SQLITE_NULL)
            continue;
        Account& account = domain.users[text(statement.get(), 2)];
        account.secret = text(statement.get(), 3);
        account.status = sqlite3_column_int(statement.get(), 4);
    }
    // An error partway through clears what was already read and leaves accountsReadable false, so
    // checks see no accounts instead of a partial list.
    if (step != SQLITE_DONE) {
        host.accountsError = sqlite3_errmsg(db.get());
        host.accounts.clear();
        return;
    }
    host.accountsReadable = true;
}

} // namespace

std::optional<std::string> Table::get(const std::string& key) const {
    const auto it = records.find(key);
    if (it == records.end())
        return std::nullopt;
    return it->second;
}

Host readHost() {
    namespace tables = mail::postfix::tables;
    Host host;
    host.virtualDomains = readTable(tables::virtualDomains);
    host.mailboxes = readTable(tables::virtualMailboxes);
    host.aliases = readTable(tables::virtualAliases);
    readAccounts(host);
    return host;
}

Entry inspect(const std::string& path) {
    return inspectAt(AT_FDCWD, path.c_str());
}

Entry inspectAt(int dirFd, const char* relative) {
    Entry entry;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is reported as the link itself; any failure, not only a
    // missing entry, leaves exists false.
    if (::fstatat(dirFd, relative, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.exists = true;
        entry.mode = st.st_mode;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
    }
    return entry;
}

std::optional<std::string> readAt(int dirFd, const char* relative, std::size_t limit) {
    const UniqueFd fd(zavik::retryOnEintr([&] {
        // O_NOFOLLOW makes a link in the last component fail to open, and O_NONBLOCK keeps a FIFO
        // from blocking the open before fstat rejects it as not regular.
        return ::openat(dirFd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    char buffer[4096];
    std::string content;
    while (content.size() < limit) {
        const ssize_t n = zavik::readSome(fd.get(), buffer, sizeof buffer);
        // A read error discards what was read so far rather than returning a truncated file.
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::optional<std::string> firstLine(const std::string& path) {
    std::optional<std::string> content = readAt(AT_FDCWD, path.c_str(), 4096);
    if (content)
        content->erase(std::min(content->find('\n'), content->size()));
    return content;
}

} // namespace doctor
} // namespace zavik
