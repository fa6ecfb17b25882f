#include "shared/ipc/ProxyTransportConnectionError.h"

namespace muvelo {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string describe(const ProxyTransportConnectionError::Case& errorCase) {
    using E = ProxyTransportConnectionError;
    return std::visit(
        Overloaded{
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
                return std::string("macOS does not allow this app to reach the local network the proxy is on.");
            },
            [](const E::InvalidEndpoint&) { return std::string("The proxy address or port is invalid."); },
            [](const E::ClientIdentityUnusable&) {
                return std::string("The client certificate and its private key could not be used on this Mac.");
            },
            [](const E::Cancelled&) { return std::string("The proxy connection was cancelled."); },
            [](const E::Timeout&) { return std::string("The proxy connection timed out."); },
        },
        errorCase);
}

} // namespace

ProxyTransportConnectionError::ProxyTransportConnectionError(Case errorCase)
    : Error(describe(errorCase)), case_(std::move(errorCase)) {}

} // namespace muvelo
