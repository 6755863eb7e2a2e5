// The mail authentication database. Each operation opens its own connection, binds every value
// as a parameter, and waits out contention from other processes: SQLite's 50 ms busy timeout,
// then unbounded retries of the same step, paced 0, 10, 20, 30 ... microseconds apart. A
// failure is logged through zavik_log and reported as -1; the failing statement changed
// nothing.
//
// Paths: the file lives in a directory that the Postfix user may own, so a symbolic link in
// place of the file is never followed: connections refuse it, and the owner and modes are set
// on descriptors opened without following it, never by name.
#include "mail/mail_authenticate.h"

#include "common/dir_fd.h"
#include "common/libfile.h"
#include "common/libtree.h"
#include "common/product_log.h"
#include "common/read_configuration.h"
#include "mail_auth_schema.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <crypt.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <libgen.h>
#include <memory>
#include <new>
#include <optional>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <variant>
#include <vector>

std::string mailAuthDB = MAIL_AUTH_DB_PATH_STYLE0;

void mailAuthDBSelectStyle(int style) {
    if (style == 0)
        mailAuthDB = MAIL_AUTH_DB_PATH_STYLE0;
    else if (style == 1)
        mailAuthDB = MAIL_AUTH_DB_PATH_STYLE1;
}

void mailAuthDBSetPath(const char* path) {
    mailAuthDB = path;
}

namespace {

constexpr int busyTimeoutMs = 50;
constexpr const char* noConnection = "general DB errror";

// The text of format with args; format itself when it cannot be formatted.
std::string formatText(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0)
        return format;
    std::vector<char> text(static_cast<std::size_t>(needed) + 1);
    (void)std::vsnprintf(text.data(), text.size(), format, args);
    return text.data();
}

// The loggers below are printf-style so that the compiler checks every message's arguments
// (hence the C variadics); the hook gets the finished text.
void vlogAt(int level, const char* format, va_list args) {
    zavik_log(level, "%s", formatText(format, args).c_str());
}

// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void logAt(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogAt(level, format, args);
    va_end(args);
}

// Logs at the error level and gives the failure status, for "return fail(...)".
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 1, 2))) int fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogAt(ZAVIK_LOG_ERR, format, args);
    va_end(args);
    return -1;
}

// Pacing of the unbounded retries: the first retry follows at once, each later one waits 10
// microseconds longer than the one before.
class Backoff {
public:
    // False when the wait itself failed; the operation then gives up.
    bool pause() {
        const long micros = 10L * retries_++;
        if (micros == 0)
            return true;
        timespec left{micros / 1000000, (micros % 1000000) * 1000};
        while (nanosleep(&left, &left) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }

private:
    long retries_ = 0;
};

struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One connection to the selected database. Statements must be released before it closes:
// declare them after it.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Logs the open failure; readOnly opens without write access and says so in the message.
    // The Postfix user may own the directory, so a link in place of the file is never followed
    // (SQLite already refuses links for its journals).
    bool open(bool readOnly) {
        const int flags =
            SQLITE_OPEN_NOFOLLOW |
            (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        const int rc = sqlite3_open_v2(mailAuthDB.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            logAt(ZAVIK_LOG_ERR,
                  readOnly ? "Unable to open database(readonly) %s: %s"
                           : "Unable to open database %s: %s",
                  mailAuthDB.c_str(), error());
            close();
            return false;
        }
        sqlite3_busy_timeout(db_, busyTimeoutMs);
        return true;
    }

    sqlite3* handle() const noexcept { return db_; }
    const char* error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : noConnection; }

    // Null on failure, which the caller reports in its own words.
    Statement prepareQuietly(const char* sql) {
        Backoff backoff;
        sqlite3_stmt* raw = nullptr;
        int rc;
        while ((rc = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr)) == SQLITE_BUSY) {
            if (!backoff.pause())
                break;
        }
        Statement stmt(raw);
        if (rc != SQLITE_OK)
            stmt.reset();
        return stmt;
    }

    Statement prepare(const char* sql) {
        Statement stmt = prepareQuietly(sql);
        if (!stmt)
            fail("Unable to prepare SQL statement for query '%s': %s", sql, error());
        return stmt;
    }

    // The step's final result, after waiting out every busy or locked answer.
    int step(sqlite3_stmt* stmt) {
        Backoff backoff;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            sqlite3_reset(stmt);
            if (!backoff.pause())
                break;
        }
        return rc;
    }

    void close() noexcept {
        if (db_ == nullptr)
            return;
        // Busy only while statements are unfinalized; the deferred close then ends the
        // connection as soon as the last one goes.
        if (sqlite3_close(db_) == SQLITE_BUSY)
            sqlite3_close_v2(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

// A statement parameter's value: text of its full length (a null pointer is SQL NULL) or an
// integer.
using Parameter = std::variant<const char*, sqlite3_int64>;

// What a failed bind logs ahead of SQLite's message. These are the texts the log has always
// shown, stray double spaces included, and whatever reads the log may match them: keep them as
// they are. They are constant arrays, so the compiler still checks each call's arguments.
namespace bindFailure {
constexpr char domainName[] =
    "Unable to bind parameter domain name '%s' to  SQL statement for query '%s'";
constexpr char removedDomainName[] =
    "Unable to bind parameter domain name '%s' to SQL statement for query '%s'";
constexpr char newDomainStatus[] =
    "Unable to bind parameter status '%d' for domain '%s' to SQL statement for query '%s'";
constexpr char domainStatus[] =
    "Unable to bind parameter status %d to  SQL statement for query '%s'";
constexpr char mailname[] =
    "Unable to bind parameter mailname '%s' to SQL statement for query '%s'";
constexpr char removedMailname[] =
    "Unable to bind parameter mailname '%s' to  SQL statement for query '%s'";
constexpr char newMailname[] =
    "Unable to bind parameter new mailname '%s' to  SQL statement for query '%s'";
constexpr char oldMailname[] =
    "Unable to bind parameter old mailname '%s' to  SQL statement for query '%s'";
constexpr char addressPassword[] =
    "Unable to bind parameter password for mail address '%s@%s' to SQL statement for query '%s'";
constexpr char addressStatus[] =
    "Unable to bind parameter status for mail address '%s@%s' to  SQL statement for query '%s'";
constexpr char addressDomainId[] =
    "Unable to bind parameter domain ID for mail address '%s@%s' to  SQL statement for query '%s'";
constexpr char cloneDomainName[] = "Unable to bind parameter domain id for: %s";
constexpr char cloneDomainId[] = "Unable to bind parameter bind domain id for: %s";
constexpr char cloneMailname[] = "Unable to bind parameter bind mailname %s";
} // namespace bindFailure

// Binds value to parameter index of stmt. A failure is logged as the message of format followed
// by ": " and SQLite's message, which is read only after the failure, and gives false; hence
// "return bindParameter(...) && bindParameter(...)".
// A C-style variadic function, so that the compiler checks each format against its arguments.
__attribute__((format(printf, 4, 5))) bool
// NOLINTNEXTLINE(cert-dcl50-cpp)
bindParameter(sqlite3_stmt* stmt, int index, const Parameter& value, const char* format, ...) {
    int rc;
    if (const char* const* text = std::get_if<const char*>(&value)) {
        rc = *text == nullptr ? sqlite3_bind_null(stmt, index)
                              : sqlite3_bind_text64(stmt, index, *text, std::strlen(*text),
                                                    SQLITE_STATIC, SQLITE_UTF8);
    } else {
        rc = sqlite3_bind_int64(stmt, index, std::get<sqlite3_int64>(value));
    }
    if (rc == SQLITE_OK)
        return true;
    va_list args;
    va_start(args, format);
    const std::string what = formatText(format, args);
    va_end(args);
    logAt(ZAVIK_LOG_ERR, "%s: %s", what.c_str(), sqlite3_errmsg(sqlite3_db_handle(stmt)));
    return false;
}

std::optional<std::string> columnText(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return std::string(text != nullptr ? text : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

const char* orNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

enum class DomainMode { mustExist, create };
enum class Lookup { found, missing, failed };

// Another process may create the same domain between our selection and our insertion; the
// insertion then meets the UNIQUE constraint and the selection is asked again. A bound keeps a
// damaged file from turning that into an endless loop.
constexpr int domainCreationRounds = 8;

Lookup lookupDomain(Connection& conn, const char* domain, DomainMode mode, int flags,
                    sqlite3_int64& id) {
    static const char selectSql[] = "SELECT id FROM domains WHERE name=?";
    static const char insertSql[] = "INSERT INTO domains (name, status) VALUES(?, ?)";
    for (int round = 1;; ++round) {
        {
            Statement stmt = conn.prepare(selectSql);
            if (!stmt)
                return Lookup::failed;
            if (!bindParameter(stmt.get(), 1, domain, bindFailure::domainName, domain, selectSql))
                return Lookup::failed;
            const int rc = conn.step(stmt.get());
            if (rc == SQLITE_ROW) {
                id = sqlite3_column_int64(stmt.get(), 0);
                return Lookup::found;
            }
            if (rc != SQLITE_DONE) {
                fail("Unable to execute the domain selection query: %s", conn.error());
                return Lookup::failed;
            }
        }
        if (mode == DomainMode::mustExist)
            return Lookup::missing;

        Statement stmt = conn.prepare(insertSql);
        if (!stmt)
            return Lookup::failed;
        const int status = (flags & MAIL_AUTH_DOMAIN_DISABLED) ? 1 : 0;
        if (!bindParameter(stmt.get(), 1, domain, bindFailure::domainName, domain, insertSql) ||
            !bindParameter(stmt.get(), 2, status, bindFailure::newDomainStatus, status, domain,
                           insertSql))
            return Lookup::failed;
        const int rc = conn.step(stmt.get());
        if (rc == SQLITE_DONE) {
            id = sqlite3_last_insert_rowid(conn.handle());
            return Lookup::found;
        }
        if (rc == SQLITE_CONSTRAINT && round < domainCreationRounds)
            continue;
        fail("Unable to execute the mail domain authentication registration query: %s",
             conn.error());
        return Lookup::failed;
    }
}

int logNoSuchDomain(const char* domain) {
    return fail("No such domain '%s' in the mail authentication DB", domain);
}

// Prepares sql on conn, lets bind fill in its parameters (logging its own failure), and runs it
// to its end; a failing step is logged as "<failure>: <SQLite's message>".
int execute(Connection& conn, const char* sql, const std::function<bool(sqlite3_stmt*)>& bind,
            const char* failure) {
    const Statement stmt = conn.prepare(sql);
    if (!stmt || !bind(stmt.get()))
        return -1;
    if (conn.step(stmt.get()) != SQLITE_DONE)
        return fail("%s: %s", failure, conn.error());
    return 0;
}

// Runs execute on a connection of its own, opened for writing.
int update(const char* sql, const std::function<bool(sqlite3_stmt*)>& bind, const char* failure) {
    Connection conn;
    if (!conn.open(false))
        return -1;
    return execute(conn, sql, bind, failure);
}

// The one statement of the domain status setter.
int setDomainStatus(const char* domain, int status) {
    static const char sql[] = "UPDATE domains SET status=? WHERE name=?";
    const auto bind = [&](sqlite3_stmt* stmt) {
        return bindParameter(stmt, 1, status, bindFailure::domainStatus, status, sql) &&
               bindParameter(stmt, 2, domain, bindFailure::domainName, domain, sql);
    };
    return update(sql, bind, "Unable to execute the mail domain authorization status change query");
}

// The directory part of path, or nullopt after logging why there is none.
std::optional<std::string> directoryOf(const std::string& path) {
    std::vector<char> copy;
    try {
        copy.assign(path.c_str(), path.c_str() + path.size() + 1);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        logAt(ZAVIK_LOG_CRIT, "Memory allocation error");
        return std::nullopt;
    }
    errno = 0;
    const char* dir = dirname(copy.data());
    if (dir == nullptr) {
        logAt(ZAVIK_LOG_CRIT, "dirname(%s) failed: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    return std::string(dir);
}

} // namespace

int mailAuthSet(const char* name, const char* domain, const char* password, int flags) {
    static const char clearSql[] =
        "INSERT OR REPLACE INTO users (name, userPassword, status, dom_id) VALUES (?, ?, ?, ?)";
    static const char encryptedSql[] = "INSERT OR REPLACE INTO users (name, cmusaslsecretPLAIN, "
                                       "status, dom_id) VALUES (?, ?, ?, ?)";
    Connection conn;
    if (!conn.open(false))
        return -1;
    sqlite3_int64 domainId = 0;
    if (lookupDomain(conn, domain, DomainMode::create, flags, domainId) != Lookup::found)
        return logNoSuchDomain(domain);

    const char* sql = (flags & MAIL_AUTH_ENCRYPTED) ? encryptedSql : clearSql;
    const auto bind = [&](sqlite3_stmt* stmt) {
        return bindParameter(stmt, 1, name, bindFailure::mailname, name, sql) &&
               bindParameter(stmt, 2, password, bindFailure::addressPassword, name, domain, sql) &&
               bindParameter(stmt, 3, (flags >> 1) & 1, bindFailure::addressStatus, name, domain,
                             sql) &&
               bindParameter(stmt, 4, domainId, bindFailure::addressDomainId, name, domain, sql);
    };
    return execute(conn, sql, bind, "Unable to execute the mail authorization registration query");
}

int mailAuthRemove(const char* name, const char* domain) {
    static const char sql[] = "DELETE FROM users WHERE name=? AND dom_id=?";
    Connection conn;
    if (!conn.open(false))
        return -1;
    sqlite3_int64 domainId = 0;
    switch (lookupDomain(conn, domain, DomainMode::mustExist, 0, domainId)) {
    case Lookup::failed:
        return -1;
    case Lookup::missing:
        return 0;
    case Lookup::found:
        break;
    }
    const auto bind = [&](sqlite3_stmt* stmt) {
        return bindParameter(stmt, 1, name, bindFailure::removedMailname, name, sql) &&
               bindParameter(stmt, 2, domainId, bindFailure::addressDomainId, name, domain, sql);
    };
    return execute(conn, sql, bind, "Unable to execute the mail authorization removal query");
}

int mailAuthRename(const char* oldName, const char* newName, const char* domain) {
    static const char sql[] = "UPDATE users SET name=? WHERE name=? AND dom_id=?";
    Connection conn;
    if (!conn.open(false))
        return -1;
    sqlite3_int64 domainId = 0;
    switch (lookupDomain(conn, domain, DomainMode::mustExist, 0, domainId)) {
    case Lookup::failed:
        return -1;
    case Lookup::missing:
        return logNoSuchDomain(domain);
    case Lookup::found:
        break;
    }
    const auto bind = [&](sqlite3_stmt* stmt) {
        return bindParameter(stmt, 1, newName, bindFailure::newMailname, newName, sql) &&
               bindParameter(stmt, 2, oldName, bindFailure::oldMailname, oldName, sql) &&
               bindParameter(stmt, 3, domainId, bindFailure::addressDomainId, oldName, domain, sql);
    };
    return execute(conn, sql, bind, "Unable to execute the mail authorization renaming query");
}

int mailAuthRemoveDomain(const char* domain) {
    static const char sql[] = "DELETE FROM domains WHERE name=?";
    const auto bind = [&](sqlite3_stmt* stmt) {
        return bindParameter(stmt, 1, domain, bindFailure::removedDomainName, domain, sql);
    };
    return update(sql, bind, "Unable to execute the domain mail authorization removal query");
}

int mailAuthRenameDomain(const char* oldName, const char* newName) {
    static const char sql[] = "UPDATE domains SET name=? WHERE name=?";
    const auto bind = [&](sqlite3_stmt* stmt) {
        return bindParameter(stmt, 1, newName, bindFailure::domainName, newName, sql) &&
               bindParameter(stmt, 2, oldName, bindFailure::domainName, oldName, sql);
    };
    return update(sql, bind, "Unable to execute the mail domain authorization name change query");
}

int mailAuthEnableDomain(const char* domain) {
    return setDomainStatus(domain, 0);
}

int mailAuthDisableDomain(const char* domain) {
    return setDomainStatus(domain, 1);
}

namespace {

// The source record of a clone, read and released before anything is written: a read
// statement still open on our own connection would block our write for ever.
struct CloneSource {
    bool present = false;
    int flags = 0;
    std::optional<std::string> password;
};

int readCloneSource(const char* name, const char* domain, CloneSource& source) {
    static const char domainSql[] = "SELECT id, status FROM domains WHERE name=?";
    static const char userSql[] = "SELECT name, userPassword, cmusaslsecretPLAIN, status FROM "
                                  "users WHERE dom_id=? AND name=?";
    Connection conn;
    if (!conn.open(true))
        return -1;
    sqlite3_int64 domainId = 0;
    {
        Statement stmt = conn.prepareQuietly(domainSql);
        if (!stmt)
            return fail("Unable to get domain id: %s", conn.error());
        if (!bindParameter(stmt.get(), 1, domain, bindFailure::cloneDomainName, domain))
            return -1;
        const int rc = conn.step(stmt.get());
        if (rc == SQLITE_DONE)
            return 0;
        if (rc != SQLITE_ROW)
            return fail("Unable to get mail domain id for: %s", domain);
        domainId = sqlite3_column_int64(stmt.get(), 0);
        if (sqlite3_column_int(stmt.get(), 1) != 0)
            source.flags |= MAIL_AUTH_DOMAIN_DISABLED;
    }
    Statement stmt = conn.prepareQuietly(userSql);
    if (!stmt)
        return fail("Unable to get passwd for mailname: %s: %s", name, conn.error());
    if (!bindParameter(stmt.get(), 1, domainId, bindFailure::cloneDomainId, domain) ||
        !bindParameter(stmt.get(), 2, name, bindFailure::cloneMailname, name))
        return -1;
    const int rc = conn.step(stmt.get());
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW)
        return fail("Unable to get passwd for mailname: %s: %s", name, conn.error());
    if (sqlite3_column_int(stmt.get(), 3) != 0)
        source.flags |= MAIL_AUTH_USER_DISABLED;
    try {
        std::optional<std::string> encrypted = columnText(stmt.get(), 2);
        if (encrypted) {
            source.flags |= MAIL_AUTH_ENCRYPTED;
            source.password = std::move(encrypted);
        } else {
            source.password = columnText(stmt.get(), 1);
        }
    } catch (const std::bad_alloc&) {
        return fail("System error: %s", std::strerror(ENOMEM));
    }
    source.present = true;
    return 0;
}

} // namespace

int mailAuthClone(const char* srcName, const char* srcDomain, const char* dstName,
                  const char* dstDomain) {
    CloneSource source;
    if (readCloneSource(srcName, srcDomain, source) != 0)
        return fail("Unable to get users list from MTA password database");
    if (!source.present)
        return 0;
    return mailAuthSet(dstName, dstDomain, orNull(source.password), source.flags);
}

int mailAuthCheckPassword(const char* password, int flags) {
    if (password == nullptr || (flags & MAIL_AUTH_ENCRYPTED) == 0)
        return 0;
    for (const char* c = password; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) {
            return fail("Refusing an encrypted password that holds a control character");
        }
    }
    return 0;
}

int mailAuthPreparePassword(const char* password, int flags, std::string& stored,
                            int& storedFlags) {
    if (mailAuthCheckPassword(password, flags) != 0)
        return -1;
    if (password == nullptr || *password == '\0' || (flags & MAIL_AUTH_ENCRYPTED)) {
        stored = password != nullptr ? password : "";
        storedFlags = flags;
        return 0;
    }
    static const char saltAlphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static_assert(sizeof saltAlphabet - 1 == 64, "one salt character per six random bits");
    unsigned char random[16];
    std::size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("Unable to read random bytes for a password salt: %s",
                        std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string setting = "$6$";
    for (unsigned char byte : random)
        setting += saltAlphabet[byte & 63];

    // crypt_data must start zeroed; it is large, so it lives on the heap, and it is wiped after
    // use because it may hold traces of the password.
    auto data = std::make_unique<crypt_data>();
    errno = 0;
    const char* hash = crypt_r(password, setting.c_str(), data.get());
    const int cryptErrno = errno;
    // libcrypt reports failure either by a null pointer or by a hash that starts with '*'.
    const bool failed = hash == nullptr || hash[0] == '*';
    if (!failed) {
        stored = hash;
        storedFlags = flags | MAIL_AUTH_ENCRYPTED;
    }
    explicit_bzero(data.get(), sizeof *data);
    if (failed)
        return fail("Unable to encrypt the password: %s",
                    std::strerror(cryptErrno != 0 ? cryptErrno : EINVAL));
    return 0;
}

int set_postbox_passwd(const char* name, const char* domain, const char* password, int flags) {
    if (password == nullptr || *password == '\0')
        return mailAuthRemove(name, domain);
    std::string stored;
    int storedFlags = 0;
    if (mailAuthPreparePassword(password, flags, stored, storedFlags) != 0)
        return -1;
    return mailAuthSet(name, domain, stored.c_str(), storedFlags);
}

int mailAuthDBInit() {
    const std::string path = mailAuthDB;
    const std::optional<std::string> dir = directoryOf(path);
    if (!dir)
        return -1;
    if (createNestedDirectory(dir->c_str()) == 0) {
        logAt(ZAVIK_LOG_CRIT, "recursive mkdir(%s) failed: %s", dir->c_str(), std::strerror(errno));
        return -1;
    }
    unlink(path.c_str());
    Connection conn;
    if (!conn.open(false))
        return -1;

    Backoff backoff;
    char* message = nullptr;
    int rc;
    while ((rc = sqlite3_exec(conn.handle(), mailAuthSchemaScript, nullptr, nullptr, &message)) ==
               SQLITE_BUSY ||
           rc == SQLITE_LOCKED) {
        sqlite3_free(message);
        message = nullptr;
        // The script opens its own transaction; a half-run one must go before it runs again.
        if (sqlite3_get_autocommit(conn.handle()) == 0)
            sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        if (!backoff.pause())
            break;
    }
    if (rc == SQLITE_OK)
        return 0;
    if (message != nullptr) {
        fail("Unable to re-create Mail Authentication Database: %s", message);
        sqlite3_free(message);
    } else {
        fail("Unable to re-create Mail Authentication Database");
    }
    return -1;
}

int mailAuthDBSetAccess(uid_t uid, gid_t gid, mode_t dirMode, mode_t fileMode) {
    const std::string path = mailAuthDB;
    const std::optional<std::string> dir = directoryOf(path);
    if (!dir)
        return -1;
    if (dir->empty() || (*dir)[0] != '/' || *dir == "/")
        return fail("Invalid mail authentication DB path %s", path.c_str());

    // The directory first, as its owner decides who could swap the file under it.
    const auto apply = [](const std::string& name, const zavik::UniqueFd& fd, uid_t owner,
                          gid_t group, mode_t mode) {
        if (!fd.valid() || fchown(fd.get(), owner, group) != 0) {
            logAt(ZAVIK_LOG_CRIT, "chown(\"%s\", %d, %d) failed: %s", name.c_str(),
                  static_cast<int>(owner), static_cast<int>(group), std::strerror(errno));
            return false;
        }
        if (fchmod(fd.get(), mode) != 0) {
            logAt(ZAVIK_LOG_CRIT, "chmod(\"%s\", %04o) failed: %s", name.c_str(),
                  static_cast<unsigned>(mode), std::strerror(errno));
            return false;
        }
        return true;
    };
    const zavik::UniqueFd dirFd =
        zavik::openDirectoryAt(AT_FDCWD, dir->c_str(), zavik::LinkRefusal::loop);
    if (!apply(*dir, dirFd, uid, gid, dirMode))
        return -1;
    const zavik::UniqueFd fileFd = zavik::openNoFollow(path, O_RDONLY);
    if (!apply(path, fileFd, uid, gid, fileMode))
        return -1;
    return 0;
}

int mailAuthDBInitStyle(int style) {
    uid_t uid = 0;
    const gid_t gid = 0;
    mode_t dirMode = 0750;
    mode_t fileMode = 0600;
    if (style == 1) {
        static const char postfixUser[] = "postfix";
        errno = 0;
        const passwd* pw = getpwnam(postfixUser);
        if (pw == nullptr) {
            logAt(ZAVIK_LOG_CRIT, "Unable to get user id for \"%s\": %s", postfixUser,
                  errno != 0 ? std::strerror(errno) : "no such user");
            return -1;
        }
        uid = pw->pw_uid;
        dirMode = 0770;
        fileMode = 0460;
    }
    mailAuthDBSelectStyle(style);
    if (mailAuthDBInit() != 0)
        return -1;
    return mailAuthDBSetAccess(uid, gid, dirMode, fileMode);
}

int mailAuthDBDetectStyle() {
    const char* root = vopConfGetDefaultByIndex(PRODUCT_ROOT_D);
    char command[4096];
    const int length = std::snprintf(command, sizeof command, "%s/admin/sbin/mailvane --features",
                                     root != nullptr ? root : "");
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof command)
        return fail("path to mailvane is too long, check PRODUCT_ROOT_D (%s)", root);

    struct PipeCloser {
        void operator()(std::FILE* f) const noexcept { pclose(f); }
    };
    // Through the shell, as the product runs its own tools; the command is built from the
    // root-owned runtime configuration only.
    std::unique_ptr<std::FILE, PipeCloser> output(popen(command, "r")); // NOLINT(cert-env33-c)
    if (!output)
        return fail("unable to execute %s: %s", command, std::strerror(errno));

    static const char prefix[] = "$features['SMTP_Server']";
    static const char quotes[] = "'\"";
    struct LineBuffer {
        char* text = nullptr;
        std::size_t room = 0;
        ~LineBuffer() { std::free(text); }
    } line;
    int style = -1;
    while (style < 0 && getline(&line.text, &line.room, output.get()) >= 0) {
        char* text = line.text;
        if (std::strncmp(text, prefix, sizeof prefix - 1) != 0)
            continue;
        text[std::strcspn(text, "\n")] = '\0';
        const char* open = std::strpbrk(text + sizeof prefix - 1, quotes);
        const char* close = open != nullptr ? std::strpbrk(open + 1, quotes) : nullptr;
        if (close == nullptr) {
            logAt(ZAVIK_LOG_INFO, "Unparseable line \"%s\", skipped", text);
            continue;
        }
        const char* value = open + 1;
        const std::size_t valueLength = static_cast<std::size_t>(close - value);
        // Compared over the value's own length; an empty value would then match every name.
        if (valueLength > 0 && strncasecmp(value, "postfix", valueLength) == 0)
            style = 1;
        else if (valueLength > 0 && strncasecmp(value, "qmail", valueLength) == 0)
            style = 0;
        else
            logAt(ZAVIK_LOG_INFO, "Unknown server style \"%.*s\", skipped",
                  static_cast<int>(valueLength > INT_MAX ? INT_MAX : valueLength), value);
    }
    if (style < 0)
        logAt(ZAVIK_LOG_INFO, "Unable to determine mail server type from ``mailvane --features''");
    return style;
}

namespace {

// A read-only query on the account name@domain: sql with the name and the domain bound to its
// two parameters, on conn opened for it. Null after the message.
Statement accountQuery(Connection& conn, const char* sql, const char* name, const char* domain) {
    if (!conn.open(true))
        return Statement();
    Statement stmt = conn.prepare(sql);
    if (!stmt || !bindParameter(stmt.get(), 1, name, bindFailure::mailname, name, sql) ||
        !bindParameter(stmt.get(), 2, domain, bindFailure::domainName, domain, sql))
        return Statement();
    return stmt;
}

// The account row of name@domain for the read side, copied out so that the callback runs with
// the database released.
int checkAccount(const char* name, const char* domain, const char* address,
                 mailAuthCheckCallback callback, void* arg) {
    static const char sql[] =
        "SELECT u.userPassword AS password, u.cmusaslsecretPLAIN AS encPassword, u.status AS "
        "userDisabled, d.status AS domainDisabled FROM users AS u, domains AS d WHERE u.dom_id = "
        "d.id AND u.name=? AND d.name=?";
    std::optional<std::string> password;
    std::optional<std::string> encPassword;
    int userDisabled = 0;
    int domainDisabled = 0;
    {
        Connection conn;
        Statement stmt = accountQuery(conn, sql, name, domain);
        if (!stmt)
            return -1;
        const int rc = conn.step(stmt.get());
        if (rc == SQLITE_DONE)
            return fail("No such user '%s' in mail authorization database", address);
        if (rc != SQLITE_ROW)
            return fail("Unable to execute the mail authorization check query: %s", conn.error());
        password = columnText(stmt.get(), 0);
        encPassword = columnText(stmt.get(), 1);
        userDisabled = sqlite3_column_int(stmt.get(), 2);
        domainDisabled = sqlite3_column_int(stmt.get(), 3);
    }
    if (!password && !encPassword) {
        logAt(ZAVIK_LOG_INFO,
              "NULL password fields (noth plain and encrypted) for user %s, skipped", address);
        return -1;
    }
    return callback(orNull(password), orNull(encPassword), userDisabled, domainDisabled, arg);
}

bool emptyText(const unsigned char* text) {
    return text == nullptr || *text == '\0';
}

} // namespace

int mailAuthCheck(const char* address, mailAuthCheckCallback callback, void* arg) {
    const char* at = address != nullptr ? std::strrchr(address, '@') : nullptr;
    if (at == nullptr || at == address || at[1] == '\0')
        return fail("Invalid mail address '%s'", address != nullptr ? address : "");
    const std::string name(address, at);
    return checkAccount(name.c_str(), at + 1, address, callback, arg);
}

int mailAuthExists(const char* name, const char* domain) {
    static const char sql[] = "SELECT 1 FROM users AS u, domains AS d WHERE u.dom_id = d.id AND "
                              "u.name=? AND d.name=?";
    Connection conn;
    Statement stmt = accountQuery(conn, sql, name, domain);
    if (!stmt)
        return -1;
    const int rc = conn.step(stmt.get());
    if (rc == SQLITE_ROW)
        return 1;
    if (rc == SQLITE_DONE)
        return 0;
    return fail("Unable to execute the mail authorization check query: %s", conn.error());
}

int mailAuthCheckShort(const char* name, const char* domain, mailAuthCheckCallback callback,
                       void* arg) {
    const std::string address = std::string(name != nullptr ? name : "") + "@" +
                                std::string(domain != nullptr ? domain : "");
    return checkAccount(name, domain, address.c_str(), callback, arg);
}

int mailAuthIterateAll(mailAuthIterateCallback callback, void* arg, const char* name) {
    std::string sql = "SELECT u.name || '@' || d.name as mailAddress, u.userPassword AS "
                      "password, u.cmusaslsecretPLAIN AS encPassword, u.status AS userDisabled, "
                      "d.status AS domainDisabled FROM users AS u, domains AS d WHERE u.dom_id = "
                      "d.id";
    sql += name != nullptr ? " AND u.name=?" : " ORDER BY d.name, u.name";
    Connection conn;
    if (!conn.open(true))
        return -1;
    Statement stmt = conn.prepare(sql.c_str());
    if (!stmt)
        return -1;
    if (name != nullptr &&
        !bindParameter(stmt.get(), 1, name, bindFailure::mailname, name, sql.c_str()))
        return -1;
    int rc;
    while ((rc = conn.step(stmt.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = stmt.get();
        const unsigned char* address = sqlite3_column_text(row, 0);
        if (emptyText(address)) {
            logAt(ZAVIK_LOG_ERR, "NULL or empty mail address stored in the database, skipped");
            continue;
        }
        const unsigned char* password = sqlite3_column_text(row, 1);
        const unsigned char* encPassword = sqlite3_column_text(row, 2);
        const auto* addressText = reinterpret_cast<const char*>(address);
        if (emptyText(password) && emptyText(encPassword)) {
            logAt(ZAVIK_LOG_ERR,
                  "empty password properties (both plain and encrypted) for user %s, skipped",
                  addressText);
            continue;
        }
        const int result = callback(addressText, reinterpret_cast<const char*>(password),
                                    reinterpret_cast<const char*>(encPassword),
                                    sqlite3_column_int(row, 3), sqlite3_column_int(row, 4), arg);
        if (result != 0)
            return result;
    }
    if (rc != SQLITE_DONE)
        return fail("Unable to execute the mail authorization iteration query: %s", conn.error());
    return 0;
}
