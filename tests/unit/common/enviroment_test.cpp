// Passwords from the environment and the host's interface list, checked against the real
// environment and the real network interfaces of the machine.
#include "common/enviroment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <ifaddrs.h>
#include <map>
#include <netinet/in.h>
#include <string>

namespace {

// A null value removes the variable, so a case can tell an absent variable from an empty one.
void setOrUnset(const char* variable, const char* value) {
    if (value != nullptr)
        setenv(variable, value, 1);
    else
        unsetenv(variable);
}

// "(unset)" stands apart from "", so the expectations see whether a variable was removed or
// emptied.
std::string envValue(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "(unset)";
}

} // namespace

TEST(GetEnvPassword, PrefersClearTextAndConsumesOnlyTheVariableUsed) {
    struct Case {
        const char* clear;
        const char* crypted;
        int rc;
        const char* password; // what comes back; "untouched" when the outputs are left alone
        int isCrypted;
        const char* clearAfter;
        const char* cryptedAfter;
    };
    // A non-empty VOP_PASSWORD wins with crypted 0, and only that variable is removed, as the
    // third row shows; an empty one falls through to VOP_CRYPTED_PASSWORD and stays set. With
    // neither usable the call returns -1 and leaves both outputs as they were.
    const Case cases[] = {
        {"secret", nullptr, 0, "secret", 0, "(unset)", "(unset)"},
        {nullptr, "$6$salt$hash", 0, "$6$salt$hash", 1, "(unset)", "(unset)"},
        {"secret", "$6$salt$hash", 0, "secret", 0, "(unset)", "$6$salt$hash"},
        {"", "$6$salt$hash", 0, "$6$salt$hash", 1, "", "(unset)"},
        {"", "", -1, "untouched", -1, "", ""},
        {nullptr, nullptr, -1, "untouched", -1, "(unset)", "(unset)"},
    };
    for (const Case& c : cases) {
        setOrUnset("VOP_PASSWORD", c.clear);
        setOrUnset("VOP_CRYPTED_PASSWORD", c.crypted);
        const char* password = "untouched";
        int crypted = -1;
        EXPECT_EQ(get_env_password(&password, &crypted), c.rc);
        EXPECT_STREQ(password, c.password);
        EXPECT_EQ(crypted, c.isCrypted);
        EXPECT_EQ(envValue("VOP_PASSWORD"), c.clearAfter);
        EXPECT_EQ(envValue("VOP_CRYPTED_PASSWORD"), c.cryptedAfter);
    }
    // Removed so later tests in this process start without them.
    unsetenv("VOP_PASSWORD");
    unsetenv("VOP_CRYPTED_PASSWORD");
}

TEST(GetIfaceinfo, MatchesTheKernelsAddressList) {
    int count = -1;
    ifaceinfo* info = get_ifaceinfo(&count);
    ASSERT_NE(info, nullptr);
    // free_ifaceinfo runs as the deleter even when an assertion below returns early.
    std::unique_ptr<ifaceinfo, void (*)(ifaceinfo*)> owner(info, free_ifaceinfo);
    ASSERT_GT(count, 0);
    EXPECT_STREQ(info[count].name, "") << "the array ends with an empty record";

    // The same addresses as getifaddrs, which asks the kernel through netlink instead.
    std::map<std::string, std::string> expected;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // Only entries carrying an IPv4 address are kept, keyed by interface name, the same shape
    // built from info below.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char ip[INET_ADDRSTRLEN];
        char mask[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip, sizeof ip);
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, mask,
                  sizeof mask);
        expected[a->ifa_name] = std::string(ip) + "/" + mask;
    }
    freeifaddrs(list);

    std::map<std::string, std::string> actual;
    for (int i = 0; i < count; ++i) {
        const ifaceinfo& r = info[i];
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &r.addr, ip, sizeof ip);
        EXPECT_STREQ(r.ip, ip) << r.name << ": text and number disagree";
        actual[r.name] = std::string(r.ip) + "/" + r.netmask;

        std::ifstream sys(std::string("/sys/class/net/") + r.name + "/address");
        std::string mac;
        // A name with a colon must have an empty hardware address; any other name is compared with
        // its sysfs address when that file reads, and left unchecked otherwise.
        if (std::string(r.name).find(':') != std::string::npos) {
            EXPECT_STREQ(r.hwaddr, "") << r.name;
        } else if (sys >> mac) {
            EXPECT_EQ(r.hwaddr, mac) << r.name;
        }
    }
    EXPECT_EQ(actual, expected);

    // The loopback record must be present, with its usual address, mask and all-zero hardware
    // address.
    const ifaceinfo* lo = nullptr;
    for (int i = 0; i < count; ++i)
        if (std::string(info[i].name) == "lo")
            lo = &info[i];
    ASSERT_NE(lo, nullptr);
    // addr holds network byte order, hence htonl.
    EXPECT_EQ(lo->addr, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(lo->ip, "127.0.0.1");
    EXPECT_STREQ(lo->netmask, "255.0.0.0");
    EXPECT_STREQ(lo->hwaddr, "00:00:00:00:00:00");

    // A null count pointer is accepted, and a second call starts with the same first record.
    ifaceinfo* again = get_ifaceinfo(nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again[0].name, info[0].name);
    free_ifaceinfo(again);
}
