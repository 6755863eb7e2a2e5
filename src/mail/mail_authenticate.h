// The mail authentication database: the SQLite file of accounts and passwords that the SMTP,
// POP3 and IMAP authentication layer reads, grouped by domain, each with an enabled state.
//
// Every operation works on the process-wide selected path and opens a fresh connection of its
// own. Values are always bound as statement parameters, never pasted into SQL text. Operations
// return 0 on success and -1 on failure, after logging the reason through zavik_log; a failing
// statement leaves the file as it was (each statement is atomic), earlier ones stay applied.
// Contention with other processes is waited out, however long it lasts.
#ifndef MAILVANE_MAIL_MAIL_AUTHENTICATE_H
#define MAILVANE_MAIL_MAIL_AUTHENTICATE_H

#include <string>
#include <sys/types.h>

// Style 0: the file under the panel's state directory (the initial value).
#define MAIL_AUTH_DB_PATH_STYLE0 "/var/lib/zavik/mail/auth/passwd.db"
// Style 1: the file inside the Postfix spool, reachable from chrooted Postfix services.
#define MAIL_AUTH_DB_PATH_STYLE1 "/var/spool/postfix/zavik/passwd.db"

// Flags of mailAuthSet, a bit set.
enum MailAuthFlags : int {
    // The password is in crypt(3) form: stored in cmusaslsecretPLAIN, else in userPassword.
    MAIL_AUTH_ENCRYPTED = 1,
    // The account is disabled.
    MAIL_AUTH_USER_DISABLED = 2,
    // A domain row that has to be created by the call is created disabled.
    MAIL_AUTH_DOMAIN_DISABLED = 4,
};

// The selected location of the database.
extern std::string mailAuthDB;

// Style 0 or 1 selects the matching path; any other value leaves the selection unchanged.
void mailAuthDBSelectStyle(int style);
void mailAuthDBSetPath(const char* path);

// Creates or replaces the account name@domain, creating the domain row when it is missing.
// The password goes, as given, into the column that flag MAIL_AUTH_ENCRYPTED selects; the
// other password column of a replaced account becomes NULL.
int mailAuthSet(const char* name, const char* domain, const char* password, int flags);
// Deletes the account; a missing domain or account is success.
int mailAuthRemove(const char* name, const char* domain);
// Renames the account within its domain; a missing domain fails, a missing account is success.
int mailAuthRename(const char* oldName, const char* newName, const char* domain);
// Deletes the domain with all its accounts; a missing domain is success.
int mailAuthRemoveDomain(const char* domain);
int mailAuthRenameDomain(const char* oldName, const char* newName);
// Mark the domain enabled or disabled; a missing domain is success.
int mailAuthEnableDomain(const char* domain);
int mailAuthDisableDomain(const char* domain);
// Copies the account srcName@srcDomain, password, state and its domain's state included, to
// dstName@dstDomain. A missing source is success with nothing copied.
int mailAuthClone(const char* srcName, const char* srcDomain, const char* dstName,
                  const char* dstDomain);

// Whether a password received with flags may be stored: an encrypted one is stored as it came,
// so a control character in it (a line feed would split the line the authentication layer
// reads) is refused. 0, or -1 (logged, without the password).
int mailAuthCheckPassword(const char* password, int flags);

// What the password commands store for a password received with flags: a clear-text password
// (MAIL_AUTH_ENCRYPTED clear) becomes its crypt(3) SHA-512 hash ("$6$", 16 salt characters
// from the kernel's random source) with MAIL_AUTH_ENCRYPTED set, so no clear text reaches the
// file; an encrypted or empty password, and every other flag, pass unchanged. Hash once and
// store the result under every alias. 0, or -1 (logged) when no hash could be made or
// mailAuthCheckPassword refuses the password.
int mailAuthPreparePassword(const char* password, int flags, std::string& stored, int& storedFlags);

// Sets the account's password, or removes the account for a null or empty password. A
// clear-text password is stored hashed, as mailAuthPreparePassword makes it. 0 or -1.
int set_postbox_passwd(const char* name, const char* domain, const char* password, int flags);

// Re-creates the database: makes the directory, deletes the file, runs the creation script.
int mailAuthDBInit();
// Owner and modes of the directory and of the file, set on descriptors that were opened without
// following a symbolic link, so a link planted in the directory is never followed.
int mailAuthDBSetAccess(uid_t uid, gid_t gid, mode_t dirMode, mode_t fileMode);
// Selects the style's path, re-creates the database there and gives it the style's access.
int mailAuthDBInitStyle(int style);
// The style of the installed mail server from "mailvane --features": 1 Postfix, 0 Qmail, or -1.
int mailAuthDBDetectStyle();

// The read side, for the authentication layer. A password argument is null where the column
// is NULL; the disabled arguments are the stored statuses (0 enabled).
typedef int (*mailAuthCheckCallback)(const char* password, const char* encPassword,
                                     int userDisabled, int domainDisabled, void* arg);
typedef int (*mailAuthIterateCallback)(const char* address, const char* password,
                                       const char* encPassword, int userDisabled,
                                       int domainDisabled, void* arg);

// Whether the account name@domain exists: 1 or 0; -1 (logged) when the database cannot be read.
int mailAuthExists(const char* name, const char* domain);

// Looks the account of address ("name@domain") up and hands its row to callback, returning the
// callback's result; -1 for an invalid address, a missing account, an account without any
// password, or a failure.
int mailAuthCheck(const char* address, mailAuthCheckCallback callback, void* arg);
// The same with the address already split into its name and domain.
int mailAuthCheckShort(const char* name, const char* domain, mailAuthCheckCallback callback,
                       void* arg);
// Hands every account to callback, ordered by domain and name, or, when name is not null, only
// the accounts called name. Rows without an address or without any password are skipped. Stops
// at the first non-zero callback result and returns it; 0 when all rows were handed over, -1 on
// failure.
int mailAuthIterateAll(mailAuthIterateCallback callback, void* arg, const char* name);

#endif
