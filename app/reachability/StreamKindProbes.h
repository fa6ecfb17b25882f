#pragma once

// The probes of the kinds that carry their own framing over the transport: VMess and VLESS (layered
// streams the prober opens itself), Trojan (its request written by the prober) and Shadowsocks (its
// layer stack and its datagram codec). Each returns steps, never throws.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/reachability/ProxyProber.h"

#include <cstdint>
#include <memory>
#include <string>

namespace muvelo {

// VMess, VLESS and Trojan streams opened by the prober: over the endpoint's stream layers, through a gRPC
// call on an HTTP/2 session of their own, or dialled directly.
namespace layeredprobe {
// How the question of a VMess or VLESS round trip is framed: the packet encoding the connection itself
// settles on (VLESS with Vision relays UDP in the mux only, whatever the target says).
V2RayPacketEncoding effectivePacketEncoding(const ProxyProbeTarget& target);
// Throws the opening's failures; HTTP2Error noStreamAvailable when the gRPC session has no stream free.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openStream(const ProxyProber& prober,
                                                                       const ProxyTransportEndpoint& endpoint,
                                                                       ProxyTransportConnection::Protocols protocols,
                                                                       std::shared_ptr<ProxyLayerRecord> record);
// The egress check through a VMess or VLESS request for the connectivity-check host; `record` stays the
// caller's, for the REALITY row.
asio::awaitable<ProbeStep> streamEgress(const ProxyProber& prober, const ProxyProbeTarget& target,
                                        std::shared_ptr<ProxyLayerRecord> record);
// One DNS question through a VMess or VLESS UDP request, raw or in XUDP frames.
asio::awaitable<ProbeStep> streamDNSRoundTrip(const ProxyProber& prober, const ProxyProbeTarget& target,
                                              std::string dnsHost, uint16_t dnsPort);
// A VMess, VLESS or Trojan endpoint whose XHTTP tunnel rides on HTTP/3.
bool carriesXHTTPOverHTTP3(const ProxyTransportEndpoint& endpoint);
// The HTTP/3 connection such a tunnel rides on, not pooled.
HTTP3ProxyConnection::Settings xhttpHTTP3Settings(const ProxyTransportEndpoint& endpoint);
// The rows of a VMess or VLESS target; the flow's connection is cancelled first.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<platform::net::Connection> connection);
} // namespace layeredprobe

namespace trojanprobe {
// A UDP ASSOCIATE request and one packet with a DNS question on a Trojan stream of its own.
asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, const ProxyProbeTarget& target,
                                        std::string dnsHost, uint16_t dnsPort);
// The Trojan request for the connectivity-check host, then the egress check; a plain endpoint without
// stream layers keeps the flow's connection as its carrier, any other cancels it and opens its own.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<platform::net::Connection> connection);
} // namespace trojanprobe

namespace shadowsocksprobe {
// The egress check through the Shadowsocks layers (over ShadowTLS or simple-obfs when set).
asio::awaitable<ProbeStep> streamStep(const ProxyProber& prober, const ProxyProbeTarget& target);
// One DNS question in a Shadowsocks datagram to the server's UDP port.
asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, const ProxyProbeTarget& target,
                                        std::string dnsHost, uint16_t dnsPort);
// The rows of a Shadowsocks target; the flow's connection is cancelled first.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<platform::net::Connection> connection);
} // namespace shadowsocksprobe

} // namespace muvelo
