// General help texts of mailvane: the short usage summary, the one-line-per-command list and the
// long legacy help with every command's argument synopsis. All three come from the one table of
// commands, and end the process with the status they are given.
#ifndef MAILVANE_MAILVANE_USAGE_H
#define MAILVANE_MAILVANE_USAGE_H

#include "mailvane/commands.h"

#include <cstddef>
#include <ostream>
#include <string>

namespace zavik::mail::postfix::mailvane_commands {

// One command: a row of commands.def. The command table of the dispatcher and the three help
// texts are all read from commandDescriptions.
struct CommandDescription {
    const char* word;        // the command word, "--add-mailname"
    const char* shortForm;   // its one-letter form, "-p", or nullptr
    CommandHandler handler;  // nullptr for a command that is listed but not built yet
    const char* synopsis;    // argument synopsis; empty for commands without options
    const char* description; // what the command does, for the command lists
};

// In display order.
extern const CommandDescription commandDescriptions[];
extern const std::size_t commandDescriptionCount;

// The rows, for a range-for outside the table's own unit.
struct CommandRows {
    const CommandDescription* begin() const { return commandDescriptions; }
    const CommandDescription* end() const { return commandDescriptions + commandDescriptionCount; }
};

// The help's name of a command: its word, or its one-letter form, ", " and its word.
std::string commandColumn(const CommandDescription& command);
// word, a blank and its synopsis, as a command's own help shows it; word must have a row.
std::string commandUsage(const char* word);

// "Usage: mailvane <COMMAND> <COMMAND OPTIONS...>" and three hint lines.
[[noreturn]] void usageShort(int status, std::ostream& out);

// "Mailvane commands:" and one aligned line per command with its description.
[[noreturn]] void usageCommands(int status, std::ostream& out);

// "Usage: mailvane [OPTIONS]... " and, per command, its synopsis line and its description line.
[[noreturn]] void usageLegacy(int status, std::ostream& out);

} // namespace zavik::mail::postfix::mailvane_commands

#endif
