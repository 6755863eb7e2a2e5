// Connections to the panel database: the administrative account on the local server, its
// password read afresh from the panel's shadow file at every connection and never kept or
// shown. The C functions report failure by a message in the caller's buffer (or through
// messlog2 for db_connect) and a null handle; they never throw and never end the process.
#ifndef MAILVANE_MYSQL_DBCONNECT_H
#define MAILVANE_MYSQL_DBCONNECT_H

#include <cstddef>
#include <memory>
#include <mysql.h>

extern "C" {

// Reads the password file and connects; no further checks.
MYSQL* zavik_db_connect_raw_ex(char* errbuf, std::size_t size);
// As zavik_db_connect_raw_ex; a handle that reports an error number is closed, null returned.
MYSQL* zavik_db_connect_raw(char* errbuf, std::size_t size);
// As zavik_db_connect_raw, then sets the connection options, ignoring their failure.
MYSQL* zavik_db_connect_ex(char* errbuf, std::size_t size);
// As zavik_db_connect_raw, then sets the connection options; a handle that then reports an
// error number is closed and null returned.
MYSQL* zavik_db_connect(char* errbuf, std::size_t size);
// Marks the process as 4.1-compatible and sends "SET NAMES utf8". 0 on success, -1 on failure.
int zavik_db_set_options(MYSQL* handle, char* errbuf, std::size_t size);
// -1 until options were set on a connection, then 1.
int zavik_db_mysql41_compatible_raw(void);

// zavik_db_connect with its own buffer; a failure is printed through messlog2 (status 0).
MYSQL* db_connect(void);
MYSQL* db_connect_nothrow(char* errbuf, std::size_t size);
}

namespace zavik::mysql {

// The password file; fixed, like the rest of the connection parameters.
inline constexpr const char* adminPasswordFile = "/etc/vop/.vop.shadow";

struct HandleCloser {
    void operator()(MYSQL* handle) const noexcept { mysql_close(handle); }
};
// Owner of a handle from the functions above: closes it exactly once.
using UniqueHandle = std::unique_ptr<MYSQL, HandleCloser>;

// The process's panel connection: opened with db_connect() on first use and shared by every
// query of the command, so that a command connects once however many queries it sends. Null
// when it cannot be opened (db_connect has said why); the next call tries again. It is closed
// when the process that opened it exits (never by a forked child) or by closePanelConnection.
MYSQL* panelConnection();
// Closes the shared connection now; the next panelConnection() opens a new one.
void closePanelConnection() noexcept;

// The caller's connection, or the process's panel connection when the caller gives none.
// get() is null when that connection could not be made (db_connect has said why).
class HandleInUse {
public:
    explicit HandleInUse(MYSQL* given) : handle_(given != nullptr ? given : panelConnection()) {}
    MYSQL* get() const noexcept { return handle_; }

private:
    MYSQL* handle_;
};

} // namespace zavik::mysql

#endif
