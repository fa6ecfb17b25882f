#pragma once

// The reachability prober: one probe per proxy, step by step with the proxy's own protocol, each step's
// outcome a row of the result and never an error. The flow opens the transport of the stream kinds itself
// and hands the open connection to the probe of the kind; the session kinds (QUIC-based, SSH) open their
// own. Kinds find their probe in a table (`ProbeKinds`), which later probes extend.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/reachability/ProbeIO.h"
#include "app/reachability/ProbeRecords.h"
#include "app/reachability/ReachabilityEndpoints.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "shared/transport/Hysteria2Connection.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/TUICConnection.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace muvelo {

class VLESSEncryptionSessions;

class AnyTLSSession;
class ProxyProber;

// Binds a result to its target: name, type label and host tag; `reality` stays skipped.
struct ProbeResultMaker {
    std::string name;
    std::string type;
    std::string hostTag;

    ProxyProbeResult operator()(ProbeStep tcp, ProbeStep handshake, ProbeStep tcpConnect, ProbeStep udpAssociate,
                                ProbeStep dnsRoundTrip) const;
    // tcp and handshake given, every later row skipped.
    ProxyProbeResult upToHandshake(ProbeStep tcp, ProbeStep handshake) const {
        return (*this)(std::move(tcp), std::move(handshake), ProbeStep::skipped(), ProbeStep::skipped(),
                       ProbeStep::skipped());
    }
};

// What a kind's probe is handed. The references outlive the probe: the flow awaits it.
struct ProbeCall {
    const ProxyProber& prober;
    const ProxyProbeTarget& target;
    std::string dnsHost;
    uint16_t dnsPort = 0;
    ProbeResultMaker makeResult;
};

// A probe that opens its own connections (QUIC-based kinds, SSH, the HTTP/3 kinds).
using SessionKindProbe = asio::awaitable<ProxyProbeResult> (*)(ProbeCall call);
// A probe handed the transport connection the flow opened; it owns and cancels it.
using StreamKindProbe = asio::awaitable<ProxyProbeResult> (*)(ProbeCall call,
                                                               std::shared_ptr<platform::net::Connection> connection);

// Which probe each kind takes. A kind without one still gets its transport row, and a handshake row
// that says no probe of the kind is made.
struct ProbeKinds {
    std::map<ProxyType, SessionKindProbe> sessions;
    // masque, and trustTunnel over HTTP/3.
    SessionKindProbe overHTTP3 = nullptr;
    std::map<ProxyType, StreamKindProbe> streams;

    // SOCKS5 (plain and over TLS), the HTTP CONNECT kinds, VMess, VLESS, Trojan and Shadowsocks.
    static ProbeKinds builtIn();
};

// How a probe reaches servers: the transport connection of an endpoint, and plain UDP sockets. The
// carriers it opens itself build their client identities through the cache it was made with (none: a
// named identity is unusable).
class ProbeDialer {
public:
    explicit ProbeDialer(std::shared_ptr<TLSClientIdentityCache> identities = nullptr)
        : identities_(std::move(identities)) {}
    virtual ~ProbeDialer() = default;
    // A ready connection; throws as ProxyTransportConnection::open does.
    virtual asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                                             ProxyTransportConnection::Protocols protocols,
                                                                             std::shared_ptr<ProxyLayerRecord> record,
                                                                             double timeout) const = 0;
    // A gRPC call on an HTTP/2 session of its own, which takes no further stream; HTTP2Error
    // noStreamAvailable when the session has no stream free.
    virtual asio::awaitable<std::shared_ptr<platform::net::Connection>> openGRPC(
        ProxyTransportEndpoint endpoint, ProxyTransportConnection::Protocols protocols,
        std::shared_ptr<ProxyLayerRecord> record, double timeout) const;
    // An XHTTP tunnel over HTTP/1.1, an HTTP/2 session or an HTTP/3 connection of its own, and the same
    // for a download from a server apart; its carriers end with it.
    virtual asio::awaitable<std::shared_ptr<platform::net::Connection>> openXHTTP(
        ProxyTransportEndpoint endpoint, ProxyTransportConnection::Protocols protocols,
        std::shared_ptr<ProxyLayerRecord> record, double timeout) const;
    // Open and authenticated session carriers; they throw as their own open does.
    virtual asio::awaitable<std::shared_ptr<Hysteria2Connection>> openHysteria2(Hysteria2Connection::Settings settings,
                                                                                double timeout) const;
    virtual asio::awaitable<std::shared_ptr<TUICConnection>> openTUIC(TUICConnection::Settings settings,
                                                                      double timeout) const;
    virtual asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> openHTTP3(HTTP3ProxyConnection::Settings settings,
                                                                            double timeout) const;
    // An unstarted UDP connection, leaving by `requiredInterface` when one is given.
    virtual std::shared_ptr<platform::net::Connection> makeUDP(
        platform::net::Endpoint destination, std::optional<platform::net::Interface> requiredInterface) const = 0;

    // Over ProxyTransportConnection, with no front proxy: a target behind one is never dialled.
    static std::shared_ptr<const ProbeDialer> live(std::shared_ptr<TLSClientIdentityCache> identities);

    const std::shared_ptr<TLSClientIdentityCache>& tlsIdentities() const noexcept { return identities_; }

private:
    const std::shared_ptr<TLSClientIdentityCache> identities_;
};

class ProxyProber final : public ProxyProbing {
public:
    struct Collaborators {
        ReachabilityEndpoints endpoints = ReachabilityEndpoints::defaults();
        // The live dialer over `tlsIdentities` when none is given.
        std::shared_ptr<const ProbeDialer> dialer;
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
        // `count` random bytes (the system's secure source by default).
        std::function<Bytes(std::size_t)> randomBytes;
        ProbeKinds kinds = ProbeKinds::builtIn();
        // Where a VLESS proxy's encryption keeps its tickets: the store the app's other own connections
        // to proxies share; one of the prober's own when none is given.
        std::shared_ptr<VLESSEncryptionSessions> vlessSessions;
        // Where the client identities of the layers the probes compose are built: the cache the app's
        // other own connections to proxies share; one of the prober's own when none is given.
        std::shared_ptr<TLSClientIdentityCache> tlsIdentities;
    };

    // The diagnostics report uses 5 and 3 seconds. Deadlines run on `timers`.
    ProxyProber(double ioTimeout, double udpResponseTimeout, asio::any_io_executor timers);
    ProxyProber(double ioTimeout, double udpResponseTimeout, asio::any_io_executor timers, Collaborators collaborators);

    double ioTimeout() const noexcept { return io_.ioTimeout(); }
    double udpResponseTimeout() const noexcept { return udpResponseTimeout_; }
    const ReachabilityEndpoints& endpoints() const noexcept { return endpoints_; }
    const ProbeIO& io() const noexcept { return io_; }
    const ProbeDialer& dialer() const noexcept { return *dialer_; }
    platform::runtime::Clock& clock() const noexcept { return io_.clock(); }
    const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions() const noexcept { return vlessSessions_; }
    const std::shared_ptr<TLSClientIdentityCache>& tlsIdentities() const noexcept { return tlsIdentities_; }

    asio::awaitable<ProxyProbeResult> probe(ProxyProbeTarget target, std::string dnsHost,
                                            uint16_t dnsPort) const override;

    // The egress request through an open tunnel and the first bytes of any answer (8 s).
    asio::awaitable<ProbeStep> checkEgress(std::shared_ptr<platform::net::Connection> connection,
                                           Bytes alreadyReceived, const ProxyProbeTarget& target) const;

    // A started AnyTLS session over the target's transport within `timeout`; AnyTLSError passwordMissing
    // without a password, before anything is dialled; the opening's failures unchanged.
    asio::awaitable<std::shared_ptr<AnyTLSSession>> openAnyTLSSession(const ProxyProbeTarget& target,
                                                                      double timeout) const;

    // A DNS question's identifier: the low 16 bits of 8 random bytes.
    uint16_t drawQuestionID() const;
    // ProbeError "no response in %.1fs" with udpResponseTimeout.
    ProbeError noResponseError() const;
    // Milliseconds since `start` on the handed clock's monotonic time, truncated.
    int64_t millisSince(platform::runtime::ContinuousInstant start) const;

    // The transport row of a failed opening.
    static ProbeStep stepForFailure(const std::exception_ptr& error);
    static std::string streamFailureText(const std::exception_ptr& error);
    static std::string protocolFailureText(const std::exception_ptr& error);
    // A server TLS alert to a connection presenting a client identity is a refusal of the certificate;
    // anything else fails with the stream failure text.
    static ProbeStep handshakeFailureStep(const std::exception_ptr& error, const ProxyProbeTarget& target);
    // A server alert becomes clientCertificateRejected; with the own TLS layer a time-out is a handshake
    // time-out.
    static std::exception_ptr refineFailure(const std::exception_ptr& error, bool ownTLS);
    static ProbeStep realityStep(const ProxyProbeTarget& target, const ProxyLayerRecord& record);

    // The app's short version, which the SSH probe names in its identification.
    static const std::string& appVersion();

    static constexpr double egressReadSeconds = 8;

private:
    // The flow of a VMess, VLESS or Trojan target whose XHTTP tunnel rides on HTTP/3.
    asio::awaitable<ProxyProbeResult> probeXHTTPOverHTTP3(const ProbeCall& call, const ProxyTransportEndpoint& endpoint) const;

    double udpResponseTimeout_;
    ReachabilityEndpoints endpoints_;
    // Before the dialer, which is made over it when none is given.
    std::shared_ptr<TLSClientIdentityCache> tlsIdentities_;
    std::shared_ptr<const ProbeDialer> dialer_;
    ProbeIO io_;
    std::function<Bytes(std::size_t)> randomBytes_;
    ProbeKinds kinds_;
    std::shared_ptr<VLESSEncryptionSessions> vlessSessions_;
};

// The SOCKS5 probe's own exchanges (not the transport stack's client, whose texts differ).
namespace socks5probe {
// Throws ProbeError "bad SOCKS5 reply", "auth required", "credentials longer than SOCKS5 allows",
// "no acceptable auth method", "auth failed", or the error of a send or read.
asio::awaitable<void> greet(const ProxyProber& prober, std::shared_ptr<platform::net::Connection> connection,
                            std::optional<std::string> username, std::optional<std::string> password);
// Throws ProbeError "domain too long" before writing, "bad CONNECT reply", "CONNECT refused (code N)".
asio::awaitable<void> connect(const ProxyProber& prober, std::shared_ptr<platform::net::Connection> connection,
                              std::string host, uint16_t port);
// A second connection: greeting, CONNECT to the connectivity-check host, the egress check.
asio::awaitable<ProbeStep> connectStep(const ProxyProber& prober, const ProxyProbeTarget& target);
// The relay's host and port; an unspecified address stands for `proxyHost`.
asio::awaitable<std::pair<std::string, uint16_t>> udpAssociate(const ProxyProber& prober,
                                                               std::shared_ptr<platform::net::Connection> connection,
                                                               std::string proxyHost);
// One DNS question through the relay; the step says how it went.
asio::awaitable<ProbeStep> relayDNSRoundTrip(const ProxyProber& prober,
                                             std::shared_ptr<platform::net::Connection> control, std::string relayHost,
                                             uint16_t relayPort, std::string dnsHost, uint16_t dnsPort);
// The whole SOCKS5 probe after the flow opened the control connection.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<platform::net::Connection> control);
} // namespace socks5probe

namespace httpprobe {
// CONNECT to the connectivity-check host, then the egress check through the tunnel.
asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<platform::net::Connection> connection);
} // namespace httpprobe

} // namespace muvelo
