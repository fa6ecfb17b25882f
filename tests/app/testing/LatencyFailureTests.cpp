// What a latency test asked of the extension records when it fails.
#include "app/testing/LatencyFailure.h"
#include "shared/ipc/IPCError.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/transport/ProxyTransportConnectionError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace muvelo {
namespace {

// Each row holds its error as an exception_ptr, so IPCError and std::runtime_error fit in one
// table. The expected detail is an empty optional for the not-running rows and the error's full
// text for the rest.
TEST(LatencyFailure, AnExtensionThatIsNotThereIsNotRunningAndEverythingElseIsOtherWithItsText) {
    using Reason = LatencyFailure::Reason;
    struct Case {
        const char* name;
        std::exception_ptr error;
        Reason reason;
        std::optional<std::string> detail;
    };
    // The 409 row shows that the code decides, not the type alone: it becomes proxyNotRunning and
    // its message is dropped. The same kind of error with 500 stays other and keeps "Extension
    // error (500): boom". Timeout and noReply are also other here, because an extension that fails
    // to answer in time is not taken as one that is absent.
    const Case cases[] = {
        {"not connected", std::make_exception_ptr(IPCError(IPCError::Case::notConnected)), Reason::proxyNotRunning, {}},
        {"not running", std::make_exception_ptr(IPCError(IPCError::Case::extensionNotRunning)), Reason::proxyNotRunning, {}},
        {"409", std::make_exception_ptr(IPCError::extensionError(409, "The tunnel is not running: x")), Reason::proxyNotRunning, {}},
        {"500", std::make_exception_ptr(IPCError::extensionError(500, "boom")), Reason::other, "Extension error (500): boom"},
        {"no reply", std::make_exception_ptr(IPCError(IPCError::Case::noReply)), Reason::other, "The extension did not answer"},
        {"timeout", std::make_exception_ptr(IPCError(IPCError::Case::timeout)), Reason::other, "IPC request timed out"},
        {"another error", std::make_exception_ptr(std::runtime_error("odd")), Reason::other, "odd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // forExtensionTestError is given a caught exception by reference, so the stored
            // pointer has to be thrown again first. An error in the table that does not derive
            // from std::exception would miss the handler and leave the test body.
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            const LatencyFailure failure = LatencyFailure::forExtensionTestError(error);
            // These hold for all rows: the subject is the proxy, and neither a proxy type nor a
            // certificate rejection is filled in, whatever the reason.
            EXPECT_EQ(failure.reason, c.reason);
            EXPECT_EQ(failure.technicalDetail, c.detail);
            EXPECT_EQ(failure.subject, LatencyFailure::Subject::proxy);
            EXPECT_EQ(failure.proxyType, std::nullopt);
            EXPECT_EQ(failure.certificateRejection, std::nullopt);
        }
    }
}

// Unlike the extension path above, classify takes the exception_ptr itself, so it has to find the
// concrete type on its own and no rethrow is needed here.
TEST(LatencyFailure, TheAppsOwnConnectionAndSSHErrorsByReason) {
    using Reason = LatencyFailure::Reason;
    using E = ProxyTransportConnectionError;
    struct Case {
        const char* name;
        std::exception_ptr error;
        Reason reason;
    };
    // Errors from different layers must meet in one reason: the SSH TimedOut and the transport
    // Timeout both give timedOut, and the SSH ConnectionClosed and the transport ConnectionFailed
    // both give unreachable. An error of an unrelated type falls through to other.
    const Case cases[] = {
        {"host key", std::make_exception_ptr(SSHError(SSHError::HostKeyMismatch{"ssh-rsa", "SHA256:x"})), Reason::sshHostKeyMismatch},
        {"algorithms", std::make_exception_ptr(SSHError(SSHError::HostKeyUnsupported{"ssh-dss"})), Reason::sshAlgorithmsUnsupported},
        {"SSH deadline", std::make_exception_ptr(SSHError(SSHError::TimedOut{"the SSH handshake", 10})), Reason::timedOut},
        {"SSH closed", std::make_exception_ptr(SSHError(SSHError::ConnectionClosed{"the server sent no host key"})), Reason::unreachable},
        {"deadline", std::make_exception_ptr(E(E::Timeout{})), Reason::timedOut},
        {"refused", std::make_exception_ptr(E(E::ConnectionFailed{"refused"})), Reason::unreachable},
        {"handshake", std::make_exception_ptr(E(E::TLSHandshakeFailed{"alert"})), Reason::tlsHandshake},
        {"local network", std::make_exception_ptr(E(E::LocalNetworkDenied{LocalNetworkDenial::path})), Reason::localNetworkDenied},
        {"cancelled", std::make_exception_ptr(CancellationError()), Reason::cancelled},
        {"another", std::make_exception_ptr(std::runtime_error("odd")), Reason::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LatencyFailure failure = LatencyFailure::classify(c.error, "the proxy");
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.subject, LatencyFailure::Subject::proxy);
    }
    // A rejected certificate gives the same reason as a failed handshake, tlsHandshake, so
    // certificateRejection is what tells the two apart. It is checked outside the table because
    // the rows have no column for it.
    const auto untrusted = LatencyFailure::classify(std::make_exception_ptr(E(E::CertificateRejected{TLSPeerRejection::untrusted("x")})), "the proxy");
    EXPECT_EQ(untrusted.reason, Reason::tlsHandshake);
    EXPECT_EQ(untrusted.certificateRejection, TLSPeerRejection::untrusted("x"));
}

} // namespace
} // namespace muvelo
