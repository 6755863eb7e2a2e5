// Default mailbox limits of a mail domain: the limit is written into the quota file of every
// mailbox of the domain that has no limit of its own in the panel database.
//
// The functions print through messlog2 (status 0) and return 1 on success, 0 on failure. They
// stop at the first mailbox that cannot be written; the mailboxes done before it keep their new
// files. The domain is looked up in the panel database as given, escaped for the connection.
#ifndef MAILVANE_MAIL_MAILDIRPP_GROUP_QUOTA_H
#define MAILVANE_MAIL_MAILDIRPP_GROUP_QUOTA_H

extern "C" {

// Writes the limit bytes (negative: no limit) for every mailbox of domain whose own limit is
// -1 or not a number.
int store_default_mbox_quota(const char* domain, long long bytes);
int store_domain_quota(const char* domain, long long bytes);

// The same with no limit.
int rm_default_mbox_quota(const char* domain);
int rm_domain_quota(const char* domain);
}

#endif
