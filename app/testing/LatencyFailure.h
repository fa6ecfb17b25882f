#pragma once

// Why one latency test failed, as the latency tester records it. Least version: what the failure of a
// test asked of the extension gives; the latency tester completes it.

#include "shared/model/ProxyType.h"
#include "shared/options/TLSPeerRejection.h"

#include <exception>
#include <optional>
#include <string>

namespace muvelo {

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
    std::optional<std::string> technicalDetail;
    Subject subject = Subject::proxy;
    std::optional<ProxyType> proxyType;
    std::optional<TLSPeerRejection> certificateRejection;

    // A test asked of the extension that failed: the extension not connected, not running or refusing
    // with 409 (its tunnel is down) is "not running"; anything else is "other" with the error's text.
    static LatencyFailure forExtensionTestError(const std::exception& error);
    // An error of a test the app ran itself (a connection, a TLS handshake, an SSH exchange) for
    // `tested`, the wording of what was tested ("the proxy"); the caller sets the subject and type.
    // Least version: the reasons these errors name, anything else "other" with the error's text.
    static LatencyFailure classify(const std::exception_ptr& error, const std::string& tested);

    friend bool operator==(const LatencyFailure&, const LatencyFailure&) = default;
};

} // namespace muvelo
