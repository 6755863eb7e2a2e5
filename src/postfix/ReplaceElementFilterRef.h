// Element rule: an element equal to the old string becomes the new one. Used to rename a mail
// name in keys and address lists. It refers to both strings, which must outlive the filter run;
// temporaries are refused at compile time for that reason.
#ifndef MAILVANE_POSTFIX_REPLACEELEMENTFILTERREF_H
#define MAILVANE_POSTFIX_REPLACEELEMENTFILTERREF_H

#include "postfix/ReplaceRef.h"

#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

class ReplaceElementFilterRef : public ReplaceRef {
public:
    using ReplaceRef::ReplaceRef;

    bool operator()(std::string& element) const;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
