#include "postfix/ReplaceDomainPath.h"

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

bool ReplaceDomainPath::operator()(std::string& element) const {
    if (element.compare(0, old_.size(), old_) == 0) {
        element.replace(0, old_.size(), new_);
    }
    return true;
}

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik
