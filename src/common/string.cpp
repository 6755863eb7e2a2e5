// String helpers and the string list. Lists are built with malloc and realloc because their
// users release them with free_array, also from code that received them through a C interface.
#include "common/string.h"

#include "common/liblog.h"
#include "common/product_log.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Casts to unsigned char first, because std::isspace accepts only EOF or unsigned char values, and
// a byte above 127 in a signed char would be out of range.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A null list counts as empty, which lets appendOwned start a new list from null.
std::size_t listLength(char** array) {
    std::size_t n = 0;
    while (array != nullptr && array[n] != nullptr) {
        ++n;
    }
    return n;
}

// Appends copy, which the list then owns; frees it and gives null when the list cannot grow.
char** appendOwned(char** array, char* copy) {
    const std::size_t n = listLength(array);
    // Room for n entries, the new one and the terminator: a list of two grows to four pointers.
    // When realloc fails the old block is untouched and stays the caller's.
    auto** grown = static_cast<char**>(std::realloc(array, (n + 2) * sizeof(char*)));
    if (grown == nullptr) {
        std::free(copy);
        return nullptr;
    }
    grown[n] = copy;
    grown[n + 1] = nullptr;
    return grown;
}

} // namespace

extern "C" {

char* zavik_trim(char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    // Trailing blanks are cut first, by writing terminators from the end. The result points inside
    // s, so the caller frees s, not the result; an all-blank s returns its terminator.
    std::size_t end = std::strlen(s);
    while (end > 0 && isSpace(s[end - 1])) {
        s[--end] = '\0';
    }
    while (isSpace(*s)) {
        ++s;
    }
    return s;
}

char* strtolower_dynamic(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    char* copy = strdup(s);
    if (copy == nullptr) {
        messlog2(0, 1, "System error: %s\n", std::strerror(errno));
        return nullptr;
    }
    for (char* p = copy; *p != '\0'; ++p) {
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return copy;
}

char** string_to_mas(char** array, const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    char* copy = strdup(s);
    return copy != nullptr ? appendOwned(array, copy) : nullptr;
}

char** string_split(const char* s, const char* delimiters) {
    if (s == nullptr) {
        return nullptr;
    }
    const char* delims = delimiters != nullptr ? delimiters : "";
    // The list starts as its terminator alone, so the token loop always appends to a valid list.
    auto** list = static_cast<char**>(std::calloc(1, sizeof(char*)));
    if (list == nullptr) {
        zavik_log(ZAVIK_LOG_ERR, "System error: %s\n", std::strerror(errno));
        return nullptr;
    }

    // For ",a,,b," with ",": the leading comma is skipped, "a" and "b" are taken, and the last
    // comma leaves an empty token, giving {"a","b",""}. An empty s gives {""}; null delimiters
    // make s one token.
    const char* p = s + std::strspn(s, delims);
    for (;;) {
        const std::size_t length = std::strcspn(p, delims);
        char* token = strndup(p, length);
        if (token == nullptr) {
            zavik_log(ZAVIK_LOG_ERR, "System error: %s\n", std::strerror(errno));
            free_array(list);
            return nullptr;
        }
        // appendOwned already freed token and left list as it was, so free_array releases exactly
        // the earlier tokens.
        char** grown = appendOwned(list, token);
        if (grown == nullptr) {
            zavik_log(ZAVIK_LOG_ERR, "Unable to add string into array");
            free_array(list);
            return nullptr;
        }
        list = grown;
        p += length;
        if (*p == '\0') {
            return list;
        }
        // Past a separator run that ends the text, the loop adds the final empty token.
        p += std::strspn(p, delims);
    }
}

void free_array(char** array) {
    if (array == nullptr) {
        return;
    }
    for (char** p = array; *p != nullptr; ++p) {
        std::free(*p);
    }
    std::free(static_cast<void*>(array));
}
}

namespace zavik {

// Separators are passed one at a time, and a run of them adds nothing: "a  b " with " " gives
// {"a","b"}. Empty text gives an empty vector.
std::vector<std::string> splitWords(const std::string& text, const char* separators) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type stop = text.find_first_of(separators, start);
        if (stop == std::string::npos)
            stop = text.size();
        if (stop > start)
            words.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return words;
}

} // namespace zavik
