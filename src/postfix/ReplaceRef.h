// The two strings of a replacing element rule, held by reference: a table filter runs over
// millions of elements and copies nothing. Both strings must outlive the filter run, so
// temporaries are refused at compile time.
#ifndef MAILVANE_POSTFIX_REPLACEREF_H
#define MAILVANE_POSTFIX_REPLACEREF_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

class ReplaceRef {
public:
    ReplaceRef(const std::string& oldText, const std::string& newText)
        : old_(oldText), new_(newText) {}
    ReplaceRef(const std::string&&, const std::string&) = delete;
    ReplaceRef(const std::string&, const std::string&&) = delete;
    ReplaceRef(const std::string&&, const std::string&&) = delete;

protected:
    const std::string& old_;
    const std::string& new_;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
