// Prints the runtime configuration's variables with their compiled-in defaults, one
// "NAME<TAB>DEFAULT" line each, in the table's order: the source of the vop.conf manual page.
#include "common/read_configuration.h"

#include <cstdio>

int main() {
    for (int i = VOP_CONF_MIN + 1; i < VOP_CONF_MAX; ++i) {
        if (theVopConfNames[i] == nullptr)
            continue;
        std::printf("%s\t%s\n", theVopConfNames[i],
                    theVopConfDefauls[i] != nullptr ? theVopConfDefauls[i] : "");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
