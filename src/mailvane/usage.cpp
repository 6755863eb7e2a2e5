// General help texts of mailvane. The table below is the only source of the command list shown
// to users; the dispatcher's own command map is separate. Every printer writes its text, flushes
// the stream and exits with the status it was given.
#include "mailvane/usage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

// Text shared by several rows.
#define MV_PASSWORD_FROM_ENVIRONMENT                                                               \
    "\n        The noncrypted password is transferred in the environment variable VOP_PASSWORD,"   \
    "\n        or crypted password is transferred in the environment variable "                    \
    "VOP_CRYPTED_PASSWORD"

#define MV_MAIL_COMPONENTS                                                                         \
    "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] "                    \
    "[--mail-component=...]"

#define MV_HANDLER_TYPE "--handler-type=(global|sender|recipient|sender-domain|recipient-domain)"
#define MV_HANDLER_HOOK "--hook=(before-queue|before-local|before-remote)"

#define MV_HANDLER_FULL                                                                            \
    "--handler-name=<name> " MV_HANDLER_TYPE " --handler-type-name=<name> "                        \
    "--executable=<handler> --context=<context> " MV_HANDLER_HOOK " --priority=<number>"

#define MV_HANDLER_KEY                                                                             \
    "--handler-name=<name> " MV_HANDLER_TYPE " --handler-type-name=<name> " MV_HANDLER_HOOK

#define MV_NOTEXISTING_ACTION "<--set-bounce 'text'| --set-catchall 'email' | --set-reject>"

namespace zavik::mail::postfix::mailvane_commands {

const CommandDescription commandDescriptions[commandDescriptionCount] = {
    {"--add-mailname", "--domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]",
     "adds mailname to the mail domain. Optionally sets the mailbox quota"},
    {"--remove-mailname", "--domain-name=<domain_name> --mailname=<mail_name>",
     "removes mailname from the mail domain together with its mailbox"},
    {"--rename-mailname",
     "--domain-name=<domain_name> --old-mailname=<old_mail_name> --new-mailname=<new_mail_name>",
     "renames a mailname in the mail domain. Optionally sets the mailbox "
     "password." MV_PASSWORD_FROM_ENVIRONMENT},
    {"--add-mailbox",
     "--domain-name=<domain_name> --mailname=<mail_name> [--mail-domain-disabled|-D]",
     "adds a mailbox for a given mailname." MV_PASSWORD_FROM_ENVIRONMENT},
    {"--remove-mailbox", "--domain-name=<domain_name> --mailname=<mail_name>",
     "removes the mailbox of a given mailname"},
    {"--get-mailbox-size", "[--in-blocks] --domain-name=<domain_name> --mailname=<mail_name>",
     "returns the size of a mailbox in bytes or in blocks"},
    {"--set-password",
     "--domain-name=<domain_name> --mailname=<mail_name> [--mail-domain-disabled|-D]",
     "sets the password for a mailname" MV_PASSWORD_FROM_ENVIRONMENT},
    {"--set-mailbox-disk-quota",
     "--domain-name=<domain_name> --mailname=<mail_name> --disk-quota=<quota>",
     "sets the disk quota for a mailbox. Negative quota == Unlimited"},
    {"--add-redirect",
     "--domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>",
     "adds a redirect of a mailname's mail to an e-mail address"},
    {"--remove-redirect",
     "--domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>",
     "removes a redirect of a mailname's mail to an e-mail address"},
    {"--set-autoresponder", "--domain-name=<domain_name> --mailname=<mail_name>",
     "sets the autoresponder for a mailname"},
    {"--reset-autoresponder", "--domain-name=<domain_name> --mailname=<mail_name>",
     "removes the autoresponder of a mailname"},
    {"--add-alias", "--domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>",
     "adds an alias for a given mailname"},
    {"--remove-alias", "--domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>",
     "removes an alias of a given mailname"},
    {"--add-domain", "--domain-name=<domain_name> [--disk-quota=<quota>]",
     "adds a mail domain. Optionally sets its disk space quota"},
    {"--remove-domain", "--domain-name=<domain_name>",
     "removes a mail domain with all its mailnames and mailboxes"},
    {"--turn-on-domain", "--domain-name=<domain_name>", "turns on mail service for a mail domain"},
    {"--turn-off-domain", "--domain-name=<domain_name>",
     "turns off mail service for a mail domain"},
    {"--set-domain-disk-quota", "--domain-name=<domain_name> --disk-quota=<quota>",
     "sets a disk space quota to a mail domain. Negative quota == Unlimited"},
    {"--add-badmailfrom", "--domain-name=<domain_name>",
     "adds a domain to the black list of sender domains"},
    {"--remove-badmailfrom", "--domain-name=<domain_name>",
     "removes a domain from the black list of sender domains"},
    {"--set-bounce", "--domain-name=<domain_name> [--phrase=<phrase>]",
     "bounces mail to nonexistent mailnames of the mail domain with the given phrase"},
    {"--set-catchall", "--domain-name=<domain_name> --email=<email_address>",
     "forwards mail to nonexistent mailnames of the mail domain to a catch-all address"},
    {"--set-reject", "--domain-name=<domain_name>",
     "rejects mail to nonexistent mailnames of the mail domain"},
    {"--unset-reject", "--domain-name=<domain_name>", "removes the reject flag of the mail domain"},
    {"--add-whitelist", "--ip-address=<ip_address> --netmask=<netmask>",
     "adds a network to the white list of networks allowed to relay"},
    {"--remove-whitelist", "--ip-address=<ip_address> --netmask=<netmask>",
     "removes a network from the white list of networks allowed to relay"},
    {"--set-maps-protection", "[--maps-zones=<zone1,zone2,...,zoneN>]",
     "installs MAPS protection. Absent list of zones == disabled"},
    {"--set-accounts-format", "--account-format=(\"compound\" | \"both\")",
     "sets the POP3/IMAP accounts format"},
    {"--features", "",
     "returns PHP code which reflects state of several features support in mailvane."
     "\n        Currently they are auth-type and format"},
    {"--set-max-letter-size", "--size=<size_in_bytes>",
     "sets the maximum letter size. Zero size == the mailbox size limit"},
    {"--get-max-letter-size", "", "returns the maximum letter size in bytes"},
    {"--get-mailbox-size-limit", "", "returns the mailbox size limit in bytes"},
    {"--list-attachments",
     "[--in-blocks] [--fullname] --domain-name=<domain_name> (--mailname=<mail_name>|--mail-all)",
     "lists attachments for <mail_name>"},
    {"--add-attachment",
     "--domain-name=<domain_name> --mailname=<mail_name> --file-name=<full_file_name> "
     "--attachment-file-name=<attachment_file_name>",
     "adds an attachment for <mail_name> from an uploaded file"},
    {"--remove-attachment",
     "--domain-name=<domain_name> --mailname=<mail_name> "
     "--attachment-file-name=<attachment_file_name>",
     "removes an attachment of <mail_name>"},
    {"--update-spf",
     "[--spf-behavior=spf_behavior] [--spf-rules=spf_rules] [--spf-guess=spf_guess] "
     "[--spf-exp=<spf_exp>]",
     "updates SPF support configuration files"},
    {"--add-domain-alias",
     "--domain-name=<domain_name> --domain-alias-name=<domain_alias_name> " MV_NOTEXISTING_ACTION,
     "adds a domain alias to the mail domain"},
    {"--del-domain-alias", "--domain-name=<domain_name> --domain-alias-name=<domain_alias_name>",
     "removes a domain alias of the mail domain"},
    {"--rename-domain-alias",
     "--domain-name=<domain_name> --old-domain-alias-name=<old_domain_alias_name> "
     "--new-domain-alias-name=<new_domain_alias_name> " MV_NOTEXISTING_ACTION,
     "renames a domain alias of the mail domain"},
    {"--add-handler", MV_HANDLER_FULL, "adds a mail-handler"},
    {"--update-handler", MV_HANDLER_FULL, "updates a given mail-handler"},
    {"--remove-handler", MV_HANDLER_KEY, "removes a mail-handler"},
    {"--disable-handler", MV_HANDLER_KEY, "disables a mail-handler"},
    {"--enable-handler", MV_HANDLER_KEY, "enables a mail-handler"},
    {"--check-handler", MV_HANDLER_KEY, "checks whether a mail-handler exists"},
    {"--set-domain-key", "--domain-name=<domain,domain,...> --file-name=<full_file_name>",
     "sets the DomainKeys signing key of the mail domains from an uploaded key file"},
    {"--remove-domain-key", "--domain-name=<domain,domain,...>",
     "removes the DomainKeys signing key of the mail domains"},
    {"--set-mail-params",
     "[--relayclient] [--smtpauth] [--popauth] [--poplock-time=<time_in_seconds>] [--shortnames]",
     "sets relaying & mailnames parameters"},
    {"--start-service", MV_MAIL_COMPONENTS,
     "starts entire mail service or one or more of its components"},
    {"--stop-service", MV_MAIL_COMPONENTS,
     "stops entire mail service or one or more of its components"},
    {"--restart-service", MV_MAIL_COMPONENTS,
     "restarts entire mail service or one or more of its components"},
    {"--reload-service", MV_MAIL_COMPONENTS,
     "reloads entire mail service or one or more of its components"},
    {"--status-service", MV_MAIL_COMPONENTS,
     "returns status of entire mail service or one or more of its components"},
    {"-p, --start-smtpd", "",
     "starts SMTP server (obsoleted, use --start-service --mail-component=smtp "
     "--mail-component=smtps)"},
    {"-o, --stop-smtpd", "",
     "stops SMTP server (obsoleted, use --stop-service --mail-component=smtp "
     "--mail-component=smtps)"},
    {"-r, --restart-smtpd", "",
     "restarts SMTP server (obsoleted, use --restart-service --mail-component=smtp "
     "--mail-component=smtps)"},
    {"-s, --status-smtpd", "",
     "SMTP server status (obsoleted, use --status-service --mail-component=smtp "
     "--mail-component=smtps)"},
    {"-l, --start-qmail-send", "",
     "starts qmail (without xinetd), (obsoleted, use --start-service --mail-component=mta)"},
    {"-m, --stop-qmail-send", "",
     "stops qmail(without xinetd), (obsoleted, use --stop-service --mail-component=mta)"},
    {"-i, --start-maild", "",
     "starts courier-imap (obsoleted, use --start-service --mail-component=imap "
     "--mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-t, --stop-maild", "",
     "stops courier-imap (obsoleted, use --stop-service --mail-component=imap "
     "--mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-z, --restart-maild", "",
     "restarts courier-imap (obsoleted, use --restart-service --mail-component=imap "
     "--mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-e, --status-maild", "",
     "returns courier-imap status (obsoleted, use --status-service --mail-component=imap "
     "--mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-a, --enable-message-submission", "",
     "enables message submission (obsoleted, use --start-service --mail-component=submission)"},
    {"-b, --disable-message-submission", "",
     "disables message submission (obsoleted, use --stop-service --mail-component=submission)"},
    {"--help-commands", "", "displays mailvane commands list and exit"},
    {"--help-legacy", "", "displays legacy mailvane help and exit"},
    {"-h, --help", "", "displays mailvane usage summary and exit"},
};

#undef MV_PASSWORD_FROM_ENVIRONMENT
#undef MV_MAIL_COMPONENTS
#undef MV_HANDLER_TYPE
#undef MV_HANDLER_HOOK
#undef MV_HANDLER_FULL
#undef MV_HANDLER_KEY
#undef MV_NOTEXISTING_ACTION

namespace {

// The command column is as wide as its longest entry plus two spaces.
std::size_t commandColumnWidth() {
    std::size_t longest = 0;
    for (const CommandDescription& entry : commandDescriptions) {
        longest = std::max(longest, std::strlen(entry.command));
    }
    return longest + 2;
}

[[noreturn]] void finish(int status, std::ostream& out) {
    out.flush();
    std::exit(status);
}

} // namespace

void usageShort(int status, std::ostream& out) {
    out << "Usage: mailvane <COMMAND> <COMMAND OPTIONS...>\n"
        << "\t for a complete list of commands use ``mailvane --help-commands''\n"
        << "\t for help on syntax for a particular command use ``mailvane <COMMAND> --help''\n"
        << "\t for legacy complete help use ``mailvane --help-legacy''\n";
    finish(status, out);
}

void usageCommands(int status, std::ostream& out) {
    const std::size_t width = commandColumnWidth();
    out << "Mailvane commands:\n";
    for (const CommandDescription& entry : commandDescriptions) {
        const std::size_t length = std::strlen(entry.command);
        out << entry.command << std::string(width - length, ' ') << entry.description << '\n';
    }
    finish(status, out);
}

void usageLegacy(int status, std::ostream& out) {
    out << "Usage: mailvane [OPTIONS]... \n";
    for (const CommandDescription& entry : commandDescriptions) {
        out << "  " << entry.command << ' ' << entry.synopsis << '\n'
            << "        " << entry.description << '\n';
    }
    finish(status, out);
}

} // namespace zavik::mail::postfix::mailvane_commands
