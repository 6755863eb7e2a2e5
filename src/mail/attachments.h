// A mail name's autoresponder attachments: the regular files of the "@attachments" directory in
// its home, listed, added from an uploaded file, and removed.
//
// The home belongs to the mail user, who may replace any directory in it, or a name in
// "@attachments", by a symbolic link at any moment. So the directory is reached from the
// mail-names root one component at a time through descriptors, never following a link; an
// attachment is written as a new temporary file in that directory and renamed over its name,
// so a link planted at the name is replaced, never written through, and a failure (a full disk)
// leaves no partial attachment and no temporary file. The uploaded file is opened without
// following a link and must be a regular file. A domain, mail name or attachment name that is
// no single path component is refused before anything is opened.
//
// Each function returns 0 or, after its message (messlog2), -1. A domain the IDN library cannot
// convert, or an empty mail name, ends the process with status 1.
#ifndef MAILVANE_MAIL_ATTACHMENTS_H
#define MAILVANE_MAIL_ATTACHMENTS_H

extern "C" {

// Prints "name<TAB>size" for every regular file of the attachment directory of mailname at
// domain: the size in bytes or, with inBlocks, the allocated 512-byte blocks times 512; with
// fullName the full path in place of the name. Directories and links are not listed.
int list_attachments(const char* mailname, const char* domain, int inBlocks, int fullName);
// list_attachments for every mail name directory of domain; their results do not count.
int list_all_attachments(const char* domain, int inBlocks, int fullName);
// Copies sourceFile into the attachment directory as attachmentName, mode 0644.
int add_attachment(const char* mailname, const char* domain, const char* sourceFile,
                   const char* attachmentName);
// Removes the attachment; one that does not exist is no failure.
int remove_attachment(const char* mailname, const char* domain, const char* attachmentName);
}

#endif
