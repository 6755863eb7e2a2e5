// Maildir++ quotas of mailboxes and mail domains, in the class form the mail name and domain
// managers call: the storage manager's instance, extended by the quota operations, which mirror
// the limits of the panel database into the quota files.
//
// A failure throws boost::filesystem::filesystem_error with the operation's text, the path of
// what it was working on and error number 0; the plain functions it rests on have printed the
// reason. A missing popuser throws zavik::SystemError from getInstance(), and a domain or mail
// name that cannot stand as one path component is refused before anything is touched. A quota
// file is replaced as a whole or not at all; what the mail user may have planted in the Maildir
// is never followed (see maildirpp_quota.h).
#ifndef MAILVANE_MAIL_MAILDIRPPMANAGER_H
#define MAILVANE_MAIL_MAILDIRPPMANAGER_H

#include "common/dir_fd.h"
#include "mail/MaildirManager.h"
#include "mail/maildirpp_quota.h"

#include <string>

namespace zavik {
namespace mail {

// Changes the working directory for its lifetime and returns to the previous one when
// destroyed. Throws the file-system error "getcwd" or "chdir" (with the path and errno).
class TemporaryDirChanger {
public:
    explicit TemporaryDirChanger(const std::string& path);
    ~TemporaryDirChanger();
    TemporaryDirChanger(const TemporaryDirChanger&) = delete;
    TemporaryDirChanger& operator=(const TemporaryDirChanger&) = delete;

private:
    SavedWorkingDir previous_;
};

class MaildirPPManager : public MaildirManager {
public:
    // The process-wide instance; popuser is looked up again on every call, as by
    // MaildirManager::getInstance().
    static MaildirPPManager& getInstance();

    // Writes the mailbox's quota file for bytes (negative: no limit) less its attachments.
    // Throws "create maildirsize" with the path of the mailbox's Maildir.
    void setMailboxQuota(const std::string& domain, const std::string& mailname, long bytes);
    // Writes it for the domain's default limit. Throws "unable to remove quota" with the home.
    void removeMailboxQuota(const std::string& domain, const std::string& mailname);

    // Apply bytes, or no limit, to every mailbox of the domain without a limit of its own.
    // Throw "unable to store domain quota", "unable to remove domain quota", "unable to store
    // default mbox quota" and "unable to remove default mbox quota" with the domain root.
    void setDomainQuota(const std::string& domain, long bytes);
    void removeDomainQuota(const std::string& domain);
    void setDefaultMailboxQuota(const std::string& domain, long bytes);
    void removeDefaultMailboxQuota(const std::string& domain);

private:
    MaildirPPManager() = default;
    ~MaildirPPManager() = default;
};

} // namespace mail
} // namespace zavik

#endif
