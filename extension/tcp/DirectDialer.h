#pragma once

// How a TCP flow reaches its destination itself, outside every proxy: the direct path's dial, and
// the fall-back of a flow whose proxy failed. One interface for both; the extension's wiring gives
// the live one, tests their own.

#include "extension/dns/DirectDNSResolver.h"
#include "platform/net/Connection.h"
#include "platform/net/Interface.h"
#include "platform/provider/AppProxyFlow.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/network/OutboundInterfaceError.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class DirectDialer {
public:
    virtual ~DirectDialer() = default;
    // A direct entry's interface as the directory knows it now.
    virtual asio::awaitable<OutboundInterfaceLookup> lookupInterface(std::string name) = 0;
    // The interface of the directory's current list the app bound its flow to; none when unbound.
    virtual std::optional<platform::net::Interface> appBoundInterface(const platform::provider::AppProxyFlow& flow) = 0;
    // The name resolved outside the tunnel, through the interface when one is given; none when
    // nothing answers.
    virtual asio::awaitable<std::optional<DirectDNSResolver::Resolution>> resolve(
        std::string name, std::optional<platform::net::Interface> through) = 0;
    // Whether the fake-address pool holds the name (its own resolution would lead back into the tunnel).
    virtual bool isFakeMapped(const std::string& name) = 0;
    // Whether a flow to the host may leave through the direct entry's interface.
    virtual bool egressAllowed(const std::string& host, const DirectEntryDTO& entry) = 0;
    // The connection, not yet started: the caller waits for it.
    virtual std::shared_ptr<platform::net::Connection> makeConnection(
        const std::string& host, std::uint16_t port, const std::optional<platform::net::Interface>& bound) = 0;
};

} // namespace muvelo
