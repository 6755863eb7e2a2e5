// Element rule that keeps what does not belong to a mail domain D: D itself, an address "x@D",
// and with subdomains also "x.D" and "x@y.D" belong to it. The comparison is byte for byte, so
// callers pass names in the form the tables hold them (ASCII, lower case).
#ifndef MAILVANE_POSTFIX_NOTINDOMAINFILTER_H
#define MAILVANE_POSTFIX_NOTINDOMAINFILTER_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

// Whether element ends with domain right after an "@" (or, with subdomains, right after a ".").
// The element equal to the domain itself is not matched here.
bool endsInDomain(const std::string& element, const std::string& domain, bool withSubdomains);

class NotInDomainFilter {
public:
    explicit NotInDomainFilter(const std::string& domain, bool withSubdomains = false)
        : domain_(domain), withSubdomains_(withSubdomains) {}

    bool operator()(std::string& element) const;

private:
    std::string domain_;
    bool withSubdomains_;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
