// General help texts of mailvane, and the table of commands built from commands.def, the only
// list of commands there is. Every printer writes its text, flushes the stream and exits with the
// status it was given.
#include "mailvane/usage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace zavik::mail::postfix::mailvane_commands {

const CommandDescription commandDescriptions[] = {
#define MV_COMMAND(word, shortForm, handler, synopsis, description)                                \
    {word, shortForm, handler, synopsis, description},
#define MV_COMMAND_TO_COME(word, shortForm, synopsis, description)                                 \
    {word, shortForm, nullptr, synopsis, description},
#include "mailvane/commands.def"
#undef MV_COMMAND
#undef MV_COMMAND_TO_COME
};

const std::size_t commandDescriptionCount = std::size(commandDescriptions);

std::string commandColumn(const CommandDescription& command) {
    return command.shortForm != nullptr ? std::string(command.shortForm) + ", " + command.word
                                        : std::string(command.word);
}

std::string commandUsage(const char* word) {
    for (const CommandDescription& command : commandDescriptions) {
        if (std::strcmp(command.word, word) == 0)
            return std::string(word) + " " + command.synopsis;
    }
    std::abort(); // a command without a row is a programming error
}

namespace {

// The command column is as wide as its longest entry plus two spaces.
std::size_t commandColumnWidth() {
    std::size_t longest = 0;
    for (const CommandDescription& entry : commandDescriptions) {
        longest = std::max(longest, commandColumn(entry).size());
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
        const std::string column = commandColumn(entry);
        out << column << std::string(width - column.size(), ' ') << entry.description << '\n';
    }
    finish(status, out);
}

void usageLegacy(int status, std::ostream& out) {
    out << "Usage: mailvane [OPTIONS]... \n";
    for (const CommandDescription& entry : commandDescriptions) {
        out << "  " << commandColumn(entry) << ' ' << entry.synopsis << '\n'
            << "        " << entry.description << '\n';
    }
    finish(status, out);
}

} // namespace zavik::mail::postfix::mailvane_commands
