/*
 * Moves one element from the old domain to the new one, and keeps every element.
 */
#include "postfix/ReplaceDomainPart.h"

#include "postfix/NotInDomainFilter.h"

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

bool ReplaceDomainPart::operator()(std::string& element) const {
    if (element == old_) {
        element = new_;
    } else if (endsInDomain(element, old_, withSubdomains_)) {
        // "x@old" has size 5 and old has size 3, so the replacement starts at 2 and gives "x@new".
        element.replace(element.size() - old_.size(), old_.size(), new_);
    }
    return true;
}

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik
