// Element rule that moves a mailbox path from one domain's directory to another's: a leading old
// prefix becomes the new one. The match is a plain prefix, so a caller that means a directory
// passes the prefix with its trailing "/" ("a.test/" leaves "a.test.au/x" alone). It refers to
// both prefixes, which must outlive the filter run; temporaries are refused at compile time.
#ifndef MAILVANE_POSTFIX_REPLACEDOMAINPATH_H
#define MAILVANE_POSTFIX_REPLACEDOMAINPATH_H

#include "postfix/ReplaceRef.h"

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

class ReplaceDomainPath : public ReplaceRef {
public:
    using ReplaceRef::ReplaceRef;

    bool operator()(std::string& element) const;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
