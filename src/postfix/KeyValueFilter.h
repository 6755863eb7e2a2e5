// A record filter over whole record lines: splits a line into key and value as postmap reads a
// line of its source (the key up to the first white space, the value after it without white
// space at either end), gives each to its own rule, and puts the line back together as key, one
// blank, value. A line that cannot be a record is reported on std::clog and dropped: one without
// white space after the key, and one postmap would not read back as the record written for it
// (starting with white space, which continues the line before; starting with "#", a comment; or
// holding a NUL byte, where postmap's line ends). So is, silently, a record whose value is empty.
// Neither stops the run. A line the filter drops may be left changed.
#ifndef MAILVANE_POSTFIX_KEYVALUEFILTER_H
#define MAILVANE_POSTFIX_KEYVALUEFILTER_H

#include <iostream>
#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

template <class KF, class VF> class KeyValueFilter {
public:
    KeyValueFilter(const KF& keyFilter, const VF& valueFilter)
        : keyFilter_(keyFilter), valueFilter_(valueFilter) {}

    bool operator()(std::string& line) const {
        const std::string::size_type size = line.size();
        std::string::size_type keyEnd = 0;
        while (keyEnd < size && !isSpace(line[keyEnd])) {
            ++keyEnd;
        }
        if (keyEnd == size || keyEnd == 0 || line[0] == '#' ||
            line.find('\0') != std::string::npos) {
            std::clog << "invalid key/value '" << line << "'" << std::endl;
            return false;
        }
        std::string::size_type valueStart = keyEnd;
        while (valueStart < size && isSpace(line[valueStart])) {
            ++valueStart;
        }
        std::string::size_type valueEnd = size;
        while (valueEnd > valueStart && isSpace(line[valueEnd - 1])) {
            --valueEnd;
        }
        std::string& value = value_;
        value.assign(line, valueStart, valueEnd - valueStart);
        // The line itself becomes the key and then the rewritten record, which saves a copy of
        // every line of a table.
        line.resize(keyEnd);
        if (!keyFilter_(line) || value.empty() || !valueFilter_(value)) {
            return false;
        }
        line.append(1, ' ').append(value);
        return true;
    }

private:
    // White space of the C locale, as postmap splits and trims its lines.
    static bool isSpace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    KF keyFilter_;
    VF valueFilter_;
    // Working space kept from one line to the next (see ValueListFilter).
    mutable std::string value_;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
