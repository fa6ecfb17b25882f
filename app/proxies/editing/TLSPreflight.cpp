/*
 * Tries a draft proxy's connection once before it is saved and reduces the result to a TLS failure
 * or nothing. TLSPreflight::run picks the endpoints worth trying, hands them to one of the two
 * checks and passes what was thrown to TLSPreflightFailure::fromError, which drops errors that are
 * not TLS's. frontProxyCheckAnswer turns the extension's answer into the same exception type, so
 * both routes end in one classification. preflightProfile builds the record for the extension's
 * check, and tlsHandshakeFailureMessage words a failed handshake for the user.
 */
#include "app/proxies/editing/TLSPreflight.h"

#include "shared/transport/ProxyTransportConnectionError.h"

#include <variant>

namespace muvelo {

// A stored exception can only be inspected by rethrowing it, so the sorting happens in the
// handlers. At most one field is set: a refused server certificate fills `rejection`, a client
// certificate problem fills `clientCertificateRefusal`. A plain handshake failure leaves both
// empty, so an empty struct still means failure and is not the same as nullopt.
std::optional<TLSPreflightFailure> TLSPreflightFailure::fromError(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ProxyTransportConnectionError& connection) {
        using E = ProxyTransportConnectionError;
        const E::Case& errorCase = connection.errorCase();
        if (const auto* handshake = std::get_if<E::TLSHandshakeFailed>(&errorCase)) {
            // A server that never answered is no TLS failure: the save goes on, as for a time-out.
            if (handshake->text == handshakeTimedOutText) return std::nullopt;
            return TLSPreflightFailure{};
        }
        if (const auto* refused = std::get_if<E::CertificateRejected>(&errorCase)) return TLSPreflightFailure{refused->rejection, std::nullopt};
        if (const auto* client = std::get_if<E::ClientCertificateRejected>(&errorCase)) return TLSPreflightFailure{std::nullopt, client->text};
        if (std::holds_alternative<E::ClientIdentityUnusable>(errorCase)) {
            return TLSPreflightFailure{std::nullopt, std::string(clientIdentityUnusableText)};
        }
        // Other connection errors, such as the ConnectionFailed that frontProxyCheckAnswer throws
        // for an unreached server, do not hold the save back.
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

bool TLSPreflight::involvesTLS(const ProxyTransportEndpoint& endpoint) {
    const ProxyTransport transport = endpoint.transport();
    return transport.isTLS() || transport.isQUIC() || endpoint.runsVisionOverOwnTLS();
}

asio::awaitable<std::optional<TLSPreflightFailure>> TLSPreflight::run(ProxyDraft draft, std::optional<EditedProxy> edited) {
    if (draft.kind == ProxyDraft::Kind::direct) co_return std::nullopt;
    std::exception_ptr failure;
    try {
        const ProxyTransportEndpoint endpoint = draft.transportEndpoint();
        std::optional<ProxyTransportEndpoint> previous;
        if (edited) previous = edited->draft.transportEndpoint();
        // Whole endpoints are compared, so an edit that leaves the connection settings equal to
        // the stored ones opens no connection.
        if (!involvesTLS(endpoint) || (previous && *previous == endpoint)) co_return std::nullopt;
        if (!endpoint.frontProxyID) {
            co_await checks_.validateTransport(endpoint);
        } else {
            // An edited proxy keeps its id; a new one has none yet and gets a random id for this
            // check. The bool is dropped because false only means that the check could not run,
            // while a TLS failure arrives as an exception.
            const UUID id = edited ? edited->id : UUID::random();
            (void)co_await checks_.checkTransportThroughFrontProxy(endpoint, id, draft.name);
        }
    } catch (...) {
        // The endpoint conversions are inside the try too, so an error from them is sorted by
        // fromError like one from a check.
        failure = std::current_exception();
    }
    co_return TLSPreflightFailure::fromError(failure);
}

// Copied field by field: a setting added to ProxyTransportEndpoint must be added here as well, or
// the record would describe a different connection than the endpoint does.
ProxyProfileDTO preflightProfile(const ProxyTransportEndpoint& endpoint, UUID id, std::string name) {
    ProxyProfileDTO profile;
    profile.id = id;
    profile.name = std::move(name);
    profile.type = endpoint.type;
    profile.host = endpoint.host;
    profile.port = endpoint.port;
    profile.isEnabled = true;
    profile.outboundInterface = endpoint.outboundInterface;
    profile.tls = endpoint.tls;
    profile.shadowsocks = endpoint.shadowsocks;
    profile.vmess = endpoint.vmess;
    profile.vless = endpoint.vless;
    profile.stream = endpoint.stream;
    profile.hysteria2 = endpoint.hysteria2;
    profile.tuic = endpoint.tuic;
    profile.anytls = endpoint.anytls;
    profile.http2 = endpoint.http2;
    profile.masque = endpoint.masque;
    profile.ssh = endpoint.ssh;
    profile.frontProxyID = endpoint.frontProxyID;
    profile.front = endpoint.front;
    return profile;
}

// Payloads are passed on unchanged. The handshake text matters most, since fromError recognises a
// time-out by comparing it.
bool frontProxyCheckAnswer(const ProxyTestOutcome& outcome) {
    const auto* transport = std::get_if<ProxyTestOutcome::Transport>(&outcome.value);
    if (!transport) return false;
    using O = ProxyTransportCheckOutcome;
    using E = ProxyTransportConnectionError;
    const auto& value = transport->_0.value;
    if (std::holds_alternative<O::Passed>(value)) return true;
    if (const auto* tls = std::get_if<O::TLSHandshakeFailed>(&value)) throw E(E::TLSHandshakeFailed{tls->_0});
    if (const auto* refused = std::get_if<O::CertificateRejected>(&value)) throw E(E::CertificateRejected{refused->_0});
    if (const auto* client = std::get_if<O::ClientCertificateRejected>(&value)) throw E(E::ClientCertificateRejected{client->_0});
    if (const auto* missed = std::get_if<O::NotReached>(&value)) throw E(E::ConnectionFailed{missed->_0});
    // Reached by elimination: a new alternative in the outcome would be reported as an unusable
    // client identity until it gets its own test above.
    throw E(E::ClientIdentityUnusable{});
}

// A rejection decides the text before the type is looked at; the type matters only when the
// handshake failed without one.
QString tlsHandshakeFailureMessage(ProxyType type, const std::optional<TLSPeerRejection>& rejection, AppLanguage::Case language) {
    const auto text = [language](const char* key) { return AppLanguage::localized(key, language); };
    if (rejection) {
        if (std::holds_alternative<TLSPeerRejection::Untrusted>(rejection->value)) {
            return text("Couldn't complete the TLS handshake with this proxy server. Check that the address and port are correct and "
                        "that the server's certificate is valid.");
        }
        return text("The proxy server's certificate doesn't match the fingerprint set for this proxy. If the server's certificate "
                    "was renewed, update the fingerprint in the proxy's settings.");
    }
    // The sentence is looked up with its %1 still in place and filled in afterwards, so one
    // translation serves several types: vmess gives "this VMess server".
    const char* withTLS = "Couldn't complete the TLS handshake with this %1 server. Check that the address and port are correct, "
                          "that the server is set up with TLS, and that its certificate is valid.";
    const char* certificate = "Couldn't complete the TLS handshake with this %1 server. Check that the address and port are correct "
                              "and that the server's certificate is valid.";
    switch (type) {
    case ProxyType::socks5TLS: return text(withTLS).arg(QStringLiteral("SOCKS5-TLS"));
    case ProxyType::vmess: return text(withTLS).arg(QStringLiteral("VMess"));
    case ProxyType::vless: return text(withTLS).arg(QStringLiteral("VLESS"));
    case ProxyType::trojan: return text(certificate).arg(QStringLiteral("Trojan"));
    case ProxyType::hysteria2: return text(certificate).arg(QStringLiteral("Hysteria2"));
    case ProxyType::tuic: return text(certificate).arg(QStringLiteral("TUIC"));
    case ProxyType::anytls: return text(certificate).arg(QStringLiteral("AnyTLS"));
    case ProxyType::h2Connect: return text(certificate).arg(QStringLiteral("H2-Connect"));
    case ProxyType::trustTunnel: return text(certificate).arg(QStringLiteral("TrustTunnel"));
    case ProxyType::masque: return text(certificate).arg(QStringLiteral("MASQUE"));
    case ProxyType::socks5:
    case ProxyType::http:
    case ProxyType::https:
    case ProxyType::shadowsocks:
    case ProxyType::ssh: break;
    }
    return text("Couldn't complete the TLS handshake with this HTTPS proxy. If that port is a plaintext proxy, change the type to HTTP.");
}

} // namespace muvelo
