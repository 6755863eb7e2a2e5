// Maildir++ quotas in class form. The paths come from the storage manager, which refuses names
// that are no single path component; the files are written by the plain quota functions.
#include "mail/MaildirPPManager.h"

#include "common/liblog.h"
#include "mail/mailbox_size.h"
#include "mail/maildirpp_group_quota.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <iostream>

namespace zavik {
namespace mail {

namespace {

namespace fs = boost::filesystem;

// The error numbers of the system, and for a failure without one (the panel has no such
// domain, say) a text that points at the message the failing step printed, never "Success".
class QuotaErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "quota"; }
    // Error number 0 maps to the text pointing at the message printed earlier, and any other
    // number to the system's text; for example, fail("create maildirsize", maildir, 0) reads
    // "failed as reported above".
    std::string message(int err) const override {
        return err != 0 ? boost::system::system_category().message(err)
                        : "failed as reported above";
    }
};

// The category is a function-local static, so it outlives every error_code that refers to it,
// including one carried by an exception still in flight.
[[noreturn]] void fail(const std::string& operation, const fs::path& path, int err) {
    static const QuotaErrorCategory category;
    throw fs::filesystem_error(operation, path, boost::system::error_code(err, category));
}

} // namespace

// previous_ is constructed before this body runs, so the old directory is checked before chdir; if
// it cannot be returned to, nothing is changed.
TemporaryDirChanger::TemporaryDirChanger(const std::string& path) {
    if (!previous_.valid())
        fail("getcwd", fs::path(path), errno);
    if (::chdir(path.c_str()) < 0)
        fail("chdir", fs::path(path), errno);
}

// The result of restore is dropped because a destructor that threw would end the process, which
// matters most while a fail() exception is unwinding.
TemporaryDirChanger::~TemporaryDirChanger() {
    (void)previous_.restore();
}

// popuser is looked up again each time, so getUid and getGid reflect the current account.
MaildirPPManager& MaildirPPManager::getInstance() {
    static MaildirPPManager instance;
    instance.refreshMailUser();
    return instance;
}

void MaildirPPManager::setMailboxQuota(const std::string& domain, const std::string& mailname,
                                       long bytes) {
    const std::string home = getMailnameHome(domain, mailname);
    const fs::path maildir = fs::path(home) / "Maildir";
    // From here the relative names "@attachments" and "Maildir" resolve inside the home; leaving
    // the scope, even by a throw, goes back.
    const TemporaryDirChanger inHome(home);

    long long attachments = 0;
    struct stat st {};
    // Attachments count only when there is a limit (bytes >= 0) and "@attachments" is a real
    // directory, checked with lstat so a link is not followed; otherwise 0 is subtracted.
    if (bytes >= 0 && ::lstat("@attachments", &st) == 0 && S_ISDIR(st.st_mode)) {
        attachments = get_dir_size("@attachments", 0);
        if (attachments < 0) {
            // errno is saved first because messlog2 may change it.
            const int err = errno;
            messlog2(0, 1, "unable to count attachments folder size");
            fail("create maildirsize", maildir, err);
        }
    }
    const QuotaLimit limit = effectiveQuotaLimit(bytes, attachments);
    // A too-big attachment total only prints a warning; the quota file is still written with
    // limit.bytes.
    if (limit.tooBig)
        std::cerr << attachmentsTooBigWarning << std::endl;
    if (write_maildirpp_maildirsize("Maildir", getUid(), getGid(), limit.bytes, 0) == 0)
        fail("create maildirsize", maildir, errno);
}

void MaildirPPManager::removeMailboxQuota(const std::string& domain, const std::string& mailname) {
    const std::string home = getMailnameHome(domain, mailname);
    // home is formed first so a bad name is refused before rm_mbox_quota gets the raw strings.
    if (rm_mbox_quota(domain.c_str(), mailname.c_str()) == 0)
        fail("unable to remove quota", home, errno);
}

void MaildirPPManager::setDomainQuota(const std::string& domain, long bytes) {
    // The same pattern holds for the three domain functions below: the root is formed first to
    // refuse a bad domain, and a zero return becomes the error.
    const std::string root = getDomainRoot(domain);
    if (store_domain_quota(domain.c_str(), bytes) == 0)
        fail("unable to store domain quota", root, errno);
}

void MaildirPPManager::removeDomainQuota(const std::string& domain) {
    const std::string root = getDomainRoot(domain);
    if (rm_domain_quota(domain.c_str()) == 0)
        fail("unable to remove domain quota", root, errno);
}

void MaildirPPManager::setDefaultMailboxQuota(const std::string& domain, long bytes) {
    const std::string root = getDomainRoot(domain);
    if (store_default_mbox_quota(domain.c_str(), bytes) == 0)
        fail("unable to store default mbox quota", root, errno);
}

void MaildirPPManager::removeDefaultMailboxQuota(const std::string& domain) {
    const std::string root = getDomainRoot(domain);
    if (rm_default_mbox_quota(domain.c_str()) == 0)
        fail("unable to remove default mbox quota", root, errno);
}

} // namespace mail
} // namespace zavik
