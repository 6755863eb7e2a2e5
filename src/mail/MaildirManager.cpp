// Mail storage directories: domain roots and mail name homes below the mail-names root.
//
// The mail user owns every home and everything in it, and so can swap any directory there for a
// symbolic link at any moment. Root therefore never reaches below the mail-names root by name:
// each directory is made with mkdirat and opened with openat(O_NOFOLLOW | O_DIRECTORY) relative
// to its parent's descriptor, its owner and mode are set with fchown/fchmod on that descriptor,
// and trees are emptied entry by entry relative to the descriptor of the directory being
// emptied. A link where a directory belongs is refused (the operation fails), and a link inside
// a tree being removed is unlinked itself; neither is followed. Renames work on names, which
// cannot be followed into another directory by a link at the name itself.
#include "mail/MaildirManager.h"

#include "common/ExSystemError.h"
#include "common/UniqueFd.h"
#include "common/dir_fd.h"
#include "common/libfile.h"
#include "common/path_component.h"
#include "common/read_configuration.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <utility>

namespace zavik {
namespace mail {

namespace {

namespace fs = boost::filesystem;

constexpr const char* kMailUser = "popuser";
constexpr const char* kBackupInfix = ".ZavikSaved.";
// A domain root being removed is first moved to its name + this infix + its inode number, so
// the name is free at once; a tree of that name is only ever there to be deleted.
constexpr const char* kRemovalInfix = ".ZavikRemoved.";

// Operation names of errors raised here for steps the library would otherwise have done.
constexpr const char* kCreateOp = "boost::filesystem::create_directory";
constexpr const char* kRemoveOp = "boost::filesystem::remove_all";

// The layout inside a home, in creation order.
const std::vector<const char*> kHomeLayout = {
    "Maildir",           "Maildir/tmp",       "Maildir/new",       "Maildir/cur",  "Maildir/.Spam",
    "Maildir/.Spam/tmp", "Maildir/.Spam/new", "Maildir/.Spam/cur", "@attachments",
};

[[noreturn]] void fail(const std::string& operation, const fs::path& path, int err) {
    throw fs::filesystem_error(operation, path,
                               boost::system::error_code(err, boost::system::system_category()));
}

// Refuses a name that would not stay one component of a path. The message names the value with
// control bytes escaped; the path itself is left out of the error, as it would show them raw.
void requireComponent(const char* what, const std::string& value) {
    const std::string refusal = checkPathComponent(what, value);
    if (!refusal.empty()) {
        throw fs::filesystem_error(
            refusal, boost::system::error_code(EINVAL, boost::system::system_category()));
    }
}

fs::path storageRoot() {
    return fs::path(vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D));
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t saved_;
};

// The directory name below parentFd, never through a link: invalid with errno ELOOP for a
// symbolic link, so that the error names a planted link as such, ENOTDIR for anything else that
// is not a directory.
UniqueFd openRefusingLinks(int parentFd, const std::string& name) {
    return openDirectoryAt(parentFd, name.c_str(), LinkRefusal::loop);
}

// The storage root itself is the administrator's configuration and may be a link; it is opened
// as configured. Invalid with errno when it cannot be opened.
UniqueFd openStorageRoot() {
    return UniqueFd(retryOnEintr([] {
        return ::open(storageRoot().c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    }));
}

// The storage root, created with its missing parents when absent.
UniqueFd makeStorageRoot() {
    const fs::path root = storageRoot();
    fs::create_directories(root);
    UniqueFd fd = openStorageRoot();
    if (!fd.valid()) {
        fail(kCreateOp, root, errno);
    }
    return fd;
}

// The directory name below parentFd, created when missing (mode 0777 less the umask); shown is
// its path for errors. An entry that is not a directory, a link included, is refused.
UniqueFd makeDirectoryAt(int parentFd, const std::string& name, const fs::path& shown) {
    if (::mkdirat(parentFd, name.c_str(), 0777) < 0 && errno != EEXIST) {
        fail(kCreateOp, shown, errno);
    }
    UniqueFd fd = openRefusingLinks(parentFd, name);
    if (!fd.valid()) {
        fail(kCreateOp, shown, errno);
    }
    return fd;
}

void setOwnerAndMode(int fd, const fs::path& shown, uid_t uid, gid_t gid, mode_t mode) {
    if (retryOnEintr([&] { return ::fchown(fd, uid, gid); }) < 0) {
        fail("chown", shown, errno);
    }
    if (retryOnEintr([&] { return ::fchmod(fd, mode); }) < 0) {
        fail("chmod", shown, errno);
    }
}

void removeEntryAt(int parentFd, const std::string& name, const fs::path& shown);

void emptyDirectory(UniqueFd fd, const fs::path& shown) {
    const DirPtr dir = streamDirectory(fd);
    if (!dir) {
        fail(kRemoveOp, shown, errno);
    }
    while (const dirent* entry = nextEntry(dir.get())) {
        const std::string name = entry->d_name;
        removeEntryAt(::dirfd(dir.get()), name, shown / name);
    }
    if (errno != 0) {
        fail(kRemoveOp, shown, errno);
    }
}

// Removes name below parentFd: a directory with everything in it, anything else (a link
// included) by unlinking the name. A name that is already gone is fine.
void removeEntryAt(int parentFd, const std::string& name, const fs::path& shown) {
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) {
            return;
        }
        fail(kRemoveOp, shown, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd fd = openRefusingLinks(parentFd, name);
        if (!fd.valid()) {
            fail(kRemoveOp, shown, errno);
        }
        emptyDirectory(std::move(fd), shown);
    }
    if (::unlinkat(parentFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) < 0 &&
        errno != ENOENT) {
        fail(kRemoveOp, shown, errno);
    }
}

// The names in the storage root of domain roots moved aside by a removal: domain + the removal
// infix + digits.
std::vector<std::string> removalLeftovers(int storageFd, const std::string& domain) {
    std::vector<std::string> names;
    const std::string prefix = domain + kRemovalInfix;
    const DirPtr entries = listDirectory(storageFd);
    if (!entries) {
        return names;
    }
    while (const dirent* entry = nextEntry(entries.get())) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace

bool backupRename(const fs::path& from, fs::path& to, const char* infix) {
    struct stat st {};
    if (retryOnEintr([&] { return ::stat(from.c_str(), &st); }) < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            to.clear();
            return true;
        }
        return false;
    }
    to = from;
    to += infix + std::to_string(st.st_ino);
    fs::rename(from, to);
    return true;
}

MaildirManager& MaildirManager::getInstance() {
    static MaildirManager instance;
    instance.refreshMailUser();
    return instance;
}

void MaildirManager::refreshMailUser() {
    errno = 0; // so that the error shows a failed look-up, not an older errno
    const passwd* pw = ::getpwnam(kMailUser);
    if (pw == nullptr) {
        throw SystemError(std::string("user ") + kMailUser + " not found", errno);
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

std::string MaildirManager::getDomainRoot(const std::string& domain) const {
    requireComponent("domain name", domain);
    return (storageRoot() / domain).string();
}

std::string MaildirManager::getDomainRelativeRoot(const std::string& domain) const {
    requireComponent("domain name", domain);
    return domain;
}

const std::vector<const char*>& MaildirManager::homeLayout() {
    return kHomeLayout;
}

std::string MaildirManager::getMailnameHome(const std::string& domain,
                                            const std::string& mailname) const {
    requireComponent("domain name", domain);
    requireComponent("mail name", mailname);
    return (storageRoot() / domain / mailname).string();
}

std::string MaildirManager::getMailnameRelativeHome(const std::string& domain,
                                                    const std::string& mailname) const {
    requireComponent("domain name", domain);
    requireComponent("mail name", mailname);
    return (fs::path(domain) / mailname).string();
}

void MaildirManager::createDomainRoot(const std::string& domain) {
    const fs::path root = getDomainRoot(domain);
    UmaskGuard umaskGuard(077);
    const UniqueFd storage = makeStorageRoot();
    const UniqueFd fd = makeDirectoryAt(storage.get(), domain, root);
    setOwnerAndMode(fd.get(), root, 0, gid_, 0750);
}

void MaildirManager::createMailnameHome(const std::string& domain, const std::string& mailname) {
    const fs::path home = getMailnameHome(domain, mailname);
    UmaskGuard umaskGuard(077);
    const UniqueFd storage = makeStorageRoot();
    const UniqueFd domainFd = makeDirectoryAt(storage.get(), domain, home.parent_path());
    const UniqueFd homeFd = makeDirectoryAt(domainFd.get(), mailname, home);
    setOwnerAndMode(homeFd.get(), home, uid_, gid_, 0700);

    for (const char* relative : kHomeLayout) {
        // Each parent inside the home comes earlier in the layout and exists by now.
        fs::path shown = home;
        UniqueFd fd;
        for (const fs::path& part : fs::path(relative)) {
            shown /= part;
            fd = makeDirectoryAt(fd.valid() ? fd.get() : homeFd.get(), part.string(), shown);
        }
        setOwnerAndMode(fd.get(), shown, uid_, gid_, 0700);
    }
}

void MaildirManager::removeDomainRoot(const std::string& domain) {
    const fs::path root = getDomainRoot(domain);
    fs::path victim = root;
    try {
        fs::path moved;
        if (backupRename(root, moved, kRemovalInfix) && !moved.empty()) {
            victim = moved;
        }
    } catch (const fs::filesystem_error&) {
        // The tree is then removed under its own name.
    }
    const UniqueFd storage = openStorageRoot();
    if (!storage.valid()) {
        if (errno == ENOENT) {
            return;
        }
        fail(kRemoveOp, storageRoot(), errno);
    }
    removeEntryAt(storage.get(), victim.filename().string(), victim);
    // What an earlier removal of this domain moved aside and could not finish (it failed or was
    // killed half-way) goes too.
    for (const std::string& name : removalLeftovers(storage.get(), domain)) {
        removeEntryAt(storage.get(), name, storageRoot() / name);
    }
}

void MaildirManager::removeMailnameHome(const std::string& domain, const std::string& mailname) {
    const fs::path home = getMailnameHome(domain, mailname);
    const UniqueFd storage = openStorageRoot();
    if (!storage.valid()) {
        if (errno == ENOENT) {
            return;
        }
        fail(kRemoveOp, storageRoot(), errno);
    }
    const UniqueFd domainFd = openRefusingLinks(storage.get(), domain);
    if (!domainFd.valid()) {
        // No domain directory, no home below it; a link in its place is not followed.
        if (errno == ENOENT || errno == ENOTDIR) {
            return;
        }
        fail(kRemoveOp, home.parent_path(), errno);
    }
    removeEntryAt(domainFd.get(), mailname, home);
}

void MaildirManager::backupDomainRoot(const std::string& domain) {
    const fs::path root = getDomainRoot(domain);
    fs::path backup;
    if (!backupRename(root, backup)) {
        fail("rename", root, errno);
    }
}

void MaildirManager::backupMailnameHome(const std::string& domain, const std::string& mailname) {
    const fs::path home = getMailnameHome(domain, mailname);
    fs::path backup;
    if (!backupRename(home, backup)) {
        fail("rename", home, errno);
    }
}

void MaildirManager::renameMailnameHome(const std::string& domain, const std::string& oldMailname,
                                        const std::string& newMailname) {
    fs::rename(getMailnameHome(domain, oldMailname), getMailnameHome(domain, newMailname));
}

void MaildirManager::renameDomainRoot(const std::string& oldDomain, const std::string& newDomain) {
    fs::rename(getDomainRoot(oldDomain), getDomainRoot(newDomain));
}

} // namespace mail
} // namespace zavik
