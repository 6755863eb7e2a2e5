// Command handlers. Each takes the arguments from the command word on (argv[0] is the command
// word, parsed as the program name) and returns the process exit code. They are declared from
// the command rows (commands.def); each command family file defines its own.
#ifndef MAILVANE_MAILVANE_COMMANDS_H
#define MAILVANE_MAILVANE_COMMANDS_H

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

typedef int (*CommandHandler)(int argc, char** argv);

#define MV_COMMAND(word, shortForm, handler, synopsis, description)                                \
    int handler(int argc, char** argv);
#define MV_COMMAND_TO_COME(word, shortForm, synopsis, description)
#include "mailvane/commands.def"
#undef MV_COMMAND
#undef MV_COMMAND_TO_COME

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
