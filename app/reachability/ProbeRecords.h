#pragma once

// What the reachability prober takes and gives: one proxy to probe, the outcome of each step, the
// per-proxy result, the direct entries that are only described, the prober's own error and the seam
// through which the diagnostics report calls a prober.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Error.h"
#include "platform/foundation/UUID.h"
#include "shared/model/ProxyType.h"
#include "shared/options/OutboundInterface.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/V2RayPacketEncoding.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyProbeTarget {
    std::string name;
    ProxyType type = ProxyType::socks5;
    std::string host;
    int64_t port = 0;  // carried as configured; the opening refuses one outside 1 to 65535
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<OutboundInterface> outboundInterface;
    bool storedPasswordUnreadable = false;
    ProxyTLSOptions tls;
    std::optional<ShadowsocksOptions> shadowsocks;
    std::optional<VMessOptions> vmess;
    std::optional<VLESSOptions> vless;
    std::optional<ProxyStreamOptions> stream;
    bool supportsUDP = false;
    std::optional<V2RayPacketEncoding> packetEncoding;
    std::optional<Hysteria2Options> hysteria2;
    std::optional<TUICOptions> tuic;
    std::optional<AnyTLSOptions> anytls;
    std::optional<MASQUEOptions> masque;
    std::optional<HTTP2ProxyOptions> http2;
    std::optional<SSHOptions> ssh;
    std::optional<UUID> frontProxyID;

    // The dial description of the server. No credentials and no front: a target behind a front proxy is
    // never dialled.
    ProxyTransportEndpoint transportEndpoint() const;

    friend bool operator==(const ProxyProbeTarget&, const ProxyProbeTarget&) = default;
};

struct ProbeStep {
    enum class Kind {
        okMillis,
        failed,
        tlsFailed,
        na,
        clientCertificateRefused,
        ok,
        skipped,
        silent,
        localNetworkDenied,
        passwordUnreadable,
        throughFrontProxy,
    };
    Kind kind = Kind::skipped;
    int64_t millis = 0;  // okMillis
    std::string text;    // failed, tlsFailed, na, clientCertificateRefused

    static ProbeStep okMillis(int64_t millis) { return {Kind::okMillis, millis, {}}; }
    static ProbeStep failed(std::string text) { return {Kind::failed, 0, std::move(text)}; }
    static ProbeStep tlsFailed(std::string text) { return {Kind::tlsFailed, 0, std::move(text)}; }
    static ProbeStep na(std::string reason) { return {Kind::na, 0, std::move(reason)}; }
    static ProbeStep clientCertificateRefused(std::string text) {
        return {Kind::clientCertificateRefused, 0, std::move(text)};
    }
    static ProbeStep ok() { return {Kind::ok, 0, {}}; }
    static ProbeStep skipped() { return {Kind::skipped, 0, {}}; }
    static ProbeStep silent() { return {Kind::silent, 0, {}}; }
    static ProbeStep localNetworkDenied() { return {Kind::localNetworkDenied, 0, {}}; }
    static ProbeStep passwordUnreadable() { return {Kind::passwordUnreadable, 0, {}}; }
    static ProbeStep throughFrontProxy() { return {Kind::throughFrontProxy, 0, {}}; }

    bool is(Kind k) const { return kind == k; }
    // The step's text in the report.
    std::string reportText() const;

    friend bool operator==(const ProbeStep&, const ProbeStep&) = default;
};

struct ProxyProbeResult {
    std::string name;
    std::string type;     // the type label
    std::string hostTag;  // "local", "LAN" or "remote"
    ProbeStep tcp;
    ProbeStep handshake;
    ProbeStep tcpConnect;
    ProbeStep udpAssociate;
    ProbeStep dnsRoundTrip;
    ProbeStep reality;

    friend bool operator==(const ProxyProbeResult&, const ProxyProbeResult&) = default;
};

struct DirectEntryReachability {
    std::string name;
    std::string interfaceName;
    bool isConnected = false;
    bool fallsBack = false;

    friend bool operator==(const DirectEntryReachability&, const DirectEntryReachability&) = default;
};

// The prober's own failure; its message is shown unchanged.
class ProbeError : public Error {
public:
    explicit ProbeError(std::string message) : Error(std::move(message)) {}
    const std::string& message() const noexcept { return description(); }
    // The message of a ProbeError; none for any other error.
    static std::optional<std::string> messageOf(const std::exception_ptr& error);
};

// The seam through which the report calls a prober. Never throws: every failure is a step.
class ProxyProbing {
public:
    virtual ~ProxyProbing() = default;
    virtual asio::awaitable<ProxyProbeResult> probe(ProxyProbeTarget target, std::string dnsHost,
                                                    uint16_t dnsPort) const = 0;
};

namespace reachability {

// A datagram or question that cannot be built or read.
class WireError : public Error {
public:
    WireError() : Error("malformed") {}
};

// The lower-cased display name, or "trusttunnel-h3" for TrustTunnel over HTTP/3.
std::string typeLabel(const ProxyProbeTarget& target);
// masque; trustTunnel whose HTTP/2 options ask for HTTP/3.
bool carriedOverHTTP3(ProxyType type, const std::optional<HTTP2ProxyOptions>& options);
// "local" for this machine, "LAN" for private and link-local ranges, else "remote".
std::string hostTag(const std::string& host);

} // namespace reachability

} // namespace muvelo
