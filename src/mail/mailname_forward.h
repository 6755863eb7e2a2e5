// Forward (redirect) lines of a mail name's ".qmail" file: "&" followed by the address, its domain
// part in ASCII (IDNA) form and its local part byte for byte.
//
// Each function returns 0 on success and -1 on failure after a message (messlog2); none ends the
// process. The file is edited, owned and guarded against planted links as mailname_delivery.h
// describes. An address holding a line break is refused, as it would add lines of its own to
// the file.
#ifndef MAILVANE_MAIL_MAILNAME_FORWARD_H
#define MAILVANE_MAIL_MAILNAME_FORWARD_H

extern "C" {

// Moves the forward line of address to the end of the file, adding it when absent (and creating
// a missing file).
int dotqmail_add_forward(const char* path, const char* address);

// Drops the forward line of address; fails when the file does not exist.
int dotqmail_remove_forward(const char* path, const char* address);

// The same edits on the .qmail file of mailname at domain (converted to ASCII).
int add_mn_forward(const char* mailname, const char* domain, const char* address);
int rm_mn_forward(const char* mailname, const char* domain, const char* address);
}

#endif
