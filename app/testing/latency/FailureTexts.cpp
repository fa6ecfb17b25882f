/*
 * Turns failure codes into words. One function maps a connection's failure reason to a fixed
 * English sentence; the other two build the detail of a failed latency test from a gRPC error or a
 * SOCKS5 reply code. For numeric status and reply codes, the words come from the reachability
 * tables and go through the language lookup on each call, so a returned string stays in the
 * language that was current when it was built. Nothing here keeps state between calls.
 */
#include "app/testing/latency/FailureTexts.h"

#include "app/reachability/ProbeFailureTexts.h"
#include "app/shell/AppLanguage.h"

namespace muvelo {

// The view points at a string literal, so it stays valid for the whole run and a caller may keep
// it without copying. The sentence itself serves as the translation key: rewording it here also
// changes what translations are looked up by.
std::string_view explanation(ConnectionLogDTO::FailureReason reason) {
    using R = ConnectionLogDTO::FailureReason;
    // There is no default label, so a compiler that checks enum switches can report a newly added
    // reason that has no text yet.
    switch (reason) {
    case R::proxyConnectFailed:
        return "Couldn't open a connection to the proxy server. Check that the proxy is running and that the address and port are correct.";
    case R::proxyTimedOut:
        return "The proxy server didn't answer in time. Check that the proxy is running and that the address and port are correct.";
    case R::proxyMalformedReply: return "The proxy's reply didn't match its protocol. Check that the proxy type is correct.";
    case R::proxyAuthenticationFailed: return "The proxy rejected the username or password.";
    case R::proxyAuthenticationRequired: return "This proxy requires a username and password.";
    case R::proxyPasswordUnreadable:
        return "Muvelo couldn't read this proxy's password from the secret store, so the connection was blocked. Enter the password again in the proxy's settings.";
    case R::outboundInterfaceUnavailable:
        return "The network interface this proxy is set to use isn't connected. Connect it, or set Network Interface to Automatic in the proxy's settings.";
    case R::directEntryInterfaceUnavailable:
        return "The network interface this direct entry is set to use isn't connected. Connect it, or turn on Fall Back to Default Interface in the entry's settings.";
    case R::proxyRefusedDestination:
        return "The proxy didn't connect to this destination. Check that the proxy's rules allow this connection and that the proxy can reach the destination.";
    // Kept apart from the general TLS failure below because a plaintext HTTP proxy cannot answer a
    // TLS handshake, which makes the chosen proxy type a likely cause here.
    case R::httpsProxyTLSHandshakeFailed:
        return "Couldn't complete the TLS handshake with this HTTPS proxy. If that port is a plaintext proxy, change the type to HTTP.";
    case R::proxyTLSHandshakeFailed:
        return "Couldn't complete the TLS handshake with this proxy server. Check that the address and port are correct and that the server's certificate is valid.";
    case R::proxyCertificateMismatch:
        return "The proxy server's certificate doesn't match the fingerprint set for this proxy. If the server's certificate was renewed, update the fingerprint in the proxy's settings.";
    case R::proxyClientCertificateRejected:
        return "The proxy server didn't accept this proxy's client certificate. Check that the certificate is the one the server expects and hasn't expired.";
    // A close without an answer doesn't tell which of the two was turned down, so the text names
    // both.
    case R::proxyClientCertificateOrCredentialsRejected:
        return "The proxy server ended the connection without answering: it didn't accept this proxy's client certificate, or its username or password. Check both.";
    case R::proxyWebSocketRefused:
        return "The proxy server refused the transport's request. Check the path and Host in the proxy's transport settings.";
    case R::proxyRealityNotAuthenticated:
        return "REALITY authentication failed. Check the public key, short ID and server name, and that this computer's clock is correct.";
    case R::proxyShadowTLSNotAuthenticated:
        return "ShadowTLS authentication failed. Check the ShadowTLS password and version, and that the server runs ShadowTLS.";
    case R::proxySSHHostKeyMismatch:
        return "The SSH server's host key doesn't match the host key set for this proxy. If the server's host key was changed, update it in the proxy's settings.";
    case R::proxySSHAlgorithmsUnsupported:
        return "The SSH server offers no key exchange, host key or encryption algorithm that Muvelo supports. Check the server's algorithm settings.";
    case R::frontProxyFailed:
        return "Couldn't connect through this proxy's front proxy. Check that the front proxy works and can reach this proxy's server.";
    case R::frontProxyUnusable:
        return "This proxy's front proxy can't be used: it leads back to this proxy, its policy group uses REJECT or has no member, or it no longer exists. Check Front Proxy in the proxy's settings.";
    case R::upstreamClosedWithoutData:
        return "The proxy accepted this connection but closed it without returning any data. The proxy node or the destination site may not be responding.";
    case R::danglingFakeIP:
        return "This address was assigned the last time Muvelo ran and is no longer valid. The connection was closed so the app resolves the name again.";
    case R::fakeIPNotHeld:
        return "Muvelo never assigned this address to this app, and the connection didn't say which site it was for, so it was refused.";
    case R::udpRelayFailed: return "Couldn't establish the proxy's UDP relay. This proxy may not support UDP forwarding.";
    case R::udpRelayFailedWithoutFallback:
        return "Couldn't establish the proxy's UDP relay, and UDP traffic can't fall back to a direct connection, so the connection was closed.";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum. The
    // caller then gets an empty view.
    return {};
}

// What code() and text() hold depends on the kind: the code is an HTTP status for httpStatus but a
// gRPC status for status. Only the status case is worded in the interface language; the others
// stay in English.
std::string latencyDetail(const GRPCError& error) {
    switch (error.kind()) {
    case GRPCError::Case::httpStatus: return "gRPC: HTTP " + std::to_string(error.code());
    case GRPCError::Case::notGRPC: return "gRPC: the reply is " + error.text().value_or("untyped") + ", not application/grpc";
    // The braces give `text` a scope of its own; without them the later case labels would jump
    // past its initialization, which C++ rejects.
    case GRPCError::Case::status: {
        // The pattern is translated before it is filled, so a translation may put %2 ahead of %1.
        // For code 14 the result is the table's words followed by "(gRPC status 14)". The server's
        // message is appended after formatting, so a percent sign in it is never taken for a place
        // marker.
        std::string text = AppLanguage::localizedForCurrentChoice("%1 (gRPC status %2)")
                               .arg(AppLanguage::localizedForCurrentChoice(reachability::grpcStatusWords(error.code())))
                               .arg(static_cast<qlonglong>(error.code()))
                               .toStdString();
        // The server's own message, as it came.
        if (error.text() && !error.text()->empty()) text += ": " + *error.text();
        return text;
    }
    // Without a text only the prefix "gRPC: " is left.
    case GRPCError::Case::malformedMessage: return "gRPC: " + error.text().value_or("");
    case GRPCError::Case::missingStatus: return "gRPC: the call ended without a status";
    // A case the table does not name: the error's own description.
    case GRPCError::Case::unanswered: return error.what();
    }
    // Same fallback as the unanswered case, for a kind outside the enum.
    return error.what();
}

// Works like the gRPC status text: the words are looked up by number, and the number stays visible
// beside them, so code 5 ends in "(SOCKS5 reply code 5)".
std::string socks5ReplyDetail(unsigned code) {
    return AppLanguage::localizedForCurrentChoice("%1 (SOCKS5 reply code %2)")
        .arg(AppLanguage::localizedForCurrentChoice(reachability::socks5ReplyWords(code)))
        .arg(code)
        .toStdString();
}

} // namespace muvelo
