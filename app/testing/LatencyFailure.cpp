#include "app/testing/LatencyFailure.h"

#include "app/testing/latency/FailureTexts.h"
#include "app/testing/latency/LatencyError.h"
#include "shared/ipc/IPCError.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/transport/ProxyTransportConnectionError.h"

#include <variant>

namespace muvelo {

LatencyFailure LatencyFailure::forExtensionTestError(const std::exception& error) {
    LatencyFailure failure;
    if (const auto* ipc = dynamic_cast<const IPCError*>(&error)) {
        const auto kind = ipc->errorCase();
        if (kind == IPCError::Case::notConnected || kind == IPCError::Case::extensionNotRunning ||
            (kind == IPCError::Case::extensionError && ipc->code() == 409)) {
            failure.reason = Reason::proxyNotRunning;
            return failure;
        }
    }
    failure.reason = Reason::other;
    failure.technicalDetail = readableErrorText(error);
    return failure;
}

LatencyFailure LatencyFailure::classify(const std::exception_ptr& error, const std::string& tested) {
    (void)tested;
    LatencyFailure failure;
    failure.reason = Reason::other;
    if (!error) return failure;
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& ssh) {
        const auto& value = ssh.value();
        if (std::holds_alternative<SSHError::HostKeyMismatch>(value)) failure.reason = Reason::sshHostKeyMismatch;
        else if (std::holds_alternative<SSHError::NoCommonAlgorithm>(value) || std::holds_alternative<SSHError::HostKeyUnsupported>(value))
            failure.reason = Reason::sshAlgorithmsUnsupported;
        else if (std::holds_alternative<SSHError::TimedOut>(value)) failure.reason = Reason::timedOut;
        failure.technicalDetail = readableErrorText(ssh);
    } catch (const ProxyTransportConnectionError& connection) {
        using E = ProxyTransportConnectionError;
        const auto& value = connection.errorCase();
        if (std::holds_alternative<E::Timeout>(value)) failure.reason = Reason::timedOut;
        else if (std::holds_alternative<E::ConnectionFailed>(value)) failure.reason = Reason::unreachable;
        else if (std::holds_alternative<E::TLSHandshakeFailed>(value)) failure.reason = Reason::tlsHandshake;
        else if (const auto* refused = std::get_if<E::CertificateRejected>(&value)) {
            failure.reason = Reason::tlsHandshake;
            failure.certificateRejection = refused->rejection;
        } else if (std::holds_alternative<E::ClientCertificateRejected>(value)) failure.reason = Reason::clientCertificateRejected;
        else if (std::holds_alternative<E::LocalNetworkDenied>(value)) failure.reason = Reason::localNetworkDenied;
        else if (std::holds_alternative<E::InvalidEndpoint>(value)) failure.reason = Reason::invalidProxyAddress;
        else if (std::holds_alternative<E::Cancelled>(value)) failure.reason = Reason::cancelled;
        failure.technicalDetail = readableErrorText(connection);
    } catch (const LatencyError& latency) {
        using C = LatencyError::Case;
        switch (latency.errorCase()) {
        case C::malformedProxyResponse: failure.reason = Reason::malformedResponse; failure.technicalDetail = latency.text(); break;
        case C::socks5Rejected:
            failure.reason = Reason::proxyRejected;
            failure.technicalDetail = "SOCKS5 reply code " + std::to_string(latency.code());
            break;
        case C::linkFailed: failure.reason = Reason::unreachable; failure.technicalDetail = latency.text(); break;
        case C::invalidTestURL:
        case C::invalidTargetPort: failure.reason = Reason::invalidTestURL; break;
        case C::authenticationRequired: failure.reason = Reason::authenticationRequired; break;
        case C::authenticationRejected: failure.reason = Reason::authenticationRejected; break;
        case C::noSupportedAuthMethod:
            failure.reason = Reason::authenticationRejected;
            failure.technicalDetail = "the proxy accepts none of the offered authentication methods";
            break;
        case C::noReply:
            failure.reason = Reason::malformedResponse;
            failure.technicalDetail = "the connection closed before any reply";
            break;
        case C::readTimedOut: failure.reason = Reason::timedOut; break;
        case C::credentialsTooLong:
            failure.reason = Reason::other;
            failure.technicalDetail = "the user name or password is longer than 255 bytes";
            break;
        }
    } catch (const GRPCError& grpc) {
        failure.technicalDetail = latencyDetail(grpc);
    } catch (const ServerTLSAlert& alert) {
        failure.reason = Reason::clientCertificateRejected;
        failure.technicalDetail = readableErrorText(alert);
    } catch (const CancellationError&) {
        failure.reason = Reason::cancelled;
    } catch (const std::exception& other) {
        failure.technicalDetail = readableErrorText(other);
    } catch (...) {
    }
    return failure;
}

} // namespace muvelo
