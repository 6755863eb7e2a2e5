// The DomainKeys key store.
//
// A domain becomes a directory name below /etc/domainkeys only after it is lower-cased and has
// passed the shared path-component check, so no name from a list ("..", "a/b", "") reaches
// outside the store or removes the store itself; a refused domain is a failure of its own and
// nothing is created or removed for it. The uploaded key is opened once, without following a
// link, checked on its descriptor, and every domain's copy is read from that descriptor (rewound
// for each), so the name cannot be swapped for a link to another file between check and copy.
#include "mail/domain_keys.h"

#include "common/UniqueFd.h"
#include "common/copy_file.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/libtree.h"
#include "common/path_component.h"
#include "common/string.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Longest path the store forms, in characters.
constexpr std::size_t kPathLimit = 4095;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kKeyMode = 0440;
const char* const kKeyReader = "popuser";

using CString = std::unique_ptr<char, zavik::FreeDeleter>;

struct ArrayFree {
    void operator()(char** list) const { free_array(list); }
};
using StringList = std::unique_ptr<char*, ArrayFree>;

const char* shown(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Where one domain's key lives.
struct KeyPaths {
    std::string domain;    // lower case
    std::string directory; // /etc/domainkeys/<domain>
    std::string file;      // <directory>/default
};

// The key directory of domain, or false after a message.
bool keyDirectory(const char* domain, KeyPaths& paths) {
    const CString lower(strtolower_dynamic(domain));
    if (!lower) {
        messlog2(0, 1, "cannot convert %s to lower case", shown(domain));
        return false;
    }
    paths.domain = lower.get();
    const std::string refusal = zavik::checkPathComponent("domain name", paths.domain);
    if (!refusal.empty()) {
        errno = 0;
        messlog2(0, 1, "%s", refusal.c_str());
        return false;
    }
    paths.directory = DOMAINKEYS_ROOT_D "/" + paths.domain;
    if (paths.directory.size() > kPathLimit) {
        errno = 0;
        messlog2(0, 1, "Domain name '%s' is too long to be stored in %s",
                 zavik::escapedControls(paths.domain).c_str(), DOMAINKEYS_ROOT_D);
        return false;
    }
    return true;
}

// The key directory and key file of domain, or false after a message.
bool keyPaths(const char* domain, KeyPaths& paths) {
    if (!keyDirectory(domain, paths)) {
        return false;
    }
    paths.file = paths.directory + "/" DOMAINKEYS_KEY_FILE;
    if (paths.file.size() > kPathLimit) {
        errno = 0;
        messlog2(0, 1, "File name '%s' is too long to be stored in %s/%s", DOMAINKEYS_KEY_FILE,
                 DOMAINKEYS_ROOT_D, zavik::escapedControls(paths.domain).c_str());
        return false;
    }
    return true;
}

// The domains of a comma-separated list: false after a message when it cannot be split. A null
// list cannot be; an empty one has no domains.
bool splitDomains(const char* domains, StringList& list) {
    if (domains != nullptr && *domains == '\0') {
        list.reset();
        return true;
    }
    list.reset(string_split(domains, ","));
    if (!list) {
        errno = 0;
        messlog2(0, 1, "cannot split domains list '%s'\n", shown(domains));
        return false;
    }
    return true;
}

// The uploaded key, opened without following a link; invalid after a message when it is
// missing or is not a regular file of its own.
zavik::UniqueFd openKeySource(const char* keyFile) {
    if (keyFile == nullptr) {
        errno = EINVAL;
        messlog2(0, 1, "No source file '%s': %s", shown(keyFile), std::strerror(EINVAL));
        return zavik::UniqueFd();
    }
    zavik::UniqueFd fd = zavik::openNoFollow(keyFile, O_RDONLY);
    if (fd.valid()) {
        return fd;
    }
    const int why = errno;
    const std::string name = zavik::escapedControls(keyFile);
    errno = 0;
    switch (why) {
    case ELOOP:
        messlog2(0, 1, "Source file '%s' is a symbolic link; a key is not copied through a link",
                 name.c_str());
        break;
    case EINVAL:
        messlog2(0, 1, "Source file '%s' is not a regular file", name.c_str());
        break;
    case EMLINK:
        messlog2(0, 1, "Source file '%s' has more than one link; a key is not copied from it",
                 name.c_str());
        break;
    default:
        errno = why;
        messlog2(0, 1, "No source file '%s': %s", name.c_str(), std::strerror(why));
        break;
    }
    return fd;
}

} // namespace

extern "C" {

int set_domain_key(const char* domains, const char* keyFile) {
    const zavik::UniqueFd source = openKeySource(keyFile);
    if (!source.valid()) {
        return -1;
    }
    StringList list;
    if (!splitDomains(domains, list)) {
        return -1;
    }
    if (!list) {
        return 0;
    }
    const gid_t group = zavik_ugid(kKeyReader, 1);
    int result = 0;
    for (char** domain = list.get(); *domain != nullptr; ++domain) {
        KeyPaths paths;
        if (!keyPaths(*domain, paths)) {
            result = -1;
            continue;
        }
        // The signer must be able to pass the directories whatever the caller's umask.
        const mode_t umaskBefore = umask(0);
        (void)make_dir_rec(&paths.directory[0], 0, 0, kDirectoryMode);
        umask(umaskBefore);
        // Each copy reads the whole key; a regular file always seeks.
        if (lseek(source.get(), 0, SEEK_SET) < 0) {
            messlog2(1, 1, "copy_file_atomic(%s -> %s): read failed", keyFile, paths.file.c_str());
        }
        copy_file_atomic_fd(source.get(), keyFile, paths.file.c_str(), 0, group, kKeyMode);
    }
    return result;
}

int remove_domain_key(const char* domains) {
    StringList list;
    if (!splitDomains(domains, list)) {
        return -1;
    }
    if (!list) {
        return 0;
    }
    int result = 0;
    for (char** domain = list.get(); *domain != nullptr; ++domain) {
        KeyPaths paths;
        if (!keyDirectory(*domain, paths)) {
            result = -1;
            continue;
        }
        rm_tree(paths.directory.c_str(), 1);
    }
    return result;
}

char* get_domainkeys_file(const char* domain) {
    if (domain == nullptr) {
        return nullptr;
    }
    KeyPaths paths;
    if (!keyPaths(domain, paths)) {
        return nullptr;
    }
    char* copy = strdup(paths.file.c_str());
    if (copy == nullptr) {
        messlog2(0, 1, "System error: %s\n", std::strerror(errno));
    }
    return copy;
}

int domainkeys_enabled(const char* domain) {
    const CString file(get_domainkeys_file(domain));
    struct stat st {};
    return file && lstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int clone_domain_key(const char* fromDomain, const char* toDomain) {
    const CString file(get_domainkeys_file(fromDomain));
    if (!file) {
        errno = 0;
        messlog2(0, 1, "Cannot get domainkeys key file for %s", shown(fromDomain));
        return -1;
    }
    struct stat st {};
    if (lstat(file.get(), &st) < 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return set_domain_key(toDomain, file.get());
}
}
