// The mail domain commands' own helper: nudging a running Postfix daemon by its program path.
#ifndef MAILVANE_MAILVANE_DOMAINCOMMANDS_H
#define MAILVANE_MAILVANE_DOMAINCOMMANDS_H

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

// The program whose tables go stale when a domain is added.
constexpr const char* addressRewritingDaemon = "/usr/lib/postfix/trivial-rewrite";

// Sends SIGINT to the first running process whose executable is exactly path. The look-up's
// result when it is below 1 (none runs, or /proc could not be read), else the result of kill.
int killproc(const char* path);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
