// One element rule applied to a whole record: to the key, and to every element of the value
// read as a list. A record whose key the rule drops, or whose list it empties, is dropped.
#ifndef MAILVANE_POSTFIX_ELEMENTSFILTER_H
#define MAILVANE_POSTFIX_ELEMENTSFILTER_H

#include "postfix/KeyValueFilter.h"
#include "postfix/ValueListFilter.h"

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

template <class F> class ElementsFilter : public KeyValueFilter<F, ValueListFilter<F>> {
public:
    explicit ElementsFilter(const F& elementFilter)
        : KeyValueFilter<F, ValueListFilter<F>>(elementFilter, ValueListFilter<F>(elementFilter)) {}
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
