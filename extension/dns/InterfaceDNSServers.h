#pragma once

// Which DNS servers this host uses, per network service and the interfaces that carry it, read
// afresh on every call through the reader the caller gives.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {

struct InterfaceDNSServers {
    struct Service {
        std::vector<std::string> interfaceNames;  // never empty
        std::vector<std::string> servers;         // never empty
        friend bool operator==(const Service&, const Service&) = default;
    };
    using Reader = std::function<std::vector<Service>()>;

    // Serialises every read of the configuration.
    static std::mutex& lock();
    // The host's DNS configuration as the platform reads it.
    static Reader systemReader();
    // Services without interfaces or servers left out; the caller holds lock().
    static std::vector<Service> readServices(const Reader& reader);

    // The servers of every service the interface carries, distinct, first seen first; a link-local
    // IPv6 server without a zone gets "%" and the interface name.
    static std::vector<std::string> servers(const std::string& interfaceName, const std::vector<Service>& services);
    // Every distinct server of every service, in service order.
    static std::vector<std::string> allServers(const Reader& reader);
};

} // namespace muvelo
