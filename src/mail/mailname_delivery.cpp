// .qmail files: the reset, the delivery line, and the paths of a mail name's file and home.
//
// The file lies in the mail name's home, which popuser owns and can fill with anything. Line
// edits go through the line editor, which opens the file with O_NOFOLLOW, refuses anything but a
// regular file with one link, and replaces it through a mkstemp sibling; owner and mode are then
// set on an O_NOFOLLOW descriptor. The reset refuses the same planted names and writes a fresh
// sibling whose owner and mode are set on its descriptor before it is renamed over the name, so
// a half-written or root-owned file never stands in place of a good one.
#include "mail/mailname_delivery.h"

#include "common/SiblingTempFile.h"
#include "common/UniqueFd.h"
#include "common/file_str.h"
#include "common/idn.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "common/path_component.h"
#include "common/read_configuration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace zavik {
namespace mail {

namespace {

constexpr const char* kMailUser = "popuser";
constexpr mode_t kDotqmailMode = 0600;

bool isLeadingNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Writes root/asciiDomain/mailname + tail into buffer. what names the result in the message
// for a buffer that is too small.
int composeHomePath(char* buffer, std::size_t size, const char* mailname, const char* domain,
                    const char* tail, const char* what) {
    if (mailname == nullptr || domain == nullptr || !isLeadingNameChar(mailname[0])) {
        errno = 0;
        messlog2(0, 1, "empty mailname or maildomain");
        return -1;
    }
    idn_errno = 0;
    const std::unique_ptr<char, FreeDeleter> ascii(idn_toascii(domain));
    if (!ascii) {
        errno = 0;
        messlog2(0, 1, "idn_toascii(%s) failed: %s", domain, idn_strerror(idn_errno));
        return -1;
    }
    for (const auto& [kind, value] : {std::make_pair("mail name", std::string(mailname)),
                                      std::make_pair("domain name", std::string(ascii.get()))}) {
        const std::string refusal = checkPathComponent(kind, value);
        if (!refusal.empty()) {
            errno = 0;
            messlog2(0, 1, "%s", refusal.c_str());
            return -1;
        }
    }
    const int length =
        std::snprintf(buffer, size, "%s/%s/%s%s", vopConfGetDefaultByIndex(ZAVIK_MAILNAMES_D),
                      ascii.get(), mailname, tail);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        errno = 0;
        messlog2(0, 1,
                 "Either domain name '%s' or mailname '%s' are too long to store %s in the "
                 "provided buffer",
                 domain, mailname, what);
        return -1;
    }
    return 0;
}

} // namespace

bool dotqmailUser(uid_t* uid, gid_t* gid) {
    errno = 0;
    const passwd* pw = ::getpwnam(kMailUser);
    if (pw == nullptr) {
        messlog2(0, 1, "user %s not found", kMailUser);
        return false;
    }
    if (uid != nullptr) {
        *uid = pw->pw_uid;
    }
    if (gid != nullptr) {
        *gid = pw->pw_gid;
    }
    return true;
}

int dotqmailGiveToUser(const char* path) {
    return file_set_user_mode(path, kMailUser, kDotqmailMode);
}

} // namespace mail
} // namespace zavik

using zavik::mail::composeHomePath;
using zavik::mail::dotqmailGiveToUser;
using zavik::mail::dotqmailUser;

extern "C" {

int dotqmail_reset(const char* path) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!dotqmailUser(&uid, &gid)) {
        return -1;
    }
    // Whatever stands at the name must be a plain file of its own before it is replaced.
    zavik::UniqueFd existing = zavik::openNoFollow(path, O_RDONLY);
    if (!existing.valid() && errno != ENOENT) {
        messlog2(0, 1, "Unable to open %s: %s", path, std::strerror(errno));
        return -1;
    }
    existing.close();

    zavik::SiblingTempFile fresh(path);
    if (!fresh.valid()) {
        messlog2(0, 1, "Unable to open %s: %s", path, std::strerror(errno));
        return -1;
    }
    static const char text[] = DOTQMAIL_RESET_LINE "\n";
    if (!zavik::writeAll(fresh.fd(), text, sizeof text - 1) ||
        zavik::retryOnEintr([&] { return ::fchown(fresh.fd(), uid, gid); }) < 0 ||
        zavik::retryOnEintr([&] { return ::fchmod(fresh.fd(), zavik::mail::kDotqmailMode); }) < 0 ||
        fresh.close() < 0 || fresh.commit() < 0) {
        messlog2(0, 1, "Unable to write to %s: %s", path, std::strerror(errno));
        return -1; // the sibling goes, keeping errno
    }
    return 0;
}

int dotqmail_add_delivery(const char* path) {
    if (!dotqmailUser()) {
        return -1;
    }
    const char* stale[] = {DOTQMAIL_PLAIN_MAILDIR_LINE, DOTQMAIL_DELIVERY_LINE, nullptr};
    (void)file_strings(path, stale, FILE_STR_REMOVE, 0); // a missing file is fine here
    if (file_str(path, DOTQMAIL_DELIVERY_LINE, FILE_STR_ADD, FILE_STR_APPEND) != 0) {
        messlog2(0, 1, "Unable to add string to %s file.", path);
        return -1;
    }
    return dotqmailGiveToUser(path);
}

int dotqmail_remove_delivery(const char* path) {
    if (!dotqmailUser()) {
        return -1;
    }
    const char* lines[] = {DOTQMAIL_PLAIN_MAILDIR_LINE, DOTQMAIL_DELIVERY_LINE, nullptr};
    if (file_strings(path, lines, FILE_STR_REMOVE, 0) != 0) {
        messlog2(0, 1, "Unable to remove string from %s file", path);
        return -1;
    }
    return dotqmailGiveToUser(path);
}

int add_mailname_delivery(const char* mailname, const char* domain) {
    char path[4096];
    if (get_dotqmail_path(path, sizeof path, mailname, domain) != 0) {
        return -1;
    }
    return dotqmail_add_delivery(path);
}

int remove_mailname_delivery(const char* mailname, const char* domain) {
    char path[4096];
    if (get_dotqmail_path(path, sizeof path, mailname, domain) != 0) {
        return -1;
    }
    return dotqmail_remove_delivery(path);
}

int get_dotqmail_path(char* buffer, std::size_t size, const char* mailname, const char* domain) {
    return composeHomePath(buffer, size, mailname, domain, "/.qmail", ".qmail path");
}

int get_mailhome_path(char* buffer, std::size_t size, const char* mailname, const char* domain) {
    return composeHomePath(buffer, size, mailname, domain, "", "mailname home path");
}
}
