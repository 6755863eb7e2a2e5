// The delivery instruction file ".qmail" of a mail name, in the home below the mail-names root:
// resetting it, turning Maildir delivery through the quota-aware delivery program on and off,
// and the paths of the file and of the home.
//
// Every function returns 0 on success and -1 on failure after a message (messlog2); none ends the
// process. After a successful change the file belongs to popuser and popuser's group, mode 0600;
// when popuser is unknown nothing is changed. The file lies in a directory that popuser owns: a
// symbolic or hard link, or anything but a regular file, planted at its name makes the change
// fail, and what it leads to is never read, written or re-owned.
#ifndef MAILVANE_MAIL_MAILNAME_DELIVERY_H
#define MAILVANE_MAIL_MAILNAME_DELIVERY_H

#include <sys/types.h>

#include <cstddef>

// The lines of a .qmail file this library writes or removes.
#define DOTQMAIL_RESET_LINE "| true"
#define DOTQMAIL_DELIVERY_LINE "| /usr/bin/deliverquota ./Maildir"
#define DOTQMAIL_PLAIN_MAILDIR_LINE "./Maildir/"

namespace zavik {
namespace mail {

// popuser's uid and primary gid; false after "user popuser not found" when it is unknown. Looked
// up before a .qmail file is changed, so that no change is left owned by root, which the
// delivery agent running as popuser could not read.
bool dotqmailUser(uid_t* uid = nullptr, gid_t* gid = nullptr);

// Gives the .qmail file at path to popuser, mode 0600: 0, or -1 after a message.
int dotqmailGiveToUser(const char* path);

} // namespace mail
} // namespace zavik

extern "C" {

// Replaces the file by the single line "| true" (written to a sibling, renamed into place, so a
// failure leaves the old file as it was).
int dotqmail_reset(const char* path);

// Drops "./Maildir/" and the deliverquota line, then appends the deliverquota line (creating a
// missing file).
int dotqmail_add_delivery(const char* path);

// Drops both delivery lines; fails when the file does not exist.
int dotqmail_remove_delivery(const char* path);

// The same edits on the .qmail file of mailname at domain (converted to ASCII).
int add_mailname_delivery(const char* mailname, const char* domain);
int remove_mailname_delivery(const char* mailname, const char* domain);

// The path of the .qmail file of mailname at domain, or of its home (the same without
// "/.qmail"), written into buffer: mail-names root, ASCII domain, mail name. The mail name must
// begin with an ASCII letter or digit, "_" or "-", and neither it nor the domain may be anything
// but one path component.
int get_dotqmail_path(char* buffer, std::size_t size, const char* mailname, const char* domain);
int get_mailhome_path(char* buffer, std::size_t size, const char* mailname, const char* domain);
}

#endif
