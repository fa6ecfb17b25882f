#pragma once

// Why the transport connection to a proxy server could not be opened, worded for the user, with the
// wording rules for platform errors and the connection-log classification of connect errors.

#include "platform/foundation/Error.h"
#include "platform/net/NWError.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/ProxyType.h"
#include "shared/options/TLSPeerRejection.h"

#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

struct ProxyTransport;

enum class LocalNetworkDenial { path, nameLookup };

// The path's unsatisfied reason that local-network privacy gives; no platform here reports one.
inline constexpr std::string_view localNetworkDeniedReason = "localNetworkDenied";
// What a TLS handshake that the deadline ended carries: the server never answered it, which says
// nothing of its TLS.
inline constexpr std::string_view handshakeTimedOutText = "the handshake timed out";
// The resolver's policy-denied code.
inline constexpr int32_t dnsPolicyDeniedCode = -65570;

std::optional<LocalNetworkDenial> localNetworkDenial(const std::optional<platform::net::NWError>& error,
                                                     const std::optional<std::string>& unsatisfiedReason);

class ProxyTransportConnectionError : public Error {
public:
    struct ConnectionFailed { std::string text; };
    struct TLSHandshakeFailed { std::string text; };
    struct CertificateRejected { TLSPeerRejection rejection; };
    struct ClientCertificateRejected { std::string text; };
    struct LocalNetworkDenied { LocalNetworkDenial denial; };
    struct InvalidEndpoint {};
    struct ClientIdentityUnusable {};
    struct Cancelled {};
    struct Timeout {};

    using Case = std::variant<ConnectionFailed, TLSHandshakeFailed, CertificateRejected, ClientCertificateRejected,
                              LocalNetworkDenied, InvalidEndpoint, ClientIdentityUnusable, Cancelled, Timeout>;

    explicit ProxyTransportConnectionError(Case errorCase);

    // A connection the platform failed (or that waits with a fatal error).
    static ProxyTransportConnectionError failure(const platform::net::NWError& error, const ProxyTransport& transport,
                                                 const std::optional<TLSPeerRejection>& rejection);
    // The readiness deadline passed; `lastWaiting` is the last error reported while waiting.
    static ProxyTransportConnectionError deadline(const std::optional<platform::net::NWError>& lastWaiting,
                                                  const ProxyTransport& transport,
                                                  const std::optional<TLSPeerRejection>& rejection);

    const Case& errorCase() const noexcept { return case_; }

private:
    Case case_;
};

// -9807, -9808, -9812, -9813, -9814, -9815, -9843.
bool isCertificateTrustStatus(int32_t status);

// 0: the client certificate was refused; 1: the client certificate or the credentials were; 2: no verdict.
int credentialRejectionVerdict(const std::exception_ptr& error, bool presentsClientIdentity);

// The connection-log reason of a connect error; none when the caller's own classification applies.
std::optional<ConnectionLogDTO::FailureReason> transportFailureReason(const std::exception_ptr& error,
                                                                      ProxyType proxyType,
                                                                      bool presentsClientIdentity);

} // namespace muvelo
