// The key file path of a domain, which get_domainkeys_file forms without touching the file
// system: lower case, the names refused as path components, and the path length limit on both
// sides of each boundary. Everything that reads or changes /etc/domainkeys runs in the sandbox
// (domain_keys_sandbox_test.cpp).
#include "mail/domain_keys.h"
#include "support/captured.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using mailvane_test::Captured;
using mailvane_test::runCaptured;

namespace {

struct PathCase {
    std::string domain;
    std::string path;    // "" when refused
    std::string message; // what the refusal says, "" when nothing is said
};

// The path get_domainkeys_file gives for domain ("" for null), checked in a child that also
// captures the messages.
Captured keyFileOf(const char* domain) {
    return runCaptured([&] {
        char* path = get_domainkeys_file(domain);
        const std::string text = path != nullptr ? path : "";
        std::free(path);
        std::printf("%s", text.c_str());
        return path != nullptr ? 0 : 1;
    });
}

TEST(DomainKeysFile, PathsAndRefusals) {
    const std::string root = "/etc/domainkeys/";
    // The longest domain whose key file path still fits in 4095 characters: 4095 - 24.
    const std::string longest(4071, 'd');
    ASSERT_EQ((root + longest + "/default").size(), 4095u);
    const PathCase cases[] = {
        {"Example.COM", root + "example.com/default", ""},
        {"xn--bcher-kva.test", root + "xn--bcher-kva.test/default", ""},
        {longest, root + longest + "/default", ""},
        {"", "", "Invalid domain name '': a file name cannot be empty\n"},
        {".", "", "Invalid domain name '.': a file name cannot be \".\" or \"..\"\n"},
        {"..", "", "Invalid domain name '..': a file name cannot be \".\" or \"..\"\n"},
        {"../etc", "", "Invalid domain name '../etc': a file name cannot contain \"/\"\n"},
        {longest + "d", "",
         "File name 'default' is too long to be stored in /etc/domainkeys/" + longest + "d\n"},
        {std::string(4079, 'd'), "",
         "File name 'default' is too long to be stored in /etc/domainkeys/" +
             std::string(4079, 'd') + "\n"},
        {std::string(4080, 'D'), "",
         "Domain name '" + std::string(4080, 'd') +
             "' is too long to be stored in /etc/domainkeys\n"},
    };
    for (const PathCase& c : cases) {
        const Captured run = keyFileOf(c.domain.c_str());
        const std::string shown = c.domain.substr(0, 40);
        EXPECT_EQ(run.status, c.path.empty() ? 1 : 0) << shown;
        EXPECT_EQ(run.err, c.message) << shown;
        if (!c.path.empty()) {
            EXPECT_EQ(run.out, c.path) << shown;
        }
    }
    const Captured null = keyFileOf(nullptr);
    EXPECT_EQ(null.status, 1);
    EXPECT_EQ(null.err, "");
}

} // namespace
