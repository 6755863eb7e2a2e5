// Passwords from the environment and the list of the host's IPv4 interfaces.
//
// The password variable is removed as soon as it is read: later child processes must not
// inherit it. The interface list asks the kernel with SIOCGIFCONF; a failure is printed (status 0,
// the process goes on) and gives null, while an unreadable netmask or hardware address only gives
// the documented placeholder in that record.
#include "common/enviroment.h"

#include "common/liblog.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Keeps each handed-out password alive until exit without relying on the C library keeping the
// string of a variable that has been unset.
const char* keepPassword(const char* value) {
    static std::list<std::string> kept;
    kept.emplace_back(value);
    return kept.back().c_str();
}

class SocketOwner {
public:
    explicit SocketOwner(int fd) : fd_(fd) {}
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    ~SocketOwner() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct FreeRecords {
    void operator()(ifaceinfo* p) const { std::free(p); }
};

void copyField(char* dst, std::size_t size, const char* src) {
    (void)std::snprintf(dst, size, "%s", src);
}

void fillAddress(char* dst, std::size_t size, const sockaddr& sa) {
    sockaddr_in sin{};
    std::memcpy(&sin, &sa, sizeof sin);
    if (inet_ntop(AF_INET, &sin.sin_addr, dst, size) == nullptr) {
        dst[0] = '\0';
    }
}

void fillRecord(int sock, const ifreq& request, ifaceinfo& record) {
    copyField(record.name, sizeof record.name, request.ifr_name);

    sockaddr_in sin{};
    std::memcpy(&sin, &request.ifr_addr, sizeof sin);
    record.addr = sin.sin_addr.s_addr;
    fillAddress(record.ip, sizeof record.ip, request.ifr_addr);

    ifreq query = request;
    if (ioctl(sock, SIOCGIFNETMASK, &query) == 0) {
        fillAddress(record.netmask, sizeof record.netmask, query.ifr_netmask);
    } else {
        copyField(record.netmask, sizeof record.netmask, "255.255.255.255");
    }

    // An alias shares its parent's hardware; the parent's record carries it.
    if (std::strchr(record.name, ':') != nullptr) {
        record.hwaddr[0] = '\0';
        return;
    }
    query = request;
    if (ioctl(sock, SIOCGIFHWADDR, &query) == 0) {
        const auto* mac = reinterpret_cast<const unsigned char*>(query.ifr_hwaddr.sa_data);
        (void)std::snprintf(record.hwaddr, sizeof record.hwaddr, "%02x:%02x:%02x:%02x:%02x:%02x",
                            mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    } else {
        messlog2(0, 1, "Can't get Mac-addr with SIOCGIFHWADDR\n");
        copyField(record.hwaddr, sizeof record.hwaddr, "00:00:00:00:00:00");
    }
}

} // namespace

int get_env_password(const char** password, int* crypted) {
    static const char* const variables[] = {"VOP_PASSWORD", "VOP_CRYPTED_PASSWORD"};
    for (int kind = 0; kind < 2; ++kind) {
        const char* value = std::getenv(variables[kind]);
        if (value != nullptr && value[0] != '\0') {
            *password = keepPassword(value);
            *crypted = kind;
            unsetenv(variables[kind]);
            return 0;
        }
    }
    return -1;
}

ifaceinfo* get_ifaceinfo(int* count) {
    SocketOwner sock(socket(AF_INET, SOCK_STREAM, 0));
    if (sock.get() < 0) {
        messlog2(0, 1, "Can't create socket: %s\n", std::strerror(errno));
        return nullptr;
    }

    std::size_t room = 2;
    std::vector<ifreq> requests;
    ifconf ifc{};
    try {
        for (;;) {
            requests.assign(room, ifreq{});
            ifc.ifc_len = static_cast<int>(room * sizeof(ifreq));
            ifc.ifc_req = requests.data();
            if (ioctl(sock.get(), SIOCGIFCONF, &ifc) < 0) {
                messlog2(0, 1, "unable to query SIOCGIFCONF: %s\n", std::strerror(errno));
                return nullptr;
            }
            // A full buffer may have cut the list short.
            if (static_cast<std::size_t>(ifc.ifc_len) < room * sizeof(ifreq)) {
                break;
            }
            room *= 2;
        }
    } catch (const std::bad_alloc&) {
        messlog2(0, 1, "Can't allocate ifaceinfo buffer from %d elements\n",
                 static_cast<int>(room));
        return nullptr;
    }

    int found = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    std::unique_ptr<ifaceinfo, FreeRecords> records(
        static_cast<ifaceinfo*>(std::calloc(found + 1, sizeof(ifaceinfo))));
    if (!records) {
        messlog2(0, 1, "Can't allocate ifaceinfo buffer from %d elements\n", found + 1);
        return nullptr;
    }
    for (int i = 0; i < found; ++i) {
        fillRecord(sock.get(), requests[i], records.get()[i]);
    }
    if (count != nullptr) {
        *count = found;
    }
    return records.release();
}

void free_ifaceinfo(ifaceinfo* info) {
    std::free(info);
}
