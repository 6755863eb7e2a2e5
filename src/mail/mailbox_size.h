// How much a mailbox uses: its Maildir++ usage plus what its "@attachments" directory holds, and
// the directory-size measure the quota code subtracts attachments with.
//
// get_mbox_size ends the process (status 1, after its message) when the mailbox cannot be named
// or its Maildir cannot be measured; get_dir_size only reports through its result and errno.
// Both only read, and neither follows a symbolic link below the mail-names root: a link counts
// with its own size, never with what it leads to.
#ifndef MAILVANE_MAIL_MAILBOX_SIZE_H
#define MAILVANE_MAIL_MAILBOX_SIZE_H

extern "C" {

// The size of path and, when it is a directory, of everything below it, links not followed:
// apparent sizes in bytes, or with inBlocks the allocated 512-byte blocks times 512. -1 with
// errno when path is missing or any part of the tree cannot be examined.
long long get_dir_size(const char* path, int inBlocks);

// The size in bytes of the mailbox of mailname at domain (converted to ASCII): the Maildir++
// usage of its "Maildir" (always in bytes) plus its "@attachments" directory measured by
// get_dir_size (counted as 0 when that fails).
long long get_mbox_size(const char* mailname, const char* domain, int inBlocks);
}

#endif
