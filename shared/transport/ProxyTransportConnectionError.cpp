/*
 * Sorts a failed attempt to connect to a proxy into one typed error with a sentence for the user,
 * and maps such errors to connection-log reasons. failure() and deadline() pick the case from the
 * platform error, the transport's settings and the certificate rejection passed in, if there is
 * one; the constructor then renders the text. transportFailureReason() works from a caught
 * exception: it asks credentialRejectionVerdict() first and reads the typed case only when that
 * gives no verdict. The functions share no mutable state, but the order of their checks decides
 * which cause wins.
 */
#include "shared/transport/ProxyTransportConnectionError.h"

#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/transport/TUICError.h"

#include "shared/network/ServerTLSAlert.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <algorithm>
#include <array>

namespace muvelo {
namespace {

// Merges several lambdas into one visitor, so std::visit picks the branch by the type of the
// active case.
template <class... F>
struct ErrorOverloaded : F... {
    using F::operator()...;
};
template <class... F>
ErrorOverloaded(F...) -> ErrorOverloaded<F...>;

std::string describeTransportError(const ProxyTransportConnectionError::Case& errorCase) {
    using E = ProxyTransportConnectionError;
    // There is no catch-all here, so a case added to the variant without a sentence fails to
    // compile. The branches must share one return type, which is why bare literals are wrapped in
    // std::string.
    return std::visit(
        ErrorOverloaded{
            [](const E::ConnectionFailed& c) { return "The proxy connection failed: " + c.text; },
            [](const E::TLSHandshakeFailed& c) {
                return "HTTPS proxy TLS failed: " + c.text +
                       ". If that port is a plaintext proxy, change the type to HTTP.";
            },
            [](const E::CertificateRejected& c) {
                return "The proxy server's certificate was turned down: " + c.rejection.reason() + ".";
            },
            [](const E::ClientCertificateRejected& c) {
                return "The proxy server did not accept the client certificate: " + c.text + ".";
            },
            [](const E::LocalNetworkDenied&) {
                return std::string("The system does not allow this app to reach the local network the proxy is on.");
            },
            [](const E::InvalidEndpoint&) { return std::string("The proxy address or port is invalid."); },
            [](const E::ClientIdentityUnusable&) {
                return std::string("The client certificate and its private key could not be used on this computer.");
            },
            [](const E::Cancelled&) { return std::string("The proxy connection was cancelled."); },
            [](const E::Timeout&) { return std::string("The proxy connection timed out."); },
        },
        errorCase);
}

} // namespace

// The base is initialised before case_, so the text is built while errorCase is still intact; only
// then is it moved from.
ProxyTransportConnectionError::ProxyTransportConnectionError(Case errorCase)
    : Error(describeTransportError(errorCase)), case_(std::move(errorCase)) {}

bool isCertificateTrustStatus(int32_t status) {
    // Matched one by one, not as a range: -9812 is in the set, while -9810 is not.
    static constexpr std::array<int32_t, 7> trust = {-9807, -9808, -9812, -9813, -9814, -9815, -9843};
    return std::find(trust.begin(), trust.end(), status) != trust.end();
}

std::optional<LocalNetworkDenial> localNetworkDenial(const std::optional<platform::net::NWError>& error,
                                                     const std::optional<std::string>& unsatisfiedReason) {
    // The path's reason is looked at first and wins when both signs are present.
    if (unsatisfiedReason && *unsatisfiedReason == localNetworkDeniedReason) return LocalNetworkDenial::path;
    // The domain is compared as well as the code, since the same number in another domain is a
    // different error.
    if (error && error->domain == platform::net::NWError::Domain::dns && error->code == dnsPolicyDeniedCode)
        return LocalNetworkDenial::nameLookup;
    return std::nullopt;
}

ProxyTransportConnectionError ProxyTransportConnectionError::failure(const platform::net::NWError& error,
                                                                     const ProxyTransport& transport,
                                                                     const std::optional<TLSPeerRejection>& rejection) {
    using E = ProxyTransportConnectionError;
    const std::string text = error.readableText();
    // A TLS-domain error on any other kind of transport falls through to ConnectionFailed.
    if ((transport.isTLS() || transport.isQUIC()) && error.domain == platform::net::NWError::Domain::tls) {
        // A recorded rejection says exactly why the peer was turned down, so it goes before
        // anything inferred from the status code.
        if (rejection) return E(CertificateRejected{*rejection});
        // An alert can be blamed on the client certificate only if one was presented. Without one,
        // status -9813 goes on to the trust check and becomes CertificateRejected.
        if (transport.presentsClientIdentity() && ServerTLSAlert::isKnownStatus(error.code))
            return E(ClientCertificateRejected{text});
        if (isCertificateTrustStatus(error.code)) return E(CertificateRejected{TLSPeerRejection::untrusted(text)});
        return E(TLSHandshakeFailed{text});
    }
    return E(ConnectionFailed{text});
}

ProxyTransportConnectionError ProxyTransportConnectionError::deadline(
    const std::optional<platform::net::NWError>& lastWaiting, const ProxyTransport& transport,
    const std::optional<TLSPeerRejection>& rejection) {
    // The rejection is passed along, but failure() uses it only if the waiting error is a TLS one
    // on a TLS or QUIC transport.
    if (lastWaiting) return failure(*lastWaiting, transport, rejection);
    if (rejection) return ProxyTransportConnectionError(CertificateRejected{*rejection});
    if (transport.isTLS()) return ProxyTransportConnectionError(TLSHandshakeFailed{std::string(handshakeTimedOutText)});
    return ProxyTransportConnectionError(Timeout{});
}

int credentialRejectionVerdict(const std::exception_ptr& error, bool presentsClientIdentity) {
    // The null test also protects the rethrow below, which is undefined for an empty
    // exception_ptr.
    if (!presentsClientIdentity || !error) return 2;
    try {
        std::rethrow_exception(error);
    } catch (const ServerTLSAlert&) {
        return 0;
    } catch (...) {
    }
    // Reached when the exception is not itself a ServerTLSAlert; the empty catch-all above lets
    // the search go on.
    if (ServerTLSAlert::code(error)) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const AnyTLSError& e) {
        // Any other AnyTLSError case leaves the handler and ends as 2, as with TUICError below.
        if (e.errorCase() == AnyTLSError::Case::authenticationRejected) return 1;
    } catch (const TUICError& e) {
        if (e.errorCase() == TUICError::Case::authenticationRejected) return 1;
    } catch (...) {
    }
    return 2;
}

std::optional<ConnectionLogDTO::FailureReason> transportFailureReason(const std::exception_ptr& error,
                                                                      ProxyType proxyType,
                                                                      bool presentsClientIdentity) {
    using R = ConnectionLogDTO::FailureReason;
    using E = ProxyTransportConnectionError;
    // Runs before the typed cases because the verdict also covers exceptions that are not
    // ProxyTransportConnectionError. A null error gives 2 here and returns at the next check.
    switch (credentialRejectionVerdict(error, presentsClientIdentity)) {
    case 0: return R::proxyClientCertificateRejected;
    case 1: return R::proxyClientCertificateOrCredentialsRejected;
    default: break;
    }
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        // Unlike the wording above, this visitor ends in a generic branch: ConnectionFailed,
        // LocalNetworkDenied, InvalidEndpoint and Cancelled give no reason, and a newly added case
        // would silently join them.
        return std::visit(
            ErrorOverloaded{
                [&](const E::TLSHandshakeFailed&) -> std::optional<R> {
                    return proxyType == ProxyType::https ? R::httpsProxyTLSHandshakeFailed : R::proxyTLSHandshakeFailed;
                },
                [](const E::CertificateRejected& c) -> std::optional<R> {
                    if (std::holds_alternative<TLSPeerRejection::Untrusted>(c.rejection.value))
                        return R::proxyTLSHandshakeFailed;
                    return R::proxyCertificateMismatch;
                },
                [](const E::ClientCertificateRejected&) -> std::optional<R> { return R::proxyClientCertificateRejected; },
                [](const E::ClientIdentityUnusable&) -> std::optional<R> { return R::proxyClientCertificateRejected; },
                [](const E::Timeout&) -> std::optional<R> { return R::proxyTimedOut; },
                [](const auto&) -> std::optional<R> { return std::nullopt; },
            },
            e.errorCase());
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace muvelo
