#pragma once

// The TLS preflight before a save: a proxy that speaks TLS and whose connection settings are new or
// changed is tried once, from the app or, behind a front proxy, by the extension. Only failures of TLS
// itself hold a save back; an unreachable server, a time-out or an extension that is not running do
// not. And the texts of a failed TLS handshake.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/entities/ProxyDraft.h"
#include "app/shell/AppLanguage.h"
#include "platform/foundation/UUID.h"
#include "shared/ipc/ProxyTest.h"
#include "shared/model/ProxyType.h"
#include "shared/options/TLSPeerRejection.h"
#include "shared/transport/ProxyTransportEndpoint.h"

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

// The proxy being edited as its stored record reads back: its id and the draft made from it.
struct EditedProxy {
    UUID id;
    ProxyDraft draft;
};

// The two ways a proxy's server is tried before a save.
class TLSPreflightChecks {
public:
    virtual ~TLSPreflightChecks() = default;
    // Opens the proxy's connection as the extension would (dialling, TLS or QUIC, the layers) and
    // closes it; throws ProxyTransportConnectionError when it does not get through.
    virtual asio::awaitable<void> validateTransport(ProxyTransportEndpoint endpoint) = 0;
    // The same check run by the extension through the front-proxy chain. False, without an error, when
    // the check could not run (no extension, no reply); a TLS failure is thrown as validateTransport
    // throws it.
    virtual asio::awaitable<bool> checkTransportThroughFrontProxy(ProxyTransportEndpoint endpoint, UUID id, std::string name) = 0;
};

// Main actor. Keeps nothing between runs.
class TLSPreflight {
public:
    // The app's own check waits this long; the extension's the same, plus its channel's grace.
    static constexpr double checkTimeout = 5;

    explicit TLSPreflight(TLSPreflightChecks& checks) : checks_(checks) {}

    // None unless a TLS-specific failure is found; never throws. `edited`: none for a new proxy.
    asio::awaitable<std::optional<TLSPreflightFailure>> run(ProxyDraft draft, std::optional<EditedProxy> edited);

    // Whether the endpoint's connection involves TLS: a TLS or QUIC transport, or VLESS Vision whose
    // own TLS runs over TCP.
    static bool involvesTLS(const ProxyTransportEndpoint& endpoint);

private:
    TLSPreflightChecks& checks_;
};

// The record the extension's check is asked about: the endpoint's settings under the id and name given.
ProxyProfileDTO preflightProfile(const ProxyTransportEndpoint& endpoint, UUID id, std::string name);

// The text shown for a failed TLS handshake with a proxy of `type`.
QString tlsHandshakeFailureMessage(ProxyType type, const std::optional<TLSPeerRejection>& rejection, AppLanguage::Case language);

} // namespace muvelo
