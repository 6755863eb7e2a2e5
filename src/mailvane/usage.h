// General help texts of mailvane: the short usage summary, the one-line-per-command list and the
// long legacy help with every command's argument synopsis. All three come from one static table
// and end the process with the status they are given.
#ifndef MAILVANE_MAILVANE_USAGE_H
#define MAILVANE_MAILVANE_USAGE_H

#include <cstddef>
#include <ostream>

namespace zavik::mail::postfix::mailvane_commands {

// One row of the help table. A description may continue on further lines: each continuation is
// a newline followed by eight spaces and the text.
struct CommandDescription {
    const char* command;     // the command word, or "-x, --long-form" for the legacy switches
    const char* synopsis;    // argument synopsis; empty for commands without options
    const char* description; // what the command does
};

constexpr std::size_t commandDescriptionCount = 69;

// In display order.
extern const CommandDescription commandDescriptions[commandDescriptionCount];

// "Usage: mailvane <COMMAND> <COMMAND OPTIONS...>" and three hint lines.
[[noreturn]] void usageShort(int status, std::ostream& out);

// "Mailvane commands:" and one aligned line per command with its description.
[[noreturn]] void usageCommands(int status, std::ostream& out);

// "Usage: mailvane [OPTIONS]... " and, per command, its synopsis line and its description line.
[[noreturn]] void usageLegacy(int status, std::ostream& out);

} // namespace zavik::mail::postfix::mailvane_commands

#endif
