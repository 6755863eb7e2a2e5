// Test support for the mail authentication database: a database file made by the creation
// script, its rows read back as text (bypassing the code under test), the messages sent to the
// log hook, a separate process that holds a write lock on the file until told to let go, and
// the guard that puts the selected location of the database back.
#ifndef MAILVANE_TESTS_UNIT_MAIL_MAIL_AUTH_SUPPORT_H
#define MAILVANE_TESTS_UNIT_MAIL_MAIL_AUTH_SUPPORT_H

#include "common/product_log.h"
#include "mail/mail_authenticate.h"
#include "mail_auth_schema.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mailvane_test {

// Keeps the selected location of the authentication database and selects it again when it
// goes, however the test ends (a failed ASSERT returns early).
class AuthDbLocationGuard {
public:
    AuthDbLocationGuard() : saved_(mailAuthDB) {}
    AuthDbLocationGuard(const AuthDbLocationGuard&) = delete;
    AuthDbLocationGuard& operator=(const AuthDbLocationGuard&) = delete;
    ~AuthDbLocationGuard() { mailAuthDB = saved_; }

private:
    std::string saved_;
};

// Messages shown through zavik_log while a LogCapture lives, as "level: text".
inline std::vector<std::string>& loggedMessages() {
    static std::vector<std::string> messages;
    return messages;
}

// Like the real hook, keeps only what the log level lets through.
inline void captureLog(int level, const char* format, ...) {
    if (level > LogLevel)
        return;
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    if (vasprintf(&text, format, args) >= 0) {
        loggedMessages().push_back(std::to_string(level) + ": " + text);
        std::free(text);
    }
    va_end(args);
}

class LogCapture {
public:
    LogCapture() : saved_(zavik_log) {
        loggedMessages().clear();
        zavik_log = captureLog;
    }
    ~LogCapture() { zavik_log = saved_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages so far, and forgets them.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(loggedMessages());
        return out;
    }

private:
    zavik_log_fn saved_;
};

// Runs sql on the file at path with a connection of its own; throws on failure.
inline void execSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    char* error = nullptr;
    const int opened = sqlite3_open(path.c_str(), &db);
    const int rc =
        opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) : opened;
    const std::string message = error != nullptr ? error : db != nullptr ? sqlite3_errmsg(db) : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("sqlite on " + path + ": " + message);
}

inline void createAuthDb(const std::string& path) {
    execSql(path, mailAuthSchemaScript);
}

// Rows of a query, columns joined by "|", NULL shown as "<null>", rows in the order given.
inline std::vector<std::string> queryRows(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error("cannot prepare " + sql + ": " + message);
    }
    std::vector<std::string> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i > 0)
                row += "|";
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            row += text != nullptr ? std::string(text, sqlite3_column_bytes(stmt, i)) : "<null>";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (rc != SQLITE_DONE)
        throw std::runtime_error("query failed: " + sql);
    return rows;
}

// Every account as "name@domain|userPassword|cmusaslsecretPLAIN|user status|domain status".
inline std::vector<std::string> accounts(const std::string& path) {
    return queryRows(path, "SELECT u.name || '@' || d.name, u.userPassword, "
                           "u.cmusaslsecretPLAIN, u.status, d.status FROM users u JOIN domains "
                           "d ON u.dom_id = d.id ORDER BY d.name, u.name");
}

// Every domain as "name|status".
inline std::vector<std::string> domains(const std::string& path) {
    return queryRows(path, "SELECT name, status FROM domains ORDER BY name");
}

// Forks a child that runs body and exits with its result.
inline pid_t spawn(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

// The child's exit status, 128 + signal when it was killed, -1 when it cannot be waited for.
inline int waitFor(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// True while the child has not ended; asking leaves an ended child to waitFor.
inline bool stillRunning(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// A child process holding a write transaction on the file from construction until release():
// begun with "BEGIN EXCLUSIVE", nobody else can even read the schema; with "BEGIN IMMEDIATE",
// others can read but every write of theirs is refused as busy. The holder is a process of its
// own because SQLite's locks belong to processes: a connection in this process would share its
// lock state with children forked from it.
class WriteLockHolder {
public:
    explicit WriteLockHolder(const std::string& path, const char* begin = "BEGIN EXCLUSIVE") {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            sqlite3* db = nullptr;
            char ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                              sqlite3_exec(db, begin, nullptr, nullptr, nullptr) == SQLITE_OK
                          ? '1'
                          : '0';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(go[0], &c, 1);
            // Committing waits for the readers that got in meanwhile.
            int rc;
            while ((rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr)) == SQLITE_BUSY)
                usleep(1000);
            sqlite3_close(db);
            _exit(ok == '1' && rc == SQLITE_OK ? 0 : 1);
        }
        close(ready[1]);
        close(go[0]);
        release_ = go[1];
        char ok = '0';
        locked_ = read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~WriteLockHolder() { release(); }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    bool locked() const { return locked_; }

    // Commits and ends the holder; true when it held the lock throughout.
    bool release() {
        if (pid_ <= 0)
            return status_ == 0;
        // A byte, not the end of the pipe: children forked meanwhile hold copies of this end.
        const char go = 'g';
        (void)!write(release_, &go, 1);
        close(release_);
        status_ = waitFor(pid_);
        pid_ = 0;
        return status_ == 0;
    }

private:
    pid_t pid_ = 0;
    int release_ = -1;
    bool locked_ = false;
    int status_ = -1;
};

} // namespace mailvane_test

#endif
