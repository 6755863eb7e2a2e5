// Quoting of text for use as one word of a POSIX shell command line. Nothing here fails.
#ifndef MAILVANE_COMMON_SH_QUOTING_H
#define MAILVANE_COMMON_SH_QUOTING_H

#include <array>
#include <string>

// Class of every byte value: '*' is escaped with a backslash, 'n' (line feed) is wrapped in
// single quotes, '-' is copied as it is.
extern const std::array<char, 256> shell_escape_chars;

namespace zavik {

// s as one shell word; the empty string stays empty (no enclosing quotes are added).
std::string sh_quote(const std::string& s);

} // namespace zavik

// True when s needs no quoting at all, or is null or empty.
bool check_shell_arg_nothrow(const char* s);

#endif
