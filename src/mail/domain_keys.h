// DomainKeys signing keys of mail domains: one directory per domain below /etc/domainkeys
// (named by the domain in lower case, owner root, mode 0755) holding the private key in the file
// "default" (owner root, group of the mail user popuser, mode 0440), which the signer reads.
//
// The changing functions return 0 on success and -1 on failure after a message (messlog2), and
// go on with the next domain of a list after a failing one. A key is put in place by rename of a
// complete copy, so a reader sees the old key or the new one; a failure inside that copy ends
// the process (status 1) and leaves no temporary file.
//
// The key arrives as a file uploaded through the panel, so its path is not trusted: it is
// opened without following a symbolic link and must be a regular file of one link, and the
// copy is read from that descriptor, never by the name again. A planted link to a root-only
// file is therefore refused, not copied into a file the popuser group can read. Every domain
// must stand as one path component (common/path_component.h) before a path is formed from it.
#ifndef MAILVANE_MAIL_DOMAIN_KEYS_H
#define MAILVANE_MAIL_DOMAIN_KEYS_H

#define DOMAINKEYS_ROOT_D "/etc/domainkeys"
#define DOMAINKEYS_KEY_FILE "default"

extern "C" {

// Installs a copy of keyFile as the key of every domain of the comma-separated list domains,
// creating the domain directories (and /etc/domainkeys) as needed. A source that is missing, a
// link or not a regular file fails before anything is created. An empty list installs nothing.
int set_domain_key(const char* domains, const char* keyFile);

// Removes the key directory of every domain of the comma-separated list; a domain without one,
// and an empty list, succeed.
int remove_domain_key(const char* domains);

// The path of domain's key file ("/etc/domainkeys/<domain in lower case>/default"), allocated
// for the caller to free; null for a null domain, and after a message for a refused or
// over-long name.
char* get_domainkeys_file(const char* domain);

// 1 when domain's key file exists and is a regular file (a symbolic link is not), else 0.
int domainkeys_enabled(const char* domain);

// Copies the key of fromDomain to every domain of the list toDomain; 0 when fromDomain has no
// key (nothing to copy). -1 when fromDomain cannot name a key file, or when the copy fails.
int clone_domain_key(const char* fromDomain, const char* toDomain);
}

#endif
