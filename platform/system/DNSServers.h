#pragma once

// The DNS servers of this host's network services, read now (no cache): systemd-resolved's
// per-link servers when it runs, else the nameserver lines of /etc/resolv.conf. A link-local IPv6
// server carries its interface as "%name".

#include <string>
#include <string_view>
#include <vector>

namespace muvelo::platform::system {

struct NetworkServiceDNS {
    std::string serviceID;  // the link's ifindex in decimal ("0" for resolved's global servers)
    std::vector<std::string> servers;
    std::vector<std::string> interfaceNames;

    friend bool operator==(const NetworkServiceDNS&, const NetworkServiceDNS&) = default;
};

enum class DNSServerSource { resolved, resolvConf, none };
// "systemd-resolved", "/etc/resolv.conf", "none".
std::string_view dnsServerSourceName(DNSServerSource source);

struct DNSServerReading {
    std::vector<NetworkServiceDNS> services;  // ordered by serviceID compared as text
    DNSServerSource source = DNSServerSource::none;
};

DNSServerReading readDNSServers();
// Every server text of every service in service order, repeats removed (the first kept).
std::vector<std::string> dnsServerTexts(const DNSServerReading& reading);

// The nameserver addresses of resolv.conf text, in order (at most 64 lines of them).
std::vector<std::string> resolvConfNameservers(std::string_view text);

// Files and folders whose changes may change the servers (for a watch).
std::vector<std::string> dnsConfigurationPaths();

} // namespace muvelo::platform::system
