// Runtime configuration: the variable table with its compiled-in defaults, the per-process cache
// of "/etc/vop/vop.conf", and the reader of its NAME VALUE format.
//
// The accessors hand out pointers that live until process exit, so the parsed file is never
// freed or changed once it is kept. A failed read is not kept: the next accessor call tries again.
// The reader's diagnostics go to the zavik_log hook at ZAVIK_LOG_TRACE, below the default
// threshold, so a malformed line is skipped without a word unless the caller raised LogLevel.
#include "common/read_configuration.h"

#include "common/liblog.h"
#include "common/product_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kInitialPairs = 20;

// ASCII letters, digits and underscore only, whatever the locale.
bool isNameChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

// The reader treats the same bytes as white space whatever the locale says.
bool isBlank(char ch) {
    // The line feed counts as blank, so getline's line end is skipped or trimmed like any other
    // blank.
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// strcmp byte order, the same order conf_get_r's binary search compares by; if the two disagreed,
// sorted lookups would miss names.
bool nameLess(const std::unique_ptr<conf_pair_r>& a, const std::unique_ptr<conf_pair_r>& b) {
    return std::strcmp(a->name.c_str(), b->name.c_str()) < 0;
}

struct FileClose {
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// getline's buffer, which getline itself may grow.
struct LineBuffer {
    char* data = nullptr;
    std::size_t size = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    // getline allocates and grows data with malloc and realloc, hence free here.
    ~LineBuffer() { std::free(data); }
};

// Parses one line into c. Returns -1 only when storing the pair failed.
int parseLine(const char* line, conf_r* c) {
    // Accepts NAME, blanks, VALUE: "HTTPD_LOG_D  /var/log/x  # old\n" stores HTTPD_LOG_D =
    // "/var/log/x". A line starting with a non-name character reaches the blank check below with
    // an empty name and is refused there, so a stored name is never empty.
    const char* p = line;
    while (isBlank(*p)) {
        ++p;
    }
    if (*p == '\0' || *p == '#') {
        return 0;
    }
    const char* nameBegin = p;
    while (isNameChar(*p)) {
        ++p;
    }
    const char* nameEnd = p;
    // Also refuses "NAME=value"; the trace message quotes the line from the name to its end.
    if (!isBlank(*p)) {
        zavik_log(ZAVIK_LOG_TRACE,
                  "Invalid variable definition %s\nExpected a space after variable name\n",
                  nameBegin);
        return 0;
    }
    while (isBlank(*p)) {
        ++p;
    }
    if (*p == '\0' || *p == '#') {
        zavik_log(ZAVIK_LOG_TRACE, "Invalid variable definition %s\nExpected a value", nameBegin);
        return 0;
    }
    const char* valueBegin = p;
    // The value ends at the first "#", so a value can never contain one.
    const char* valueEnd = std::strchr(valueBegin, '#');
    if (valueEnd == nullptr) {
        valueEnd = valueBegin + std::strlen(valueBegin);
    }
    // Inner blanks stay: "a  b" is kept as it is.
    while (valueEnd > valueBegin && isBlank(valueEnd[-1])) {
        --valueEnd;
    }
    std::string name(nameBegin, nameEnd);
    std::string value(valueBegin, valueEnd);
    return conf_set_r(name.c_str(), value.c_str(), c);
}

// The kept parsed file, reading it when it is not kept yet. Null when it cannot be had now.
conf_r* loadedConfiguration() {
    if (theVopConfHash != nullptr) {
        return theVopConfHash;
    }
    ConfPtr fresh(conf_new_r());
    if (!fresh) {
        messlog2(0, 1, "Not enough memory to allocate Zavik runtime configuration structure\n");
        return nullptr;
    }
    // conf_read_file_r stops at the first pair it cannot store, and such a partial table is not
    // kept either.
    if (conf_read_file_r(VOP_CONF_PATH, fresh.get()) != 0) {
        return nullptr;
    }
    theVopConfHash = fresh.release();
    return theVopConfHash;
}

bool inTable(int index) {
    return index >= 0 && index < VOP_CONF_COUNT;
}

} // namespace

// Kept in step with theVopConfDefauls: theVopConfNames[i] defaults to theVopConfDefauls[i].
const char* const theVopConfNames[VOP_CONF_COUNT] = {
    "_MIN_POSSIBLE_VOP_CONF_VAR_NAME",
    "ZAVIK_MAILNAMES_D",
    "COURIER_IMAP_ROOT_D",
    "RBLSMTPD",
    "CLIENT_PHP_BIN",
    "LIB_CRYPTO_PATH",
    "LIB_SSL_PATH",
    "AWSTATS_DOC_D",
    "AWSTATS_TOOLS_D",
    "AWSTATS_BIN_D",
    "AWSTATS_ETC_D",
    "CATALINA_HOME",
    "MAILMAN_VAR_D",
    "MAILMAN_ROOT_D",
    "PGSQL_DATA_D",
    "PGSQL_BIN_D",
    "MYSQL_BIN_D",
    "MYSQL_VAR_D",
    "WEB_STAT",
    "DUMP_D",
    "DUMP_TMP_D",
    "NAMED_RUN_ROOT_D",
    "FTPD_CONF_INC",
    "HTTPD_SERVICE",
    "HTTPD_LOG_D",
    "HTTPD_INCLUDE_D",
    "HTTPD_CONF_D",
    "HTTPD_VHOSTS_D",
    "PRODUCT_ROOT_D",
    "_MAX_POSSIBLE_VOP_CONF_VAR_NAME",
};

const char* const theVopConfDefauls[VOP_CONF_COUNT] = {
    "_MIN_POSSIBLE_VOP_CONF_VAR_VALUE",
    "/var/qmail/mailnames",
    "/",
    "/usr/sbin/rblsmtpd",
    "/opt/vop/bin/php-cli",
    "/lib/libcrypto.so",
    "/lib/libssl.so",
    "/usr/share/awstats",
    "/usr/share/doc/awstats/examples",
    "/usr/lib/cgi-bin",
    "/etc/awstats",
    "/usr/share/tomcat5",
    "/var/lib/mailman",
    "/usr/lib/mailman",
    "/var/lib/postgresql/7.4/main",
    "/usr/lib/postgresql/8.1/bin",
    "/usr/bin",
    "/var/lib/mysql",
    "/usr/bin/webalizer",
    "/var/lib/vop/dumps",
    "/tmp",
    "/var/named/run-root",
    "/etc/proftpd.include",
    "apache2",
    "/var/log/apache2",
    "/etc/apache2/conf.d",
    "/etc/apache2",
    "/var/www/vhosts",
    "/opt/vop",
    "_MAX_POSSIBLE_VOP_CONF_VAR_VALUE",
};

// Static storage starts all slots null, which is the state the cache needs before first use.
const char* theVopConfArray[VOP_CONF_COUNT] = {};
// Null until a read succeeds; then it stays set for the rest of the process.
conf_r* theVopConfHash = nullptr;

const char* vopConfGetByIndex(int index) {
    if (!inTable(index)) {
        return nullptr;
    }
    // A found value is cached per index; an absent one leaves the slot null, so each later call
    // asks the table again.
    if (theVopConfArray[index] != nullptr) {
        return theVopConfArray[index];
    }
    const conf_r* conf = loadedConfiguration();
    if (conf == nullptr) {
        return nullptr;
    }
    theVopConfArray[index] = conf_get_r(theVopConfNames[index], conf);
    return theVopConfArray[index];
}

const char* vopConfGetDefaultByIndex(int index) {
    if (!inTable(index)) {
        return nullptr;
    }
    const char* value = vopConfGetByIndex(index);
    // An unreadable file or a missing line gives the default: with no HTTPD_SERVICE line the
    // result is "apache2".
    return value != nullptr ? value : theVopConfDefauls[index];
}

const char* vopConfGetDefault(const char* name) {
    // A linear strcmp scan over the first VOP_CONF_MAX names; an unknown name falls through to the
    // message and null.
    for (int i = 0; name != nullptr && i < VOP_CONF_MAX; ++i) {
        if (std::strcmp(name, theVopConfNames[i]) == 0) {
            return vopConfGetDefaultByIndex(i);
        }
    }
    messlog2(0, 1, "variable '%s' isn't found neither in %s nor in compile-time defaults\n", name,
             VOP_CONF_PATH);
    return nullptr;
}

// Looks up any name, listed in the table or not, with no default and no per-index cache.
const char* vopConfGet(const char* name) {
    const conf_r* conf = loadedConfiguration();
    return conf != nullptr ? conf_get_r(name, conf) : nullptr;
}

conf_r* conf_new_r(void) {
    try {
        return std::make_unique<conf_r>().release();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

void conf_free_r(conf_r* c) {
    std::unique_ptr<conf_r> owner(c);
}

// Makes room for one more pair, so conf_set_r's push_back never reallocates: a table with no
// capacity gets kInitialPairs (20) and, being empty, counts as sorted; a full one doubles, 20 to
// 40. Returns 0, or -1 with errno ENOMEM.
int conf_init_r(conf_r* c) {
    try {
        std::size_t room = c->pairs.capacity();
        if (room == 0) {
            c->pairs.reserve(kInitialPairs);
            c->sorted = 1;
        } else if (c->pairs.size() >= room) {
            std::size_t grown = room * 2;
            if (grown < c->pairs.size() + 1) {
                grown = c->pairs.size() + kInitialPairs;
            }
            c->pairs.reserve(grown);
        }
        return 0;
    } catch (const std::exception&) {
        zavik_log(ZAVIK_LOG_TRACE, "Unable to read configuration: %s", std::strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
}

// A known name gets the new value in place, so the last line for a name wins and the order is
// unchanged; a new name is appended and clears sorted until conf_finalize_r.
int conf_set_r(const char* name, const char* value, conf_r* c) {
    if (conf_init_r(c) != 0) {
        return -1;
    }
    try {
        // The pair is built before the duplicate check, so even a replacement can fail for memory.
        auto pair = std::make_unique<conf_pair_r>(conf_pair_r{name, value});
        for (auto& existing : c->pairs) {
            if (existing->name == pair->name) {
                existing->value = std::move(pair->value);
                return 0;
            }
        }
        c->pairs.push_back(std::move(pair)); // room was made above, so this cannot throw
        c->sorted = 0;
        return 0;
    } catch (const std::bad_alloc&) {
        zavik_log(ZAVIK_LOG_TRACE, "Unable to form configuration: %s", std::strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
}

const char* conf_get_r(const char* name, const conf_r* c) {
    const auto& pairs = c->pairs;
    // Binary search when sorted, a plain scan otherwise; null for an absent name.
    if (c->sorted) {
        auto it = std::lower_bound(pairs.begin(), pairs.end(), name,
                                   [](const std::unique_ptr<conf_pair_r>& p, const char* key) {
                                       return std::strcmp(p->name.c_str(), key) < 0;
                                   });
        if (it != pairs.end() && (*it)->name == name) {
            return (*it)->value.c_str();
        }
        return nullptr;
    }
    for (const auto& p : pairs) {
        if (p->name == name) {
            return p->value.c_str();
        }
    }
    return nullptr;
}

void conf_finalize_r(conf_r* c) {
    if (!c->sorted) {
        // conf_set_r never stores a name twice, so the sorted order is fully determined.
        std::sort(c->pairs.begin(), c->pairs.end(), nameLess);
        c->sorted = 1;
    }
}

// Adds the file's pairs to whatever c already holds. On a pair that cannot be stored it returns -1
// at once, leaving c with the pairs stored so far and possibly unsorted.
int conf_read_file_r(const char* path, conf_r* c) {
    if (conf_init_r(c) != 0) {
        return -1;
    }
    FilePtr file(std::fopen(path, "rt"));
    if (!file) {
        int saved = errno;
        zavik_log(ZAVIK_LOG_TRACE, "unable to open configuration file %s: %s\n", path,
                  std::strerror(saved));
        errno = saved;
        return -1;
    }
    LineBuffer line;
    for (;;) {
        // Cleared before each getline, so a nonzero errno after the loop comes from the read, not
        // an earlier call; end of file leaves it 0.
        errno = 0;
        if (getline(&line.data, &line.size, file.get()) < 0) {
            break;
        }
        if (parseLine(line.data, c) != 0) {
            return -1;
        }
    }
    // getline returns -1 both at end of file and on error; ferror tells them apart, and EIO is
    // reported when the error left errno 0.
    if (std::ferror(file.get())) {
        int saved = errno != 0 ? errno : EIO;
        zavik_log(ZAVIK_LOG_TRACE, "Unable to read configuration file: %s", std::strerror(saved));
        errno = saved;
        return -1;
    }
    // Sorting once here lets every later lookup use the binary search.
    conf_finalize_r(c);
    return 0;
}
