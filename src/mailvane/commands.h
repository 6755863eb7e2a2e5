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
