#pragma once

// Real IPv4 addresses for names behind fake addresses, for flows that leave directly: an A query of
// our own over UDP, to the resolvers apps use or to one interface's DNS servers.

#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/net/Interface.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "shared/logging/PubLog.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct DirectDNSResolver {
    struct Resolution {
        // The log's own kinds, so a line about a resolution names its origin without a translation.
        using Origin = PubLog::ResolverOrigin;
        std::string ipv4;
        std::string resolver;  // "host:port", or "server:53 via name"
        Origin origin = Origin::observed;
        friend bool operator==(const Resolution&, const Resolution&) = default;
    };
    static std::string_view originText(Resolution::Origin origin);

    static constexpr double queryTimeout = 1.5;
    static constexpr int maxResolvers = 2;

    // What a resolution reads and how it sends; live() uses real UDP.
    struct Environment {
        // Required by a resolution that is not through an interface (live() has none: see over()).
        FakeIPAllocator* allocator = nullptr;
        ObservedResolvers* observed = nullptr;
        // The DNS servers of an interface by its name.
        std::function<std::vector<std::string>(const std::string&)> interfaceServers;
        std::function<std::uint16_t()> transactionID;
        // One exchange: query bytes to (server, port), optionally bound to an interface, reply bytes.
        std::function<asio::awaitable<Bytes>(Bytes, std::string, std::uint16_t, std::optional<platform::net::Interface>)>
            exchange;
        static const Environment& live();
        // live() over these fake addresses and observed resolvers.
        static Environment over(FakeIPAllocator& allocator, ObservedResolvers& observed);
    };

    static asio::awaitable<std::optional<Resolution>> resolve(std::string name, const Environment& environment);
    static asio::awaitable<std::optional<Resolution>> resolveThroughInterface(
        std::string name, platform::net::Interface interface, const Environment& environment = Environment::live());
    // Logs the outcome for the direct UDP path and returns the address text.
    static asio::awaitable<std::optional<std::string>> resolveFakeMappedForDirectUDP(std::string host, std::string tag,
                                                                                     const Environment& environment);

    // One exchange on a fresh UDP connection, ended after `timeout` seconds with ProxyConnectorError timeout,
    // at once when the calling task is cancelled.
    static asio::awaitable<Bytes> query(Bytes query, std::string server, std::uint16_t port,
                                        std::optional<platform::net::Interface> interface,
                                        double timeout = queryTimeout,
                                        platform::runtime::Clock& clock = platform::runtime::Clock::system());
};

} // namespace muvelo
