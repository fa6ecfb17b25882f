/*
 * Looks up the page's texts in the language chosen at the moment of the call, and maps a failure
 * reason to a short English key. The keys are not translated here, so they need connectionsText
 * before they can be shown in the interface language.
 */
#include "app/connections/ConnectionTexts.h"

#include "app/shell/AppLanguage.h"

namespace muvelo {

QString connectionsText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

std::string_view failureShortLabelKey(ConnectionLogDTO::FailureReason reason) {
    using R = ConnectionLogDTO::FailureReason;
    // With no default case, a compiler that checks enum switches can warn when a new reason has no
    // label. Some reasons share a label, such as the two missing interfaces, so a label cannot be
    // turned back into its reason.
    switch (reason) {
    case R::proxyConnectFailed: return "Proxy connection failed";
    case R::proxyTimedOut: return "Timed out";
    case R::proxyMalformedReply: return "Bad reply";
    case R::proxyAuthenticationFailed: return "Auth failed";
    case R::proxyAuthenticationRequired: return "Auth needed";
    case R::proxyPasswordUnreadable: return "Secret store";
    case R::outboundInterfaceUnavailable: return "No interface";
    case R::directEntryInterfaceUnavailable: return "No interface";
    case R::proxyRefusedDestination: return "Rejected";
    case R::httpsProxyTLSHandshakeFailed: return "TLS handshake failed";
    case R::proxyTLSHandshakeFailed: return "TLS handshake failed";
    case R::proxyCertificateMismatch: return "Wrong cert";
    case R::proxyClientCertificateRejected: return "Cert refused";
    case R::proxyClientCertificateOrCredentialsRejected: return "Cert or auth";
    case R::proxyWebSocketRefused: return "Path refused";
    case R::proxyRealityNotAuthenticated: return "Auth failed";
    case R::proxyShadowTLSNotAuthenticated: return "Auth failed";
    case R::proxySSHHostKeyMismatch: return "Bad host key";
    case R::proxySSHAlgorithmsUnsupported: return "Incompatible";
    case R::frontProxyFailed: return "Front proxy failed";
    case R::frontProxyUnusable: return "Front proxy unusable";
    case R::upstreamClosedWithoutData: return "No data returned";
    case R::danglingFakeIP: return "Address expired";
    case R::fakeIPNotHeld: return "Address mismatch";
    case R::udpRelayFailed: return "UDP relay failed";
    case R::udpRelayFailedWithoutFallback: return "UDP relay failed";
    }
    // Reached only by a value outside the cases above; it then reads like proxyConnectFailed.
    return "Proxy connection failed";
}

} // namespace muvelo
