// The mail authentication database.
#include "mail/mail_authenticate.h"

std::string mailAuthDB = MAIL_AUTH_DB_PATH_STYLE0;

void mailAuthDBSelectStyle(int style) {
    if (style == 0)
        mailAuthDB = MAIL_AUTH_DB_PATH_STYLE0;
    else if (style == 1)
        mailAuthDB = MAIL_AUTH_DB_PATH_STYLE1;
}

void mailAuthDBSetPath(const char* path) { mailAuthDB = path; }
