// The path component check. Kept apart from the file utilities because it is pure text logic
// that every unit composing paths from outside names shares.
#include "common/path_component.h"

#include <cstdio>

namespace zavik {

std::string pathComponentFault(const std::string& value) {
    if (value.empty())
        return "a file name cannot be empty";
    if (value.find('\0') != std::string::npos)
        return "a file name cannot contain a NUL byte";
    if (value == "." || value == "..")
        return "a file name cannot be \".\" or \"..\"";
    if (value.find('/') != std::string::npos)
        return "a file name cannot contain \"/\"";
    return std::string();
}

std::string escapedControls(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string checkPathComponent(const std::string& what, const std::string& value) {
    std::string fault = pathComponentFault(value);
    if (fault.empty())
        return fault;
    return "Invalid " + what + " '" + escapedControls(value) + "': " + fault;
}

} // namespace zavik
