// The one check for a name that is about to become a single component of a path: a domain, a
// mail name, an alias, an attachment file name, a handler template, hook, type value or
// priority. Such names come from the command line or from files, so one of them could otherwise
// point a path outside the directory it is meant for ("..", "a/../../b") or cut it short (NUL).
//
// The check only judges; it changes nothing and never fails the process. Callers refuse the
// value before they create, change or remove anything and report the message it gives.
#ifndef MAILVANE_COMMON_PATH_COMPONENT_H
#define MAILVANE_COMMON_PATH_COMPONENT_H

#include <string>

namespace zavik {

// Why value cannot stand as one path component, or "" when it can. Refused are the empty
// string, "." and "..", and anything holding "/" or a NUL byte.
std::string pathComponentFault(const std::string& value);

inline bool isPathComponent(const std::string& value) {
    return pathComponentFault(value).empty();
}

// value with its control bytes escaped (\xNN), so that it cannot break the line it is shown in.
std::string escapedControls(const std::string& value);

// The refusal for the diagnostics, "" when value is fine. It names what the value is and
// shows the value itself with control bytes escaped (\xNN), so that a hostile value cannot
// forge further lines of output:  Invalid handler hook '../x': a file name cannot contain "/"
std::string checkPathComponent(const std::string& what, const std::string& value);

} // namespace zavik

#endif
