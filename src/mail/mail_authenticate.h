// The mail authentication database: the SQLite file of accounts and passwords that the
// SMTP, POP3 and IMAP authentication layer reads. This header holds the process-wide choice of
// its location; every operation works on the selected path.
#ifndef MAILVANE_MAIL_MAIL_AUTHENTICATE_H
#define MAILVANE_MAIL_MAIL_AUTHENTICATE_H

#include <string>

// Style 0: the file under the panel's state directory (the initial value).
#define MAIL_AUTH_DB_PATH_STYLE0 "/var/lib/zavik/mail/auth/passwd.db"
// Style 1: the file inside the Postfix spool, reachable from chrooted Postfix services.
#define MAIL_AUTH_DB_PATH_STYLE1 "/var/spool/postfix/zavik/passwd.db"

// The selected location of the database.
extern std::string mailAuthDB;

// Style 0 or 1 selects the matching path; any other value leaves the selection unchanged.
void mailAuthDBSelectStyle(int style);
void mailAuthDBSetPath(const char* path);

#endif
