// Command handlers. Each takes the arguments from the command word on (argv[0] is the command
// word, parsed as the program name) and returns the process exit code.
#ifndef MAILVANE_MAILVANE_COMMANDS_H
#define MAILVANE_MAILVANE_COMMANDS_H

// The general help commands.
int usageShortCmd(int argc, char** argv);
int usageCommandsCmd(int argc, char** argv);
int usageLegacyCmd(int argc, char** argv);

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

typedef int (*CommandHandler)(int argc, char** argv);

// Mail domains.
int addDomain(int argc, char** argv);
int removeDomain(int argc, char** argv);
int enableDomain(int argc, char** argv);
int disableDomain(int argc, char** argv);
int setDomainDiskQuota(int argc, char** argv);

// Mail names.
int addMailname(int argc, char** argv);
int removeMailname(int argc, char** argv);
int renameMailname(int argc, char** argv);
int addMailbox(int argc, char** argv);
int removeMailbox(int argc, char** argv);
int setPassword(int argc, char** argv);
int setMailboxDiskQuota(int argc, char** argv);
int getMailboxSize(int argc, char** argv);

// Aliases, redirects and the autoresponder of a mail name.
int addAlias(int argc, char** argv);
int removeAlias(int argc, char** argv);
int addRedirect(int argc, char** argv);
int removeRedirect(int argc, char** argv);
int addAutoresponder(int argc, char** argv);
int removeAutoresponder(int argc, char** argv);

// Server options.
int printFeatures(int argc, char** argv);
int getMaxLetterSize(int argc, char** argv);
int getMailboxLimit(int argc, char** argv);

// Mail handlers.
int addHandler(int argc, char** argv);
int updateHandler(int argc, char** argv);
int removeHandler(int argc, char** argv);
int disableHandler(int argc, char** argv);
int enableHandler(int argc, char** argv);
int checkHandler(int argc, char** argv);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
