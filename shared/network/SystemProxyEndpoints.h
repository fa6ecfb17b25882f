#pragma once

// The system proxy settings at one moment, and the endpoints they name on this machine (loopback)
// or at a concrete address, sorted; whether a flow's remote endpoint is one of them.

#include "platform/provider/NetworkRules.h"
#include "platform/provider/PlistValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct SystemProxySnapshot {
    struct Endpoint {
        std::string host;
        std::int64_t port = 0;
        friend bool operator==(const Endpoint&, const Endpoint&) = default;
    };

    std::optional<Endpoint> http;
    std::optional<Endpoint> https;
    std::optional<Endpoint> socks;
    bool pacEnabled = false;
    std::optional<std::string> pacURL;

    enum class Source { desktopSession, environment, none };

    // The settings the app pushed for its desktop session, else the proxy variables of this
    // process's environment, else none; unreadable settings give the empty snapshot. A proxy that is
    // this host's own local proxy is left out.
    static SystemProxySnapshot current(Source* source = nullptr);
    // Without the proxies that name one of `listeners` (a localhost name names each loopback one).
    SystemProxySnapshot excludingListeners(const std::vector<platform::provider::HostEndpoint>& listeners) const;
    static SystemProxySnapshot fromProxies(const platform::provider::PlistDictionary& proxies);
    // An endpoint only when enabled (a true number), with a non-empty host text and a number port.
    static std::optional<Endpoint> endpoint(const platform::provider::PlistDictionary& proxies, const char* enableKey,
                                            const char* hostKey, const char* portKey);
    // "desktop session", "environment", "none".
    static const char* sourceName(Source source);

    friend bool operator==(const SystemProxySnapshot&, const SystemProxySnapshot&) = default;
};

struct SystemProxyEndpoints {
    struct Endpoint {
        std::string address;  // canonical literal
        std::uint16_t port = 0;

        // "127.0.0.1:8080", "[::1]:8080".
        std::string description() const;
        friend bool operator==(const Endpoint&, const Endpoint&) = default;
        friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
    };

    std::vector<Endpoint> loopback;   // sorted, no repeats
    std::vector<Endpoint> addressed;  // sorted, no repeats

    static const SystemProxyEndpoints& none();
    static SystemProxyEndpoints fromSnapshot(const SystemProxySnapshot& snapshot);

    // "localhost", "*.localhost"; blanks, case and trailing dots do not matter (brackets and zones do).
    static bool isLocalhostName(std::string_view host);
    static bool matches(std::string_view host, std::int64_t port, const std::vector<Endpoint>& loopback,
                        const std::vector<Endpoint>& addressed);
    bool matches(std::string_view host, std::int64_t port) const { return matches(host, port, loopback, addressed); }

    friend bool operator==(const SystemProxyEndpoints&, const SystemProxyEndpoints&) = default;
};

} // namespace muvelo
