/*
 * Decides whether a string belongs to a mail domain, either by being the domain itself or by
 * ending in it after "@" (or "." with subdomains); the filter keeps strings outside it.
 */
#include "postfix/NotInDomainFilter.h"

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

bool endsInDomain(const std::string& element, const std::string& domain, bool withSubdomains) {
    if (element.size() <= domain.size()) {
        return false;
    }
    const std::string::size_type start = element.size() - domain.size();
    if (element.compare(start, domain.size(), domain) != 0) {
        return false;
    }
    const char before = element[start - 1];
    return before == '@' || (withSubdomains && before == '.');
}

bool NotInDomainFilter::operator()(std::string& element) const {
    return element != domain_ && !endsInDomain(element, domain_, withSubdomains_);
}

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik
