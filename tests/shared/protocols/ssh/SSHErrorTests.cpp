#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/ssh/SSHError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace muvelo {
namespace {

TEST(SSHError, TextsAndWhetherTheCredentialsWereRefused) {
    struct Case {
        SSHError error;
        const char* plain;
        bool refusal;
    };
    const Case cases[] = {
        {SSHError::authenticationRejected({}), "the server refused the credentials (it still lists no method)", true},
        {SSHError::authenticationRejected({"publickey", "password"}),
         "the server refused the credentials (it still lists publickey, password)", true},
        {SSHError::noAuthenticationMethod({"publickey"}), "the server takes none of the given credentials (it lists publickey)",
         true},
        {SSHError::noAuthenticationMethod({}), "the server takes none of the given credentials (it lists )", true},
        {SSHError::connectionClosed("closed by Muvelo"), "the connection to the server ended (closed by Muvelo)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.plainText(), c.plain);
        EXPECT_EQ(std::string(c.error.what()), std::string("SSH: ") + c.plain);
        EXPECT_EQ(c.error.isCredentialRefusal(), c.refusal) << c.plain;
        EXPECT_EQ(SSHConnection::isCredentialRefusal(std::make_exception_ptr(c.error)), c.refusal) << c.plain;
    }
    EXPECT_FALSE(SSHConnection::isCredentialRefusal(std::make_exception_ptr(std::runtime_error("refused"))));
    EXPECT_FALSE(SSHConnection::isCredentialRefusal(nullptr));
}

TEST(SSHError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(SSHError::authenticationRejected({"a"}), SSHError::authenticationRejected({"a"}));
    EXPECT_FALSE(SSHError::authenticationRejected({"a"}) == SSHError::authenticationRejected({"b"}));
    EXPECT_FALSE(SSHError::authenticationRejected({"a"}) == SSHError::noAuthenticationMethod({"a"}));
    try {
        std::rethrow_exception(SSHConnection::closedError("the server closed each new connection"));
    } catch (const SSHError& e) {
        EXPECT_EQ(e, SSHError::connectionClosed("the server closed each new connection"));
    }
}

TEST(SSHError, EveryCaseTextAndDisconnectReason) {
    using E = SSHError;
    struct Case {
        E error;
        std::string plain;
        uint32_t reason;
    };
    const Case cases[] = {
        {E(E::NotSSH{"HTTP/1.1"}), "the server did not answer as an SSH server (it sent \"HTTP/1.1\")", 11},
        {E(E::UnsupportedProtocolVersion{"SSH-1.5-x"}), "the server speaks another SSH version (SSH-1.5-x)", 11},
        {E(E::MalformedPacket{"a length of 5"}), "the server sent a broken packet (a length of 5)", 2},
        {E(E::PacketTooLarge{300000}), "the server sent a packet of 300000 bytes, over what Muvelo reads", 2},
        {E(E::MalformedMessage{94}), "the server sent a message 94 that does not parse", 2},
        {E(E::ProtocolViolation{"x"}), "the server broke the SSH protocol (x)", 2},
        {E(E::Disconnected{{2}, ""}), "the server disconnected (reason 2)", 11},
        {E(E::Disconnected{{11}, "bye"}), "the server disconnected (reason 11: bye)", 11},
        {E(E::CryptoFailed{"AES-GCM: x"}), "a cryptographic operation failed (AES-GCM: x)", 11},
        {E(E::NoCommonAlgorithm{SSHAlgorithmCategory::mac, {"a", "b"}}),
         "the server's MAC algorithms are none Muvelo supports (it offers a, b)", 3},
        {E(E::NoCommonAlgorithm{SSHAlgorithmCategory::keyExchange, {}}),
         "the server's key exchange algorithms are none Muvelo supports (it offers )", 3},
        {E(E::KeyExchangeFailed{"x"}), "the key exchange failed (x)", 3},
        {E(E::HostKeyUnsupported{"unreadable"}), "the server's host key is of a type Muvelo does not verify (unreadable)", 9},
        {E(E::HostKeyMismatch{"ssh-ed25519", "SHA256:abc"}),
         "the server's host key (ssh-ed25519 SHA256:abc) is not the pinned one", 9},
        {E(E::HostKeyNotPinned{"ssh-ed25519", "SHA256:abc", "ssh-ed25519 AAAA"}),
         "no host key is pinned; the server presented ssh-ed25519 SHA256:abc", 9},
        {E::authenticationRejected({}), "the server refused the credentials (it still lists no method)", 14},
        {E::noAuthenticationMethod({"publickey"}), "the server takes none of the given credentials (it lists publickey)", 14},
        {E(E::UserKeyUnusable{"x"}), "the private key cannot sign (x)", 14},
        {E(E::ChannelOpenFailed{{4}, "busy"}), "the server could not open the connection (reason 4: busy)", 11},
        {E(E::ChannelOpenFailed{{1}, ""}), "the server could not open the connection (reason 1)", 11},
        {E::connectionClosed("closed by Muvelo"), "the connection to the server ended (closed by Muvelo)", 11},
        {E(E::BridgeFailed{"x"}), "the channel could not be handed over (x)", 11},
        {E(E::TimedOut{"the SSH handshake", 20}), "no answer within 20 s to the SSH handshake", 11},
        {E(E::ClosedBeforeIdentification{}), "the server closed the connection before identifying itself", 11},
        {E::integrityCheckFailed(), "a packet from the server failed its integrity check", 5},
        {E(E::HostKeySignatureInvalid{}), "the server's signature does not verify with the host key it presented", 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.plainText(), c.plain);
        EXPECT_EQ(std::string(c.error.what()), "SSH: " + c.plain);
        EXPECT_EQ(c.error.disconnectReason().rawValue, c.reason) << c.plain;
    }
    EXPECT_FALSE(E(E::HostKeyMismatch{"t", "a"}) == E(E::HostKeyMismatch{"t", "b"}));
    EXPECT_FALSE(E(E::ClosedBeforeIdentification{}) == E::integrityCheckFailed());
    EXPECT_EQ(E::integrityCheckFailed(), E::integrityCheckFailed());
}

TEST(SSHError, AlgorithmCategoryRawValues) {
    EXPECT_EQ(sshAlgorithmCategory("MAC"), SSHAlgorithmCategory::mac);
    EXPECT_FALSE(sshAlgorithmCategory("mac"));
    EXPECT_EQ(sshAlgorithmCategory("key exchange"), SSHAlgorithmCategory::keyExchange);
    EXPECT_EQ(sshAlgorithmCategory("host key"), SSHAlgorithmCategory::hostKey);
    EXPECT_FALSE(sshAlgorithmCategory("Cipher"));
}

} // namespace
} // namespace muvelo
