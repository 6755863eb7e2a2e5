// Shell quoting by a byte classification table: each byte that a POSIX shell would treat as
// syntax (blanks, quotes, expansions, globbing, redirection, comments, tilde) is escaped one by
// one, so the result is a single word that the shell hands on byte for byte.
#include "common/sh_quoting.h"

#include <string_view>

namespace {

constexpr std::array<char, 256> makeShellEscapeChars() {
    std::array<char, 256> table{};
    for (char& cls : table) {
        cls = '-';
    }
    for (char ch : std::string_view("\t \"#$&'()*;<>?[\\`|~")) {
        table[static_cast<unsigned char>(ch)] = '*';
    }
    // A backslash before a line feed would be a line continuation and swallow it.
    table['\n'] = 'n';
    return table;
}

} // namespace

const std::array<char, 256> shell_escape_chars = makeShellEscapeChars();

namespace zavik {

std::string sh_quote(const std::string& s) {
    std::string quoted;
    quoted.reserve(s.size() * 2);
    for (char ch : s) {
        switch (shell_escape_chars[static_cast<unsigned char>(ch)]) {
        case '*':
            quoted += '\\';
            quoted += ch;
            break;
        case 'n':
            quoted += "'\n'";
            break;
        default:
            quoted += ch;
            break;
        }
    }
    return quoted;
}

} // namespace zavik

bool check_shell_arg_nothrow(const char* s) {
    if (s == nullptr) {
        return true;
    }
    for (; *s != '\0'; ++s) {
        if (shell_escape_chars[static_cast<unsigned char>(*s)] != '-') {
            return false;
        }
    }
    return true;
}
