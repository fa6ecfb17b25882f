#pragma once

// Why one latency test failed, as the latency tester records it: one of 26 reasons, by what a test
// asked of the extension gives or by the error the app's own exchange raised, and its words.

#include "shared/model/ProxyType.h"
#include "shared/options/TLSPeerRejection.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class SSHError;

struct LatencyFailure {
    enum class Reason {
        invalidProxyAddress,
        invalidTestURL,
        tlsHandshake,
        certificateMismatch,
        clientCertificateRejected,
        clientCertificateOrCredentialsRejected,
        unreachable,
        timedOut,
        cancelled,
        authenticationRequired,
        authenticationRejected,
        proxyRejected,
        malformedResponse,
        passwordUnreadable,
        interfaceUnavailable,
        localNetworkDenied,
        webSocketRefused,
        realityNotAuthenticated,
        shadowTLSNotAuthenticated,
        sshHostKeyMismatch,
        sshAlgorithmsUnsupported,
        frontProxyFailed,
        frontProxyUnusable,
        proxyNotRunning,
        extensionOutdated,
        other,
    };
    enum class Subject { proxy, directEntry };

    Reason reason = Reason::other;
    std::optional<std::string> technicalDetail{};
    Subject subject = Subject::proxy;
    std::optional<ProxyType> proxyType{};
    std::optional<TLSPeerRejection> certificateRejection{};

    // A test asked of the extension that failed: the extension not connected, not running or refusing
    // with 409 (its tunnel is down) is "not running"; anything else is "other" with the error's text.
    static LatencyFailure forExtensionTestError(const std::exception& error);
    // Any error a latency exchange raises, by its type and case; `farEnd` names the far side of the
    // exchange in the one detail that needs it ("the proxy", "the test server"). The result's subject
    // is the proxy and it has no type: the caller sets both.
    static LatencyFailure classify(const std::exception_ptr& error, const std::string& farEnd);
    static LatencyFailure fromSSH(const SSHError& error);

    // Interface-text keys (English). The cell's label, by reason only.
    static std::string_view shortLabel(Reason reason) noexcept;
    // The full sentence: the direct-entry wording when the subject is a direct entry and the reason has
    // one, else the proxy wording. "%1" in a sentence stands for `waitSeconds`. The TLS handshake
    // sentence by proxy kind is the caller's (it needs the proxy editor's texts).
    std::string_view sentenceKey() const noexcept;
    static std::optional<std::string_view> directEntrySentence(Reason reason) noexcept;
    static std::string_view proxySentence(Reason reason) noexcept;
    // The limit of every wait of a latency exchange, which the time-out sentences name.
    static constexpr int waitSeconds = 10;
    static constexpr Reason allReasons[] = {
        Reason::invalidProxyAddress, Reason::invalidTestURL, Reason::tlsHandshake, Reason::certificateMismatch,
        Reason::clientCertificateRejected, Reason::clientCertificateOrCredentialsRejected, Reason::unreachable,
        Reason::timedOut, Reason::cancelled, Reason::authenticationRequired, Reason::authenticationRejected,
        Reason::proxyRejected, Reason::malformedResponse, Reason::passwordUnreadable, Reason::interfaceUnavailable,
        Reason::localNetworkDenied, Reason::webSocketRefused, Reason::realityNotAuthenticated,
        Reason::shadowTLSNotAuthenticated, Reason::sshHostKeyMismatch, Reason::sshAlgorithmsUnsupported,
        Reason::frontProxyFailed, Reason::frontProxyUnusable, Reason::proxyNotRunning, Reason::extensionOutdated,
        Reason::other};

    friend bool operator==(const LatencyFailure&, const LatencyFailure&) = default;
};

} // namespace muvelo
