/*
 * Turns the host's DNS configuration into flat server lists, for one interface or for the whole
 * host. A reader yields services, readServices drops the incomplete ones, and servers or
 * allServers joins the rest without duplicates. allServers takes the lock itself, whereas whoever
 * calls readServices directly must hold it already; servers works on the list it is given and
 * needs no lock.
 */
#include "extension/dns/InterfaceDNSServers.h"

#include "platform/system/DNSServers.h"

#include <arpa/inet.h>

#include <algorithm>

namespace muvelo {

namespace {
bool interfaceDNSIsLinkLocalIPv6(const std::string& text) {
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
    // Tests the prefix fe80::/10, whose second byte starts with the bits 10: fe80::1 and febf::1
    // pass, fec0::1 does not.
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}
} // namespace

std::mutex& InterfaceDNSServers::lock() {
    // Allocated once and never freed, so the mutex stays usable while other statics are destroyed
    // at exit.
    static auto* mutex = new std::mutex();
    return *mutex;
}

InterfaceDNSServers::Reader InterfaceDNSServers::systemReader() {
    return [] {
        std::vector<Service> services;
        for (auto& service : platform::system::readDNSServers().services) {
            // Servers no interface carries (resolved's global ones) answer no interface's question.
            if (service.interfaceNames.empty() || service.servers.empty()) continue;
            services.push_back({std::move(service.interfaceNames), std::move(service.servers)});
        }
        return services;
    };
}

std::vector<InterfaceDNSServers::Service> InterfaceDNSServers::readServices(const Reader& reader) {
    if (!reader) return {};
    std::vector<Service> services = reader();
    std::erase_if(services, [](const Service& s) { return s.interfaceNames.empty() || s.servers.empty(); });
    return services;
}

std::vector<std::string> InterfaceDNSServers::servers(const std::string& interfaceName,
                                                      const std::vector<Service>& services) {
    std::vector<std::string> result;
    for (const auto& service : services) {
        if (std::find(service.interfaceNames.begin(), service.interfaceNames.end(), interfaceName) ==
            service.interfaceNames.end())
            continue;
        // Taken by value because the zone is added before the duplicate test: for eth0, "fe80::1"
        // and "fe80::1%eth0" become one entry.
        for (std::string server : service.servers) {
            if (!interfaceName.empty() && server.find('%') == std::string::npos && interfaceDNSIsLinkLocalIPv6(server))
                server += "%" + interfaceName;
            if (std::find(result.begin(), result.end(), server) == result.end()) result.push_back(std::move(server));
        }
    }
    return result;
}

std::vector<std::string> InterfaceDNSServers::allServers(const Reader& reader) {
    std::vector<Service> services;
    {
        // The mutex is not recursive, so a caller must not hold lock() here.
        std::lock_guard guard(lock());
        services = readServices(reader);
    }
    std::vector<std::string> result;
    for (const auto& service : services)
        for (const auto& server : service.servers)
            if (std::find(result.begin(), result.end(), server) == result.end()) result.push_back(server);
    return result;
}

} // namespace muvelo
