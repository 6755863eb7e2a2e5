// What the stores of the host hold, read once each: the lookup tables (one postmap dump per
// table), the accounts of the authentication database (one read-only query), and the mail
// storage, looked at one home at a time without following links.
#ifndef MAILVANE_DOCTOR_HOST_H
#define MAILVANE_DOCTOR_HOST_H

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace zavik {
namespace doctor {

struct Table {
    bool readable = false;
    std::string error; // postmap's diagnostics when it could not be read
    std::map<std::string, std::string> records;

    // The value of key, or nothing.
    std::optional<std::string> get(const std::string& key) const;
};

struct Account {
    std::string secret; // the stored hash
    int status = 0;
};

struct AuthDomain {
    int status = 0;
    std::map<std::string, Account> users;
};

struct Host {
    Table virtualDomains;
    Table mailboxes; // vmailbox
    Table aliases;   // virtual
    bool accountsReadable = false;
    std::string accountsError;
    std::map<std::string, AuthDomain> accounts; // by domain
};

// Reads the tables and the accounts. Never throws for a store that cannot be read: the store is
// marked unreadable with the reason.
Host readHost();

// A directory entry as lstat sees it.
struct Entry {
    bool exists = false;
    mode_t mode = 0; // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
};
Entry inspect(const std::string& path);
// The same for relative below the open directory dirFd.
Entry inspectAt(int dirFd, const char* relative);

// The first line of a file reached without following a link in its last component (up to 4 kB),
// or nothing when it cannot be read.
std::optional<std::string> firstLine(const std::string& path);
// The content of a small regular file relative below dirFd (up to limit bytes), reached without
// following a link in its last component; nothing when it cannot be read.
std::optional<std::string> readAt(int dirFd, const char* relative, std::size_t limit);

} // namespace doctor
} // namespace zavik

#endif
