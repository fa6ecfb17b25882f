#pragma once

// What the TLS preflight before a save makes of a connection attempt: only failures of TLS itself hold a
// save back; an unreachable server, a time-out or an extension that is not running do not. And the
// texts of a failed TLS handshake.

#include "app/shell/AppLanguage.h"
#include "shared/ipc/ProxyTest.h"
#include "shared/model/ProxyType.h"
#include "shared/options/TLSPeerRejection.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace muvelo {

struct TLSPreflightFailure {
    // Why the server's certificate was refused; none when the handshake itself failed or the client
    // certificate was refused.
    std::optional<TLSPeerRejection> rejection;
    // Set when the server did not accept the proxy's client certificate, or it could not be used at all.
    std::optional<std::string> clientCertificateRefusal;

    static constexpr const char* clientIdentityUnusableText = "the certificate and its private key could not be used on this computer";

    // The failure a connection attempt's error gives; none for an error that is not TLS's (the save goes
    // on) and for no error.
    static std::optional<TLSPreflightFailure> fromError(const std::exception_ptr& error);

    friend bool operator==(const TLSPreflightFailure&, const TLSPreflightFailure&) = default;
};

// The answer of a check the extension ran through the front-proxy chain: true when it passed; a TLS
// failure or an unreached server is thrown as the ProxyTransportConnectionError the app's own check
// would throw. A latency answer is no answer to this request: false, as when the check could not run.
bool frontProxyCheckAnswer(const ProxyTestOutcome& outcome);

// The text shown for a failed TLS handshake with a proxy of `type`.
QString tlsHandshakeFailureMessage(ProxyType type, const std::optional<TLSPeerRejection>& rejection, AppLanguage::Case language);

} // namespace muvelo
