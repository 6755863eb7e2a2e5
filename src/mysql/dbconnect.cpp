// Connections to the panel database with its administrative account. The password is read
// from the shadow file at every connection; this unit's copy lives in a local buffer wiped
// before returning, and the password is never written into any message. Failures leave a
// message in the caller's buffer and return null; nothing here throws or ends the process.
#include "mysql/dbconnect.h"

#include "common/liblog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

namespace {

constexpr const char* dbHost = "localhost";
constexpr const char* dbUser = "admin";
constexpr const char* dbName = "vop";
constexpr int passwordBufferSize = 100; // the first line, at most 99 characters

int mysql41Compatible = -1;

// The shared panel connection and the process that opened it. A forked child inherits the
// socket but must not end the session (closing sends the server a quit), so only the opener
// closes it.
MYSQL* sharedConnection = nullptr;
pid_t sharedConnectionOwner = 0;

void closeSharedAtExit() {
    if (sharedConnectionOwner == getpid())
        zavik::mysql::closePanelConnection();
}

template <typename... Args>
void setMessage(char* errbuf, std::size_t size, const char* format, Args... args) {
    if (errbuf == nullptr || size == 0)
        return;
    if constexpr (sizeof...(Args) == 0)
        static_cast<void>(std::snprintf(errbuf, size, "%s", format));
    else
        static_cast<void>(std::snprintf(errbuf, size, format, args...));
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { static_cast<void>(std::fclose(f)); }
};

// Wipes the password whichever way the connection attempt ends.
class PasswordBuffer {
public:
    PasswordBuffer() = default;
    PasswordBuffer(const PasswordBuffer&) = delete;
    PasswordBuffer& operator=(const PasswordBuffer&) = delete;
    ~PasswordBuffer() { explicit_bzero(text_, sizeof text_); }
    char* data() noexcept { return text_; }
    static constexpr int size() noexcept { return passwordBufferSize; }

private:
    char text_[passwordBufferSize] = {};
};

bool readPassword(PasswordBuffer& password, char* errbuf, std::size_t size) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(zavik::mysql::adminPasswordFile, "r"));
    if (!file) {
        setMessage(errbuf, size, "Unable to open admin password file: %s", std::strerror(errno));
        return false;
    }
    errno = 0;
    if (std::fgets(password.data(), PasswordBuffer::size(), file.get()) == nullptr) {
        // An empty file is no system error; say so rather than print "Success".
        const int err = errno;
        setMessage(errbuf, size, "Unable to read admin password file: %s",
                   std::ferror(file.get()) && err != 0 ? std::strerror(err)
                                                       : "unexpected end of file");
        return false;
    }
    const std::size_t length = std::strlen(password.data());
    if (length > 0 && password.data()[length - 1] == '\n')
        password.data()[length - 1] = '\0';
    return true;
}

// Ends a connection attempt that the server or the library refused.
MYSQL* refuseConnection(MYSQL* handle, char* errbuf, std::size_t size) {
    setMessage(errbuf, size, "Unable to connect to Zavik Database: %s", mysql_error(handle));
    mysql_close(handle);
    return nullptr;
}

} // namespace

extern "C" {

MYSQL* zavik_db_connect_raw_ex(char* errbuf, std::size_t size) {
    PasswordBuffer password;
    if (!readPassword(password, errbuf, size))
        return nullptr;

    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr) {
        setMessage(errbuf, size, "Unable to initialize MySQL connection structure: %s",
                   std::strerror(ENOMEM));
        errno = ENOMEM;
        return nullptr;
    }
    if (mysql_real_connect(handle, dbHost, dbUser, password.data(), dbName, 0, nullptr, 0) ==
        nullptr)
        return refuseConnection(handle, errbuf, size);
    return handle;
}

MYSQL* zavik_db_connect_raw(char* errbuf, std::size_t size) {
    MYSQL* handle = zavik_db_connect_raw_ex(errbuf, size);
    if (handle != nullptr && mysql_errno(handle) != 0)
        return refuseConnection(handle, errbuf, size);
    return handle;
}

MYSQL* zavik_db_connect_ex(char* errbuf, std::size_t size) {
    MYSQL* handle = zavik_db_connect_raw(errbuf, size);
    if (handle != nullptr)
        zavik_db_set_options(handle, errbuf, size);
    return handle;
}

MYSQL* zavik_db_connect(char* errbuf, std::size_t size) {
    MYSQL* handle = zavik_db_connect_raw(errbuf, size);
    if (handle == nullptr)
        return nullptr;
    zavik_db_set_options(handle, errbuf, size);
    if (mysql_errno(handle) != 0) {
        mysql_close(handle);
        return nullptr;
    }
    return handle;
}

int zavik_db_set_options(MYSQL* handle, char* errbuf, std::size_t size) {
    static const char context[] = "set names query";
    mysql41Compatible = 1;
    if (handle != nullptr && mysql_query(handle, "SET NAMES utf8") == 0)
        return 0;
    const unsigned int number = handle != nullptr ? mysql_errno(handle) : 0;
    if (number != 0)
        setMessage(errbuf, size, "DB error (%s) %u: %s", context, number, mysql_error(handle));
    else
        setMessage(errbuf, size, "DB error (%s): unknown error", context);
    return -1;
}

int zavik_db_mysql41_compatible_raw(void) {
    return mysql41Compatible;
}

MYSQL* db_connect(void) {
    char message[4097] = {};
    MYSQL* handle = zavik_db_connect(message, sizeof message);
    if (handle == nullptr)
        messlog2(0, 0, "%s", message);
    return handle;
}

MYSQL* db_connect_nothrow(char* errbuf, std::size_t size) {
    return zavik_db_connect(errbuf, size);
}

} // extern "C"

namespace zavik::mysql {

MYSQL* panelConnection() {
    if (sharedConnection == nullptr) {
        sharedConnection = db_connect();
        if (sharedConnection == nullptr)
            return nullptr;
        static const bool registered [[maybe_unused]] = std::atexit(closeSharedAtExit) == 0;
        sharedConnectionOwner = getpid();
    }
    return sharedConnection;
}

void closePanelConnection() noexcept {
    if (sharedConnection == nullptr)
        return;
    MYSQL* closing = sharedConnection;
    sharedConnection = nullptr;
    if (sharedConnectionOwner == getpid())
        mysql_close(closing);
}

} // namespace zavik::mysql
