// The on-disk layout of mail storage below the mail-names root: a root directory per mail domain
// (root : popuser's group, 0750) and a home per mail name (popuser, 0700) holding its Maildir,
// the Maildir's ".Spam" folder and "@attachments". Creates, repairs, renames, backs up and
// removes them.
//
// Failures throw boost::filesystem::filesystem_error carrying the operation ("chown", "chmod",
// "rename", or the directory operation that failed), the path or paths and errno. A domain or
// mail name that cannot stand as a single path component ("", ".", "..", anything holding "/" or
// NUL) is refused with that error before anything is touched. Creation stops at the first
// failing directory; what was created until then stays.
//
// Everything below a domain root can be changed by the mail user, so nothing here follows a
// symbolic link there: directories are created and opened relative to their parent's descriptor
// with O_NOFOLLOW, owner and mode are set on the descriptor, and trees are removed the same way.
// A link planted in place of a directory makes the operation fail; what it leads to is never
// created, re-owned or removed.
#ifndef MAILVANE_MAIL_MAILDIRMANAGER_H
#define MAILVANE_MAIL_MAILDIRMANAGER_H

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace zavik {
namespace mail {

// Moves from, within its parent, to from + infix + its inode number and sets to to that name.
// Nothing at from: to becomes empty and the result is true. Another stat failure: false, to
// unchanged, errno set. A failing rename throws the library's error (boost::filesystem::rename).
bool backupRename(const boost::filesystem::path& from, boost::filesystem::path& to,
                  const char* infix = ".ZavikSaved.");

class MaildirManager {
public:
    // The process-wide instance, with popuser's uid and gid looked up again on every call. A
    // missing popuser throws zavik::SystemError "user popuser not found" (with errno).
    static MaildirManager& getInstance();

    MaildirManager(const MaildirManager&) = delete;
    MaildirManager& operator=(const MaildirManager&) = delete;

    // Storage root / domain, domain, storage root / domain / mailname, domain / mailname.
    std::string getDomainRoot(const std::string& domain) const;
    std::string getDomainRelativeRoot(const std::string& domain) const;
    std::string getMailnameHome(const std::string& domain, const std::string& mailname) const;
    // The directories of a home, relative to it, parents before children.
    static const std::vector<const char*>& homeLayout();
    std::string getMailnameRelativeHome(const std::string& domain,
                                        const std::string& mailname) const;

    // Create missing directories (umask 077 meanwhile) and set owner and mode also on existing
    // ones, so a second call repairs. A missing domain root made by createMailnameHome stays
    // the process's own, mode 0700.
    void createDomainRoot(const std::string& domain);
    void createMailnameHome(const std::string& domain, const std::string& mailname);

    // removeDomainRoot first moves the root aside (to its name + ".ZavikRemoved." + its inode
    // number), then deletes that tree, and then whatever an earlier removal of the domain moved
    // aside and left; a missing root is no error. removeMailnameHome deletes the home in place.
    void removeDomainRoot(const std::string& domain);
    void removeMailnameHome(const std::string& domain, const std::string& mailname);

    // Move the directory to its backup name; a missing one is left as it is.
    void backupDomainRoot(const std::string& domain);
    void backupMailnameHome(const std::string& domain, const std::string& mailname);

    void renameMailnameHome(const std::string& domain, const std::string& oldMailname,
                            const std::string& newMailname);
    void renameDomainRoot(const std::string& oldDomain, const std::string& newDomain);

    // popuser's ids as of the last getInstance().
    uid_t getUid() const noexcept { return uid_; }
    gid_t getGid() const noexcept { return gid_; }

protected:
    MaildirManager() = default;
    ~MaildirManager() = default;

    // Looks popuser up and keeps its uid and primary gid; throws as getInstance describes.
    // A class sharing this look-up (the quota manager) calls it from its own getInstance.
    void refreshMailUser();

private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace mail
} // namespace zavik

#endif
