// What the utility learns from its process environment: a password handed over by the panel in
// an environment variable, and the host's IPv4 network interfaces.
//
// get_env_password consumes the variable it reads, so that no child process inherits the
// password. get_ifaceinfo prints its failures (the process goes on) and returns null.
#ifndef MAILVANE_COMMON_ENVIROMENT_H
#define MAILVANE_COMMON_ENVIROMENT_H

#include <cstdint>

// One IPv4 address of an interface. An array of these ends with a record whose name is empty.
struct ifaceinfo {
    char name[32];    // interface name, alias interfaces included ("eth0:1")
    uint32_t addr;    // IPv4 address, network byte order
    char ip[40];      // the address in dotted decimal
    char netmask[40]; // dotted decimal; "255.255.255.255" when it cannot be read
    char hwaddr[18];  // "xx:xx:xx:xx:xx:xx"; all zeros when unreadable, empty for an alias
};

extern "C" {

// Takes the password from VOP_PASSWORD (clear text, *crypted = 0) or else from
// VOP_CRYPTED_PASSWORD (crypt(3) form, *crypted = 1), and removes that variable from the
// environment. Returns 0, or -1 leaving both outputs alone when neither holds a non-empty value.
// The returned text stays valid until process exit.
int get_env_password(const char** password, int* crypted);

// The host's IPv4 interfaces, a newly allocated array that free_ifaceinfo releases; the number of
// records goes to *count when count is not null. Null on failure.
ifaceinfo* get_ifaceinfo(int* count);
void free_ifaceinfo(ifaceinfo* info);
}

#endif
