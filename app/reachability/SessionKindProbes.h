#pragma once

// The probes of the kinds whose traffic runs in a session of their own (Hysteria2, TUIC and the HTTP/3 kinds over QUIC, AnyTLS, SSH):
// entry gates, the connect-failure rows, the egress check through one stream and a DNS question through
// one UDP session of the carrier. Each returns a result, never throws.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/reachability/ProxyProber.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace muvelo {

class AnyTLSSession;
class AnyTLSUDPSession;

namespace sessionprobe {
// The transport and handshake rows of a failed opening. Never a refused client certificate: the session
// kinds show one as a failure with its readable text.
std::pair<ProbeStep, ProbeStep> connectFailureSteps(const std::exception_ptr& error);
// One DNS question in a UDP session of the carrier, the first datagram back timed; the session is
// closed afterwards, the carrier stays open.
asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, Hysteria2Connection& carrier, std::string dnsHost,
                                        uint16_t dnsPort);
asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, TUICConnection& carrier, std::string dnsHost,
                                        uint16_t dnsPort);
asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, HTTP3ProxyConnection& carrier, std::string dnsHost,
                                        uint16_t dnsPort);
asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, std::shared_ptr<AnyTLSUDPSession> session,
                                        std::string dnsHost, uint16_t dnsPort);
} // namespace sessionprobe

namespace hysteria2probe {
asio::awaitable<ProxyProbeResult> probe(ProbeCall call);
} // namespace hysteria2probe

namespace tuicprobe {
asio::awaitable<ProxyProbeResult> probe(ProbeCall call);
} // namespace tuicprobe

namespace anytlsprobe {
// A stream of `session` to host:port, handed over as a local connection; the bridge is closed on failure.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openBridgedStream(std::shared_ptr<AnyTLSSession> session,
                                                                             std::string host, uint16_t port,
                                                                             std::shared_ptr<ProxyLayerRecord> record,
                                                                             double timeout);
// A stream of one session for the egress check, a UDP flow on a second session for the DNS question.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call);
} // namespace anytlsprobe

namespace http3probe {
// MASQUE and TrustTunnel over HTTP/3: a CONNECT to the connectivity-check host for the egress check and,
// for MASQUE, a DNS question over CONNECT-UDP.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call);
} // namespace http3probe

namespace sshprobe {
// The handshake (its session made before any dial), one direct-tcpip channel to the connectivity-check
// host and the egress check through it; SSH carries no UDP.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call);
} // namespace sshprobe

} // namespace muvelo
