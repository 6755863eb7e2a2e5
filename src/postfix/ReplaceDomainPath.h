// Element rule that moves a mailbox path from one domain's directory to another's: a leading old
// prefix becomes the new one. The match is a plain prefix, so a caller that means a directory
// passes the prefix with its trailing "/" ("a.test/" leaves "a.test.au/x" alone). It refers to
// both prefixes, which must outlive the filter run; temporaries are refused at compile time.
#ifndef MAILVANE_POSTFIX_REPLACEDOMAINPATH_H
#define MAILVANE_POSTFIX_REPLACEDOMAINPATH_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

class ReplaceDomainPath {
public:
    ReplaceDomainPath(const std::string& oldPrefix, const std::string& newPrefix)
        : old_(oldPrefix), new_(newPrefix) {}
    ReplaceDomainPath(const std::string&&, const std::string&) = delete;
    ReplaceDomainPath(const std::string&, const std::string&&) = delete;
    ReplaceDomainPath(const std::string&&, const std::string&&) = delete;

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
