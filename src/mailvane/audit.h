// The audit trail: one syslog line (facility mail, tag "mailvane") for every run of a command
// that changes a store, written when the process exits, whichever way it exits: the command
// word, the domain and mail names it was given, the outcome and the exit status. Only names
// are written; option values such as texts, addresses and file names, and the passwords and
// keys a command is handed (the environment, key files), never are.
#ifndef MAILVANE_MAILVANE_AUDIT_H
#define MAILVANE_MAILVANE_AUDIT_H

#include "mailvane/usage.h"

#include <string>

namespace zavik::mail::postfix::mailvane_commands {

// Whether a command changes a store: every command but those that only report (help, features,
// sizes, lists, checks and statuses).
bool changesStores(const CommandDescription& command);

// The line for a run of command with the arguments args (the command word first) that ended
// with status, without the tag.
std::string auditLine(const CommandDescription& command, int argc, char** args, int status);

// Arranges for the line to be written when this process exits, if command changes a store and
// was not asked for its help.
void auditAtExit(const CommandDescription& command, int argc, char** args);

} // namespace zavik::mail::postfix::mailvane_commands

#endif
