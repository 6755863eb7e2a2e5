// A filter over a record value that is a list (of addresses): the value is split at commas and
// white space, a run of separators counting as one, the element rule is applied to each element,
// and the kept elements are joined again with ", ". A value left without elements drops its
// record.
#ifndef MAILVANE_POSTFIX_VALUELISTFILTER_H
#define MAILVANE_POSTFIX_VALUELISTFILTER_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

template <class F> class ValueListFilter {
public:
    explicit ValueListFilter(const F& elementFilter) : elementFilter_(elementFilter) {}

    // A comma or white space of the C locale (the program never changes its locale).
    static bool isListSep(char c) {
        switch (c) {
        case ',':
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return true;
        default:
            return false;
        }
    }

    bool operator()(std::string& value) const {
        std::string& kept = kept_;
        std::string& element = element_;
        kept.clear();
        std::string::size_type pos = 0;
        while (pos < value.size()) {
            if (isListSep(value[pos])) {
                ++pos;
                continue;
            }
            std::string::size_type end = pos;
            while (end < value.size() && !isListSep(value[end])) {
                ++end;
            }
            element.assign(value, pos, end - pos);
            if (elementFilter_(element)) {
                if (!kept.empty()) {
                    kept += ", ";
                }
                kept += element;
            }
            pos = end;
        }
        if (kept.empty()) {
            return false;
        }
        value.swap(kept);
        return true;
    }

private:
    F elementFilter_;
    // Working space kept from one value to the next, so that a table of a million records does
    // not cost allocations for every record. Not part of the filter's value.
    mutable std::string kept_;
    mutable std::string element_;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
