// The MySQL client library, loaded when a command first asks for a connection.
//
// Most commands never read the panel database, yet linking the client library made every one
// of them load it together with the TLS libraries it depends on, and made the dynamic loader
// relocate all three before main: most of the start-up cost of a short command. So the functions
// of the client library that this program calls are defined here, each forwarding to the real
// one, and the library is opened on the first call of mysql_init. Every other function is only
// ever called with a handle or result that mysql_init led to, so the library is loaded by then.
//
// The client library initialises its TLS library when it starts, whether or not a connection
// uses TLS; that means reading the system's TLS configuration file and loading every error text,
// about a quarter of a command's own work. The panel database is reached over its Unix socket,
// where TLS never applies, so the TLS library is set up first without either, and with no exit
// handler; the client library's own set-up then finds it done.
#include "common/liblog.h"

#include <dlfcn.h>
#include <mysql.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char* kClientLibrary = "libmariadb.so.3";

void setUpTlsLibraryQuietly(void* library) {
    using InitSsl = int (*)(std::uint64_t, const void*);
    // The TLS library is a dependency of the client library, so its symbols are found through
    // the client library's handle; a client library built without it has nothing to set up.
    void* symbol = dlsym(library, "OPENSSL_init_ssl");
    if (symbol == nullptr)
        return;
    reinterpret_cast<InitSsl>(symbol)(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
            OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
        nullptr);
}

// The library's handle, opened on the first call; null (and said once) when it cannot be.
void* clientLibrary() {
    static void* const library = [] {
        void* opened = dlopen(kClientLibrary, RTLD_LAZY | RTLD_LOCAL);
        if (opened == nullptr)
            messlog2(0, 0, "Unable to load the MySQL client library: %s", dlerror());
        else
            setUpTlsLibraryQuietly(opened);
        return opened;
    }();
    return library;
}

// The real function NAME. Only mysql_init may meet an unloaded library (it reports null); for
// the others a missing library or symbol is a broken installation, and no answer they could
// give would be true.
template <typename Function> Function real(const char* name) {
    void* library = clientLibrary();
    void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
    if (symbol == nullptr) {
        messlog2(0, 0, "The MySQL client library has no function %s", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

} // namespace

// Each forwarder looks its function up once, on its first call.
extern "C" {

MYSQL* STDCALL mysql_init(MYSQL* mysql) {
    if (clientLibrary() == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    static const auto function = real<decltype(&::mysql_init)>("mysql_init");
    return function(mysql);
}

// Releasing nothing needs no library.
void STDCALL mysql_close(MYSQL* sock) {
    if (sock == nullptr)
        return;
    static const auto function = real<decltype(&::mysql_close)>("mysql_close");
    function(sock);
}

void STDCALL mysql_free_result(MYSQL_RES* result) {
    if (result == nullptr)
        return;
    static const auto function = real<decltype(&::mysql_free_result)>("mysql_free_result");
    function(result);
}

MYSQL* STDCALL mysql_real_connect(MYSQL* mysql, const char* host, const char* user,
                                  const char* passwd, const char* db, unsigned int port,
                                  const char* unix_socket, unsigned long clientflag) {
    static const auto function = real<decltype(&::mysql_real_connect)>("mysql_real_connect");
    return function(mysql, host, user, passwd, db, port, unix_socket, clientflag);
}

unsigned int STDCALL mysql_errno(MYSQL* mysql) {
    static const auto function = real<decltype(&::mysql_errno)>("mysql_errno");
    return function(mysql);
}

const char* STDCALL mysql_error(MYSQL* mysql) {
    static const auto function = real<decltype(&::mysql_error)>("mysql_error");
    return function(mysql);
}

unsigned long STDCALL mysql_thread_id(MYSQL* mysql) {
    static const auto function = real<decltype(&::mysql_thread_id)>("mysql_thread_id");
    return function(mysql);
}

int STDCALL mysql_query(MYSQL* mysql, const char* q) {
    static const auto function = real<decltype(&::mysql_query)>("mysql_query");
    return function(mysql, q);
}

int STDCALL mysql_real_query(MYSQL* mysql, const char* q, unsigned long length) {
    static const auto function = real<decltype(&::mysql_real_query)>("mysql_real_query");
    return function(mysql, q, length);
}

unsigned long STDCALL mysql_real_escape_string(MYSQL* mysql, char* to, const char* from,
                                               unsigned long length) {
    static const auto function =
        real<decltype(&::mysql_real_escape_string)>("mysql_real_escape_string");
    return function(mysql, to, from, length);
}

unsigned int STDCALL mysql_field_count(MYSQL* mysql) {
    static const auto function = real<decltype(&::mysql_field_count)>("mysql_field_count");
    return function(mysql);
}

MYSQL_RES* STDCALL mysql_store_result(MYSQL* mysql) {
    static const auto function = real<decltype(&::mysql_store_result)>("mysql_store_result");
    return function(mysql);
}

MYSQL_ROW STDCALL mysql_fetch_row(MYSQL_RES* result) {
    static const auto function = real<decltype(&::mysql_fetch_row)>("mysql_fetch_row");
    return function(result);
}

unsigned long* STDCALL mysql_fetch_lengths(MYSQL_RES* result) {
    static const auto function = real<decltype(&::mysql_fetch_lengths)>("mysql_fetch_lengths");
    return function(result);
}

unsigned int STDCALL mysql_num_fields(MYSQL_RES* res) {
    static const auto function = real<decltype(&::mysql_num_fields)>("mysql_num_fields");
    return function(res);
}

MYSQL_FIELD* STDCALL mysql_fetch_fields(MYSQL_RES* res) {
    static const auto function = real<decltype(&::mysql_fetch_fields)>("mysql_fetch_fields");
    return function(res);
}

} // extern "C"
