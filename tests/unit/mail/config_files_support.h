// Test support for the small root-owned file stores of the mail library (DomainKeys keys, SPF
// settings, Courier parameter files) in the sandboxed mail host: an emptied fixed directory per
// test, and the real programs that read what the stores write (openssl, sh), run as a child
// with their output captured, as a given user where the reader is not root.
#ifndef MAILVANE_TESTS_UNIT_MAIL_CONFIG_FILES_SUPPORT_H
#define MAILVANE_TESTS_UNIT_MAIL_CONFIG_FILES_SUPPORT_H

#include "support/captured.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mailvane_test {

// Removes everything below dir, links not followed; dir itself stays.
inline void emptyDirectory(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        std::filesystem::remove_all(entry.path());
}

// Runs the program args[0] (found on PATH) with args; its exit status (127 when it cannot be
// started) and output.
inline Captured runProgram(std::vector<std::string> args) {
    return runCaptured([&] {
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        return 127;
    });
}

// The same as user with the primary group group and user's supplementary groups, none of
// root's (setpriv).
inline Captured runProgramAs(const std::string& user, const std::string& group,
                             std::vector<std::string> args) {
    std::vector<std::string> all = {"setpriv", "--reuid=" + user, "--regid=" + group,
                                    "--init-groups", "--"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all);
}

} // namespace mailvane_test

#endif
