// The front end: one command per run, found by its command word in the command table.
#ifndef MAILVANE_MAILVANE_MAILVANE_H
#define MAILVANE_MAILVANE_MAILVANE_H

#include "mailvane/commands.h"
#include "mailvane/usage.h"

#include <map>
#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

typedef std::map<std::string, CommandHandler> CommandTable;

// Every command word that is built, with its handler; one-letter forms share the handler of
// their command word.
CommandTable buildCommandTable();

// The handler of a command word (or one-letter form) as the command table maps it, found in the
// command rows themselves; null for a word that is no built command. The dispatcher uses this:
// a run needs one handler, not a table built of all of them.
CommandHandler findCommand(const char* word);
// The row of a command word (or one-letter form) the dispatcher runs; null for any other word.
const CommandDescription* findCommandRow(const char* word);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

// Finds the command word and runs its handler; the handler's result is returned unchanged.
int do_main(int argc, char** argv);

// Runs body and turns what escapes it into the "Fatal error: " line (exit code 1) or, for
// anything that is not a standard exception, "UNSPECIFIED ERROR OCCURED" (exit code 2).
int guarded_main(int argc, char** argv, int (*body)(int, char**));

#endif
