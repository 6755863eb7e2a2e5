// Feature lines for the panel, in PHP assignment syntax on standard output. The panel reads the
// booleans "true" and "false" bare and every other value as a string; nothing is escaped.
#include "common/features.h"

#include <cstdio>
#include <cstring>

int print_feature(const char* name, const char* value) {
    bool boolean = std::strcmp(value, "true") == 0 || std::strcmp(value, "false") == 0;
    int written = boolean ? std::printf("$features['%s'] = %s;\n", name, value)
                          : std::printf("$features['%s'] = \"%s\";\n", name, value);
    return written > 0 ? 0 : -1;
}

int print_feature_array(const char* name, int count, const char* const pairs[][2]) {
    bool ok = std::printf("$features['%s'] = array(", name) > 0;
    for (int i = 0; i < count; ++i) {
        ok = std::printf("'%s'=>'%s',", pairs[i][0], pairs[i][1]) > 0 && ok;
    }
    ok = std::printf(");\n") > 0 && ok;
    return ok ? 0 : -1;
}
