// The check every name passes before the mail model lets it near a table or the mail storage:
// a domain, alias domain, mail name or mail alias becomes a table key and, for most of them, a
// directory name. A name that would leave its directory ("..", "/"), hide a record from postmap
// (a blank, a control byte, a leading "#", bytes that are not UTF-8) or is empty is refused here,
// before the operation changes anything.
#ifndef MAILVANE_POSTFIX_MAILMODELNAMES_H
#define MAILVANE_POSTFIX_MAILMODELNAMES_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {

// Throws PostfixDatabaseError with a message naming what and the value when value cannot be
// used as such a name.
void requireModelName(const std::string& what, const std::string& value);

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
