// A record filter over whole record lines: splits a line into key and value, gives each to its
// own rule, and puts the line back together as key, one blank, value. A line without a blank or
// tab cannot be a record; it is reported on std::clog and dropped, and so is a record whose value
// is empty. Neither stops the run. A line the filter drops may be left changed.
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
        while (keyEnd < size && !isBlank(line[keyEnd])) {
            ++keyEnd;
        }
        if (keyEnd == size) {
            std::clog << "invalid key/value '" << line << "'" << std::endl;
            return false;
        }
        std::string::size_type valueStart = keyEnd;
        while (valueStart < size && isBlank(line[valueStart])) {
            ++valueStart;
        }
        std::string::size_type valueEnd = size;
        while (valueEnd > valueStart && isBlank(line[valueEnd - 1])) {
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
    static bool isBlank(char c) { return c == ' ' || c == '\t'; }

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
