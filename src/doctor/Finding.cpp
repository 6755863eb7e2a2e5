// Printing findings; see Finding.h.
#include "doctor/Finding.h"

#include "common/path_component.h"

#include <cstdio>

namespace zavik {
namespace doctor {

// Quotes and backslashes are escaped, newline and tab get their short forms, and bytes at or above
// 0x80 pass through unchanged, so UTF-8 text stays readable.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escaped[8];
                (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

namespace {

// A value shown in a text line: control bytes escaped, absence said.
std::string shown(const std::string& value) {
    // An empty value means absent in a Finding, so text output spells that out instead of printing
    // nothing.
    return value.empty() ? "(absent)" : escapedControls(value);
}

} // namespace

// Each finding becomes exactly one line in every format, so output can be filtered or streamed
// line by line.
void printFindings(std::ostream& out, const std::vector<Finding>& findings, Format format) {
    for (const Finding& f : findings) {
        switch (format) {
        case Format::text:
            // The domain is left out here because the key usually names it already; only tsv and
            // json carry it as its own field.
            out << (f.advisory ? "advisory " : "") << f.store << ' ' << escapedControls(f.key)
                << ": expected " << shown(f.expected) << ", found " << shown(f.found)
                << "; mend: " << f.mend << '\n';
            break;
        case Format::tsv:
            // Severity is written as a word so a consumer can drop advisory rows without parsing
            // the other fields; empty expected or found stays an empty field.
            out << (f.advisory ? "advisory" : "drift") << '\t' << f.store << '\t'
                << escapedControls(f.domain) << '\t' << escapedControls(f.key) << '\t'
                << escapedControls(f.expected) << '\t' << escapedControls(f.found) << '\t' << f.mend
                << '\n';
            break;
        case Format::json:
            out << "{\"severity\":" << jsonString(f.advisory ? "advisory" : "drift")
                << ",\"store\":" << jsonString(f.store) << ",\"domain\":" << jsonString(f.domain)
                << ",\"key\":" << jsonString(f.key) << ",\"expected\":" << jsonString(f.expected)
                << ",\"found\":" << jsonString(f.found) << ",\"mend\":" << jsonString(f.mend)
                << "}\n";
            break;
        }
    }
}

} // namespace doctor
} // namespace zavik
