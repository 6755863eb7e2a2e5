// Element rule that moves an element from one mail domain to another: the old domain itself
// becomes the new one, and so does the domain part of an address in it ("x@old" to "x@new"; with
// subdomains also "x.old" to "x.new"). It refers to both names, which must outlive the filter
// run; temporaries are refused at compile time for that reason.
#ifndef MAILVANE_POSTFIX_REPLACEDOMAINPART_H
#define MAILVANE_POSTFIX_REPLACEDOMAINPART_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

class ReplaceDomainPart {
public:
    ReplaceDomainPart(const std::string& oldDomain, const std::string& newDomain,
                      bool withSubdomains = false)
        : old_(oldDomain), new_(newDomain), withSubdomains_(withSubdomains) {}
    ReplaceDomainPart(const std::string&&, const std::string&, bool = false) = delete;
    ReplaceDomainPart(const std::string&, const std::string&&, bool = false) = delete;
    ReplaceDomainPart(const std::string&&, const std::string&&, bool = false) = delete;

    bool operator()(std::string& element) const;

private:
    const std::string& old_;
    const std::string& new_;
    bool withSubdomains_;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
