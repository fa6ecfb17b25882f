#pragma once

// A SOCKS5 UDP association of the local-inbound source: one UDP flow per association. The client's
// datagrams carry their destinations in the SOCKS5 header; the provider's answers go back with the
// sender endpoint as the header's address. The association ends with its control connection, and
// the control connection ends when the provider closed both sides of the flow.

#include "platform/capture/SocketAttribution.h"
#include "platform/provider/TransparentProxyProvider.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace muvelo::platform::capture {

struct InboundAssociationContext {
    // The provider of the running tunnel, or null: the association then ends at its first datagram.
    std::function<std::shared_ptr<provider::TransparentProxyProviderBase>()> provider;
    // Whether the content filter drops the association, asked with its first datagram's destination
    // before the provider; a dropped association ends. Null: none is.
    std::function<bool(const provider::HostEndpoint& destination)> filterDrops;
    // Who made the control connection.
    SocketAttribution who;
    // Marks the direct sockets of a handed-back association.
    std::uint32_t bypassMark = 0x4d430001;
};

// Answers the ASSOCIATE request read from `control` and runs the association on `strand`.
// `requestedClient` is where the client said its datagrams come from (address "0.0.0.0" or "::",
// or port "0": not said).
void startInboundAssociation(asio::ip::tcp::socket control, asio::strand<asio::any_io_executor> strand,
                             provider::HostEndpoint requestedClient, InboundAssociationContext context);

// The SOCKS5 UDP header (RSV, FRAG 0, address, port) for a datagram from or to `endpoint`; empty
// when the endpoint cannot be written (a name longer than 255 bytes, a bad port).
Bytes inboundDatagramHeader(const provider::HostEndpoint& endpoint);

// Splits a client's datagram into its destination and payload; false for a fragment or a bad header.
bool parseInboundDatagram(const std::uint8_t* data, std::size_t size, provider::HostEndpoint& destination, Bytes& payload);

} // namespace muvelo::platform::capture
