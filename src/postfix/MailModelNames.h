// The names of the mail model: a domain, alias domain, mail name or mail alias becomes a table
// key and, for most of them, a directory name.
//
// Postfix folds table keys to lower case, so "JOE@Example.COM" and "joe@example.com" are one
// address to it. Names are therefore folded once, where they enter, and used in that form in
// every store; two spellings can never make two homes or two owners of one address.
//
// A name that would leave its directory ("..", "/"), hide or forge a record for postmap (a
// blank, a control byte, a leading "#", bytes that are not UTF-8), is empty, or is longer than a
// file name may be is refused before an operation changes anything. A local part (mail name or
// mail alias) cannot hold "@" either: it would make an address of another domain.
#ifndef MAILVANE_POSTFIX_MAILMODELNAMES_H
#define MAILVANE_POSTFIX_MAILMODELNAMES_H

#include <string>

namespace zavik {
namespace mail {
namespace postfix {

// The longest name: a name is a directory name or part of one.
constexpr std::string::size_type maxModelNameLength = 255;

// value with its ASCII letters in lower case; every other byte as it is.
std::string foldName(std::string value);

// Throw PostfixDatabaseError with a message naming what and the value when value cannot be
// used as such a name.
void requireModelName(const std::string& what, const std::string& value);
void requireLocalPart(const std::string& what, const std::string& value);

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
