// String helpers of the plain-function library: in-place trimming, lower-case copies, and the
// string list (a malloc'ed array of malloc'ed strings ended by a null pointer) that the panel
// queries and the list-taking mail functions pass around.
//
// Functions that allocate report a failure through the log hook and give null; they never end
// the process. Case and white space are those of the C locale, byte by byte.
#ifndef MAILVANE_COMMON_STRING_H
#define MAILVANE_COMMON_STRING_H

extern "C" {

// Overwrites trailing white space of s with terminators and returns a pointer to its first
// character that is not white space (null for null).
char* zavik_trim(char* s);

// A lower-case copy of s for the caller to free; null for null input or when copying fails.
char* strtolower_dynamic(const char* s);

// Splits s into the runs between characters of delimiters. Leading delimiters are skipped and a
// run of delimiters separates once; a trailing delimiter, or an empty s, gives a final empty
// token. A new string list for free_array, or null.
char** string_split(const char* s, const char* delimiters);

// Appends a copy of s to the string list array (null starts a new list). Returns the list, which
// may have moved; null on failure, when array is left as it was and still the caller's.
char** string_to_mas(char** array, const char* s);

// Frees every string of the list and the list itself; null is allowed.
void free_array(char** array);
}

#include <string>
#include <vector>

namespace zavik {

// The runs of text between characters of separators, in order; empty runs are dropped.
std::vector<std::string> splitWords(const std::string& text, const char* separators);

} // namespace zavik

#endif
