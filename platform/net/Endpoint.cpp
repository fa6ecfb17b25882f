/*
 * Renders endpoints as text and classifies host strings by parsing them locally, without a DNS
 * lookup.
 */
#include "platform/net/Endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

namespace muvelo::platform::net {

std::string Endpoint::text() const {
    if (const auto* hp = asHostPort()) {
        // The colon test still brackets a literal whose zone matches no interface, which hostKind
        // calls a name: "[fe80::1%gone]:80".
        if (hostKind(hp->host) == HostKind::ipv6 || hp->host.find(':') != std::string::npos)
            return "[" + hp->host + "]:" + std::to_string(hp->port);
        return hp->host + ":" + std::to_string(hp->port);
    }
    return asUnixPath()->path;
}

std::optional<std::pair<std::string, std::string>> Endpoint::hostAndPortText() const {
    if (const auto* hp = asHostPort()) return std::make_pair(hp->host, std::to_string(hp->port));
    return std::nullopt;
}

HostKind hostKind(const std::string& host) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) return HostKind::ipv4;
    auto percent = host.find('%');
    // inet_pton rejects a zone, so it is cut off first; without '%', npos keeps the whole host.
    std::string bare = host.substr(0, percent);
    if (inet_pton(AF_INET6, bare.c_str(), buf) != 1) return HostKind::name;
    // Zero means no such interface, so the answer can change as interfaces come and go.
    if (percent != std::string::npos && if_nametoindex(host.substr(percent + 1).c_str()) == 0) return HostKind::name;
    return HostKind::ipv6;
}

bool isIPAddressLiteral(const std::string& host) { return hostKind(host) != HostKind::name; }

}  // namespace muvelo::platform::net
