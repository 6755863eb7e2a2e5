// The audit line of a run, written to syslog at exit. on_exit hands the handler the exit
// status, so a command that ends through exit() in a usage or error path is recorded as well as
// one whose handler returns.
#include "mailvane/audit.h"

#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zavik::mail::postfix::mailvane_commands {

namespace {

// The options whose values name what a command changed, in the order the line gives them.
constexpr const char* kNamedOptions[] = {
    "domain-name", "domain-alias-name", "old-domain-alias-name", "new-domain-alias-name",
    "mailname",    "old-mailname",      "new-mailname",          "alias",
};

constexpr std::size_t kValueLimit = 255;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A value as the line carries it: bytes that are no printable ASCII (a line feed would start a
// forged line of its own) and blanks become "?", and it is cut at kValueLimit.
std::string printable(std::string_view value) {
    std::string out;
    for (const char c : value.substr(0, kValueLimit)) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte > 0x20 && byte < 0x7f ? c : '?';
    }
    if (value.size() > kValueLimit)
        out += "...";
    return out;
}

// The value of "--name=value" or "--name value" among args (after the command word); the
// first one given, or nothing.
bool optionValue(int argc, char** args, const char* name, std::string& value) {
    const std::string option = std::string("--") + name;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = args[i];
        if (arg == option && i + 1 < argc) {
            value = args[i + 1];
            return true;
        }
        if (startsWith(arg, option + "=")) {
            value = std::string(arg.substr(option.size() + 1));
            return true;
        }
    }
    return false;
}

struct PendingLine {
    const CommandDescription* command = nullptr;
    int argc = 0;
    char** args = nullptr;
    pid_t owner = 0;
};

PendingLine pending;

void writeAtExit(int status, void*) {
    // A forked child that exits is no run of its own.
    if (pending.command == nullptr || pending.owner != getpid())
        return;
    const std::string line = auditLine(*pending.command, pending.argc, pending.args, status);
    pending.command = nullptr;
    openlog("mailvane", LOG_PID, LOG_MAIL);
    syslog(status == 0 ? LOG_NOTICE : LOG_ERR, "%s", line.c_str());
    closelog();
}

} // namespace

bool changesStores(const CommandDescription& command) {
    const std::string_view word = command.word;
    for (const char* reporting : {"--get-", "--list-", "--check-", "--status-", "--help"}) {
        if (startsWith(word, reporting))
            return false;
    }
    return word != "--features";
}

std::string auditLine(const CommandDescription& command, int argc, char** args, int status) {
    std::string line = command.word;
    for (const char* name : kNamedOptions) {
        std::string value;
        if (optionValue(argc, args, name, value))
            line += std::string(" ") + name + "=" + printable(value);
    }
    line += status == 0 ? " outcome=success" : " outcome=failure";
    line += " status=" + std::to_string(status);
    return line;
}

void auditAtExit(const CommandDescription& command, int argc, char** args) {
    if (!changesStores(command) || pending.command != nullptr)
        return;
    // A command asked for its help prints it and changes nothing.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(args[i], "--help") == 0 || std::strcmp(args[i], "-h") == 0)
            return;
    }
    pending = {&command, argc, args, getpid()};
    (void)on_exit(writeAtExit, nullptr);
}

} // namespace zavik::mail::postfix::mailvane_commands
