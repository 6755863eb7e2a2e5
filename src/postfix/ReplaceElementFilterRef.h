// Element rule: an element equal to the old string becomes the new one. Used to rename a mail
// name in keys and address lists. It refers to both strings, which must outlive the filter run;
// temporaries are refused at compile time for that reason.
#ifndef MAILVANE_POSTFIX_REPLACEELEMENTFILTERREF_H
#define MAILVANE_POSTFIX_REPLACEELEMENTFILTERREF_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

class ReplaceElementFilterRef {
public:
    ReplaceElementFilterRef(const std::string& oldElement, const std::string& newElement)
        : old_(oldElement), new_(newElement) {}
    ReplaceElementFilterRef(const std::string&&, const std::string&) = delete;
    ReplaceElementFilterRef(const std::string&, const std::string&&) = delete;
    ReplaceElementFilterRef(const std::string&&, const std::string&&) = delete;

    bool operator()(std::string& element) const;

private:
    const std::string& old_;
    const std::string& new_;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
