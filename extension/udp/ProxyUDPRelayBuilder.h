#pragma once

// The relays of the proxies the datagram pump carries UDP through, by proxy kind: a SOCKS5 UDP
// association (its relay connection and the TCP control connection that keeps it alive); Shadowsocks
// packets on a UDP connection to the proxy; a VLESS or VMess stream carrying one destination's
// datagrams, or XUDP frames for any number of destinations; a Trojan stream of Trojan UDP packets; an
// HTTP/2 CONNECT proxy's CONNECT-UDP session; an AnyTLS stream of a pooled session carrying every
// destination's datagrams; a MASQUE session of a pooled HTTP/3 connection; a session of a pooled Hysteria2
// or TUIC connection. A SOCKS5 server that refuses the association, an HTTP/2 proxy that carries no
// CONNECT-UDP, a MASQUE server that carries no UDP, or a Hysteria2 server that relays no UDP, marks the
// proxy UDP-unhealthy, on the health tracker's own clock.

#include "extension/udp/UDPRelayTunnel.h"

namespace muvelo {

class ExtensionEventLogger;
class ProxyConnectorPools;
class ProxySettingsStore;
class ProxyUDPHealthTracker;

class ProxyUDPRelayBuilder final : public UDPRelayBuilder {
public:
    // Each relay is opened within the timeouts `settings` holds when it is built, a pooled one on a
    // session of `pools`; both must outlive the builder and its relays' openings.
    ProxyUDPRelayBuilder(ProxyUDPHealthTracker& udpHealth, ExtensionEventLogger& events,
                         ProxySettingsStore& settings, ProxyConnectorPools& pools);

    asio::awaitable<UDPRelayTunnel> build(const ProxyProfileDTO& proxy, const UDPRelayKey& key,
                                          const RelayDatagram& first, const std::string& bundleID,
                                          const std::optional<platform::runtime::SerialQueue>& home) override;
    asio::awaitable<void> sessionEndedUnanswered(const ProxyProfileDTO& proxy, std::exception_ptr error,
                                                 const std::string& bundleID) override;

    // The port of a Shadowsocks proxy's UDP relay; throws the transport's invalidEndpoint for one out of range.
    static std::uint16_t shadowsocksUDPPort(const ProxyProfileDTO& proxy);

private:
    asio::awaitable<UDPRelayTunnel> buildSOCKS5Relay(const ProxyProfileDTO& proxy, const std::string& bundleID,
                                                     std::optional<platform::runtime::SerialQueue> home);
    // A UDP connection to the proxy's UDP port with the Shadowsocks datagram codec.
    asio::awaitable<UDPRelayTunnel> buildShadowsocksRelay(const ProxyProfileDTO& proxy);
    asio::awaitable<UDPRelayTunnel> buildV2RayRelay(const ProxyProfileDTO& proxy, const RelayDatagram& first,
                                                    const std::string& bundleID);
    // A Trojan stream whose request, with the UDP command, names the first datagram's destination.
    asio::awaitable<UDPRelayTunnel> buildTrojanRelay(const ProxyProfileDTO& proxy, const RelayDatagram& first,
                                                     const std::string& bundleID);
    // A UDP flow on a pooled AnyTLS session, timed by the current connect and handshake settings.
    asio::awaitable<UDPRelayTunnel> buildAnyTLSRelay(const ProxyProfileDTO& proxy);
    // A MASQUE UDP session on a pooled HTTP/3 connection, taken within the current connect timeout.
    asio::awaitable<UDPRelayTunnel> buildMASQUERelay(const ProxyProfileDTO& proxy, const std::string& bundleID);
    // A session of a pooled Hysteria2 or TUIC connection, taken within the current connect timeout.
    asio::awaitable<UDPRelayTunnel> buildHysteria2Relay(const ProxyProfileDTO& proxy, const std::string& bundleID);
    asio::awaitable<UDPRelayTunnel> buildTUICRelay(const ProxyProfileDTO& proxy);

    // CONNECT-UDP over extended CONNECT on a pooled HTTP/2 session.
    asio::awaitable<UDPRelayTunnel> buildH2ConnectRelay(const ProxyProfileDTO& proxy, const std::string& bundleID);
    // When `error` says the proxy's server relays no UDP: marks the proxy UDP-unhealthy, with the line
    // and event of the first mark.
    asio::awaitable<void> markIfRelaysNoUDP(const ProxyProfileDTO& proxy, const std::exception_ptr& error,
                                            const std::string& bundleID);
    // The session `opening` gives; a failure is weighed by markIfRelaysNoUDP before it is thrown on.
    template <class Session>
    asio::awaitable<std::shared_ptr<Session>> openedOrMarked(const ProxyProfileDTO& proxy,
                                                             asio::awaitable<std::shared_ptr<Session>> opening,
                                                             const std::string& bundleID);

    ProxyUDPHealthTracker& udpHealth_;
    ExtensionEventLogger& events_;
    ProxySettingsStore& settings_;
    ProxyConnectorPools& pools_;
};

} // namespace muvelo
