#pragma once

// Why the transport connection to a proxy server could not be opened, worded for the user.

#include "platform/foundation/Error.h"
#include "shared/options/TLSPeerRejection.h"

#include <string>
#include <variant>

namespace muvelo {

enum class LocalNetworkDenial { path, nameLookup };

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

    const Case& errorCase() const noexcept { return case_; }

private:
    Case case_;
};

} // namespace muvelo
