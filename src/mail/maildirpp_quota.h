// Maildir++ quota files of single mailboxes: writing "maildirsize" (the limit line and the usage
// line that the delivery agent and the IMAP/POP3 server read as popuser), the limit a mailbox
// gets once its attachments are subtracted, and reading back how much a Maildir uses.
//
// The plain functions print through messlog2 (status 0) and return 1 on success, 0 on failure
// with errno set; none ends the process, and each returns to the working directory it started
// in when it fails. A failed write leaves the previous "maildirsize" as it was: the new file is
// written, synced and renamed into place from a temporary file in the Maildir's "tmp".
//
// The Maildir and everything in it belongs to the mail user, who may plant links there. So the
// Maildir, its "tmp" and every folder are entered only as real directories (O_NOFOLLOW), the
// temporary file is made by mkstemp and checked against its name, owner and mode are set on its
// descriptor, and "maildirsize" is replaced by rename, which never writes through a link. A
// "maildirsize" that is a link, not a regular file or longer than 5120 bytes is never read.
#ifndef MAILVANE_MAIL_MAILDIRPP_QUOTA_H
#define MAILVANE_MAIL_MAILDIRPP_QUOTA_H

#include <mysql.h>
#include <sys/types.h>

#include <ctime>
#include <string>

extern "C" {

// Writes maildir's "maildirsize" with the limits and the usage counted now, owned by uid:gid,
// mode 0644 less the umask. On success the working directory is left inside maildir.
int write_maildirpp_maildirsize(const char* maildir, uid_t uid, gid_t gid, long long bytesLimit,
                                unsigned long long countLimit);

// Writes the quota file of mailname at domain for the limit bytes (negative: no limit), less the
// size of the mailbox's "@attachments".
int store_mbox_quota(const char* domain, const char* mailname, long long bytes);

// store_mbox_quota with the domain's default mailbox limit from the panel database.
int rm_mbox_quota(const char* domain, const char* mailname);

// The usage of maildir: the sum of the usage lines of its "maildirsize" when that can be used,
// else counted from the messages.
int get_maildirpp_usage(const char* maildir, long long* bytes, unsigned long long* count);

// Counts the messages of the Maildir that is the working directory, Trash excepted; newest gets
// the latest modification time of the folders counted.
int get_maildirpp_messages_usage(long long* bytes, unsigned long long* count, time_t* newest);

// name in ASCII form, escaped for a quoted SQL string on connection; a malloc'ed string for the
// caller to free, or null after a message.
char* mysql_escape_mail_entity(MYSQL* connection, const char* name);
}

namespace zavik {
namespace mail {

// Why a mailbox path could not be composed.
enum class HomeFault { none, idn, component };

// The storage root, the ASCII form of domain and mailname (left out when null) joined by "/",
// in home. On a fault, detail holds the IDN library's text or the refusal of the name that
// cannot be a single path component.
HomeFault composeMailboxHome(const char* domain, const char* mailname, std::string& home,
                             std::string& detail);

// The limit to write for a mailbox whose attachments take attachments bytes (0 without any):
// negative limits mean no limit (0) whatever the attachments; otherwise the limit less the
// attachments, where nothing left becomes 1 ("no room"). tooBig tells that the attachments
// alone exceed the limit.
struct QuotaLimit {
    long long bytes;
    bool tooBig;
};
QuotaLimit effectiveQuotaLimit(long long limit, long long attachments);

// A limit from the panel database read as "%lld" reads it: -1 (no limit of its own) for null or
// text that does not start with a number in range.
long long parsePanelLimit(const char* text);

// The text both quota writers print when the attachments exceed the limit.
inline constexpr const char* attachmentsTooBigWarning =
    "WARNING: @attachments directory is big enough to disable delivery!";

} // namespace mail
} // namespace zavik

#endif
