#include "postfix/ReplaceElementFilterRef.h"

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

bool ReplaceElementFilterRef::operator()(std::string& element) const {
    if (element == old_) {
        element = new_;
    }
    return true;
}

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik
