// Forward lines of .qmail files.
//
// The address comes from outside and ends up as a line that the delivery agent obeys, so it must
// stay one line: an address holding a line feed or carriage return is refused before anything
// is written, as it could otherwise add program deliveries ("| command") or other forwards of its
// own. The file itself is edited as mailname_delivery.cpp describes.
#include "mail/mailname_forward.h"

#include "common/file_str.h"
#include "common/idn.h"
#include "common/libfile.h"
#include "common/liblog.h"
#include "mail/mailname_delivery.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

using zavik::mail::dotqmailGiveToUser;
using zavik::mail::dotqmailUser;

// The forward line of address ("&" + address with an ASCII domain part), or false after a
// message; the two callers word a failure to build the line differently.
bool forwardLine(const char* address, bool adding, std::string& line) {
    idn_errno = 0;
    const std::unique_ptr<char, zavik::FreeDeleter> ascii(idn_email_toascii(address));
    if (!ascii) {
        errno = 0;
        // Without "@" there is no domain to convert, and no libidn code to tell.
        messlog2(0, 1, "idn_email_toascii(%s) failed: %s", address,
                 std::strchr(address, '@') == nullptr ? "the address has no \"@\""
                                                      : idn_strerror(idn_errno));
        return false;
    }
    try {
        line = std::string("&") + ascii.get();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        if (adding) {
            messlog2(0, 1, "asprintf(\"&%%s\", %s) failed: %s", address, std::strerror(ENOMEM));
        } else {
            messlog2(0, 1, "asprintf(\"&%%s\", %s): %s", address, std::strerror(ENOMEM));
        }
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int dotqmail_add_forward(const char* path, const char* address) {
    if (!dotqmailUser()) {
        return -1;
    }
    std::string line;
    if (!forwardLine(address, true, line)) {
        return -1;
    }
    if (line.find_first_of("\r\n") != std::string::npos) {
        errno = 0;
        messlog2(0, 1, "Unable to add forward to %s file: the address contains a line break", path);
        return -1;
    }
    (void)file_str(path, line.c_str(), FILE_STR_REMOVE, 0); // a missing file is fine here
    if (file_str(path, line.c_str(), FILE_STR_ADD, FILE_STR_APPEND) != 0) {
        messlog2(0, 1, "Unable to add string to %s file.", path);
        return -1;
    }
    return dotqmailGiveToUser(path);
}

int dotqmail_remove_forward(const char* path, const char* address) {
    if (!dotqmailUser()) {
        return -1;
    }
    std::string line;
    if (!forwardLine(address, false, line)) {
        return -1;
    }
    line += '\n';
    if (file_str(path, line.c_str(), FILE_STR_REMOVE, 0) != 0) {
        messlog2(0, 1, "Unable to remove string from %s file.", path);
        return -1;
    }
    return dotqmailGiveToUser(path);
}

int add_mn_forward(const char* mailname, const char* domain, const char* address) {
    char path[4096];
    if (get_dotqmail_path(path, sizeof path, mailname, domain) != 0) {
        return -1;
    }
    return dotqmail_add_forward(path, address);
}

int rm_mn_forward(const char* mailname, const char* domain, const char* address) {
    char path[4096];
    if (get_dotqmail_path(path, sizeof path, mailname, domain) != 0) {
        return -1;
    }
    return dotqmail_remove_forward(path, address);
}
}
