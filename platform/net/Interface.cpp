/*
 * Looks up Linux network interfaces by name and lists the addresses they carry, keeping no state
 * between calls. A name becomes an Interface in two steps: the kernel gives its index, then files
 * under /sys/class/net decide its type. The scoped IPv4 parse ends in that same lookup, so both
 * refuse the same names. The address listing stands apart and copies what getifaddrs returns into
 * owned values.
 */
#include "platform/net/Interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "platform/net/detail/InterfaceTypes.h"

namespace muvelo::platform::net {

std::string_view interfaceTypeName(InterfaceType type) {
    switch (type) {
        case InterfaceType::wifi: return "wifi";
        case InterfaceType::wiredEthernet: return "wiredEthernet";
        case InterfaceType::cellular: return "cellular";
        case InterfaceType::loopback: return "loopback";
        case InterfaceType::other: return "other";
    }
    return "other";
}

// The order of the tests matters: Wi-Fi and cellular devices can carry the Ethernet ARP type too,
// so the uevent file and the wireless directory are asked before the type number.
InterfaceType interfaceTypeOf(const std::string& name) {
    const std::string base = "/sys/class/net/" + name;
    std::ifstream uevent(base + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line == "DEVTYPE=wlan") return InterfaceType::wifi;
        if (line == "DEVTYPE=wwan") return InterfaceType::cellular;
    }
    struct stat st {};
    if (stat((base + "/wireless").c_str(), &st) == 0) return InterfaceType::wifi;
    std::ifstream typeFile(base + "/type");
    // When the type file cannot be opened this stays -1, which matches neither constant, and the
    // result is `other`.
    int arpType = -1;
    typeFile >> arpType;
    if (arpType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    if (arpType == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

std::optional<Interface> interfaceNamed(const std::string& name) {
    // IF_NAMESIZE counts the terminating null: with its Linux value of 16, the longest name let
    // through has 15 characters.
    if (name.empty() || name.size() >= IF_NAMESIZE) return std::nullopt;
    unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return std::nullopt;
    return Interface{name, index, interfaceTypeOf(name)};
}

std::optional<Interface> scopedIPv4Interface(const std::string& text) {
    auto percent = text.find('%');
    if (percent == std::string::npos) return std::nullopt;
    in_addr addr{};
    if (inet_pton(AF_INET, text.substr(0, percent).c_str(), &addr) != 1) return std::nullopt;
    return interfaceNamed(text.substr(percent + 1));
}

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        InterfaceAddress entry;
        entry.name = i->ifa_name ? i->ifa_name : "";
        entry.flags = i->ifa_flags;
        auto take = [](const sockaddr* sa, int family, Bytes& bytes, uint8_t& length) {
            if (!sa) return;
            if (family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
                const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
                bytes.assign(b, b + 4);
                length = sizeof(sockaddr_in);
            } else if (family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
                const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
                bytes.assign(b, b + 16);
                length = sizeof(sockaddr_in6);
            }
        };
        // An entry without an address is still listed, with its name and flags, family 0 and empty
        // bytes.
        if (i->ifa_addr) {
            entry.family = i->ifa_addr->sa_family;
            take(i->ifa_addr, entry.family, entry.address, entry.addressLength);
            take(i->ifa_netmask, entry.family, entry.netmask, entry.netmaskLength);
        }
        result.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return result;
}

}  // namespace muvelo::platform::net
