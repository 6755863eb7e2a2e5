// Test support for the panel database client inside the sandbox: rows are stored through the
// server's root account (unix socket authentication) with values written as hex literals, so
// that fixtures never depend on the escaping under test; and code can be run in a child whose
// mounts are its own, to take away the password file or the server's socket for that child only.
#ifndef MAILVANE_TESTS_UNIT_MYSQL_PANEL_SUPPORT_H
#define MAILVANE_TESTS_UNIT_MYSQL_PANEL_SUPPORT_H

#include "support/captured.h"

#include <fstream>
#include <functional>
#include <mysql.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>

namespace mailvane_test {

class RootDb {
public:
    RootDb() : handle_(mysql_init(nullptr)) {
        if (handle_ == nullptr || mysql_real_connect(handle_, "localhost", "root", nullptr, "vop",
                                                     0, nullptr, 0) == nullptr)
            throw std::runtime_error(std::string("root connection: ") + mysql_error(handle_));
    }
    RootDb(const RootDb&) = delete;
    RootDb& operator=(const RootDb&) = delete;
    ~RootDb() { mysql_close(handle_); }

    void exec(const std::string& sql) {
        if (mysql_real_query(handle_, sql.data(), sql.size()) != 0)
            throw std::runtime_error("root query failed: " + sql + ": " + mysql_error(handle_));
        if (mysql_field_count(handle_) != 0)
            mysql_free_result(mysql_store_result(handle_));
    }

    // First column of the first row; the test fails loudly when there is none.
    std::string scalar(const std::string& sql) {
        if (mysql_real_query(handle_, sql.data(), sql.size()) != 0)
            throw std::runtime_error("root query failed: " + sql + ": " + mysql_error(handle_));
        MYSQL_RES* res = mysql_store_result(handle_);
        MYSQL_ROW row = res != nullptr ? mysql_fetch_row(res) : nullptr;
        if (row == nullptr || row[0] == nullptr) {
            mysql_free_result(res);
            throw std::runtime_error("no value from: " + sql);
        }
        std::string value(row[0], mysql_fetch_lengths(res)[0]);
        mysql_free_result(res);
        return value;
    }

private:
    MYSQL* handle_;
};

// An SQL literal holding exactly these bytes.
inline std::string hexLiteral(const std::string& bytes) {
    if (bytes.empty())
        return "''";
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string adminPassword() {
    std::ifstream in("/etc/vop/.vop.shadow");
    std::string line;
    if (!std::getline(in, line) || line.empty())
        throw std::runtime_error("no admin password in /etc/vop/.vop.shadow");
    return line;
}

// Runs body in a child with a private copy of the mount table, after prepare() changed it.
// Exit status 120 and above means that the child could not be set up.
inline Captured inPrivateMounts(const std::function<bool()>& prepare,
                                const std::function<int()>& body) {
    return runCaptured([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 120;
        if (!prepare())
            return 121;
        return body();
    });
}

inline bool mountEmpty(const char* dir) {
    return mount("test-tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
}

// An /etc/vop of its own, holding the password file with the given content, or none.
inline bool replacePasswordFile(const std::string* content) {
    if (!mountEmpty("/etc/vop"))
        return false;
    if (content == nullptr)
        return true;
    std::ofstream out("/etc/vop/.vop.shadow", std::ios::binary);
    out << *content;
    return static_cast<bool>(out.flush());
}

} // namespace mailvane_test

#endif
