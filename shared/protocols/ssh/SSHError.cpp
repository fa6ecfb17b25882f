/*
 * Turns each SSH failure case into one English sentence and into the code the client gives when it
 * disconnects. Construction runs the visitor over the variant once to fix the prefixed text of the
 * base class, and plainText() runs it again on the stored value for the bare sentence. The reason
 * code is chosen by testing which case the value holds, with a general code for whatever no test
 * matches. The two category functions convert between the enum and the words used inside those
 * sentences.
 */
#include "shared/protocols/ssh/SSHError.h"

#include <utility>

namespace muvelo {

namespace {

// Puts ", " before an item only once some text has been gathered, so {"aes", "chacha"} gives "aes,
// chacha", one item stands alone and an empty list gives empty text.
std::string sshErrorJoined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Also writes the closing parenthesis, so the caller opens one and adds nothing after the call.
// Code 11 with "bye" gives "11: bye)", and with no description "11)".
std::string withDescription(uint32_t code, const std::string& description) {
    return std::to_string(code) + (description.empty() ? "" : ": " + description) + ")";
}

// std::visit needs a matching overload for each alternative of SSHError::Value, so a new case
// without a text here stops the build.
struct SSHErrorText {
    using E = SSHError;
    std::string operator()(const E::NotSSH& e) const {
        return "the server did not answer as an SSH server (it sent \"" + e.text + "\")";
    }
    std::string operator()(const E::UnsupportedProtocolVersion& e) const {
        return "the server speaks another SSH version (" + e.text + ")";
    }
    std::string operator()(const E::MalformedPacket& e) const { return "the server sent a broken packet (" + e.text + ")"; }
    std::string operator()(const E::PacketTooLarge& e) const {
        return "the server sent a packet of " + std::to_string(e.length) + " bytes, over what Muvelo reads";
    }
    std::string operator()(const E::MalformedMessage& e) const {
        // The number is a uint8_t; to_string promotes it, so 94 appears as the digits "94" and not
        // as a character.
        return "the server sent a message " + std::to_string(e.number) + " that does not parse";
    }
    std::string operator()(const E::ProtocolViolation& e) const {
        return "the server broke the SSH protocol (" + e.text + ")";
    }
    std::string operator()(const E::Disconnected& e) const {
        // The parenthesis opened here is closed by withDescription: code 2 with "bad" ends in
        // "(reason 2: bad)".
        return "the server disconnected (reason " + withDescription(e.reason.rawValue, e.description);
    }
    std::string operator()(const E::CryptoFailed& e) const { return "a cryptographic operation failed (" + e.text + ")"; }
    std::string operator()(const E::NoCommonAlgorithm& e) const {
        // rawValue returns a string_view, which + does not join to a literal, hence the conversion
        // to std::string.
        return "the server's " + std::string(rawValue(e.category)) + " algorithms are none Muvelo supports (it offers " +
               sshErrorJoined(e.serverOffers) + ")";
    }
    std::string operator()(const E::KeyExchangeFailed& e) const { return "the key exchange failed (" + e.text + ")"; }
    std::string operator()(const E::HostKeyUnsupported& e) const {
        return "the server's host key is of a type Muvelo does not verify (" + e.text + ")";
    }
    std::string operator()(const E::HostKeyMismatch& e) const {
        return "the server's host key (" + e.type + " " + e.fingerprint + ") is not the pinned one";
    }
    std::string operator()(const E::HostKeyNotPinned& e) const {
        // Leaves out e.line, which callers have to read from the value itself.
        return "no host key is pinned; the server presented " + e.type + " " + e.fingerprint;
    }
    std::string operator()(const E::AuthenticationRejected& e) const {
        // An empty list is worded as "no method", so the parenthesis still reads as a sentence.
        return "the server refused the credentials (it still lists " +
               (e.remainingMethods.empty() ? std::string("no method") : sshErrorJoined(e.remainingMethods)) + ")";
    }
    std::string operator()(const E::NoAuthenticationMethod& e) const {
        return "the server takes none of the given credentials (it lists " + sshErrorJoined(e.serverOffers) + ")";
    }
    std::string operator()(const E::UserKeyUnusable& e) const { return "the private key cannot sign (" + e.text + ")"; }
    std::string operator()(const E::ChannelOpenFailed& e) const {
        return "the server could not open the connection (reason " + withDescription(e.reason.rawValue, e.description);
    }
    std::string operator()(const E::ConnectionClosed& e) const {
        return "the connection to the server ended (" + e.text + ")";
    }
    std::string operator()(const E::BridgeFailed& e) const {
        return "the channel could not be handed over (" + e.text + ")";
    }
    std::string operator()(const E::TimedOut& e) const {
        // The text names what was waited for and ends the sentence: "the SSH handshake" with 30
        // gives "no answer within 30 s to the SSH handshake".
        return "no answer within " + std::to_string(e.seconds) + " s to " + e.text;
    }
    std::string operator()(const E::ClosedBeforeIdentification&) const {
        return "the server closed the connection before identifying itself";
    }
    std::string operator()(const E::IntegrityCheckFailed&) const {
        return "a packet from the server failed its integrity check";
    }
    std::string operator()(const E::HostKeySignatureInvalid&) const {
        return "the server's signature does not verify with the host key it presented";
    }
};

} // namespace

std::string_view rawValue(SSHAlgorithmCategory category) {
    switch (category) {
    case SSHAlgorithmCategory::keyExchange: return "key exchange";
    case SSHAlgorithmCategory::hostKey: return "host key";
    case SSHAlgorithmCategory::cipher: return "cipher";
    case SSHAlgorithmCategory::mac: return "MAC";
    case SSHAlgorithmCategory::compression: return "compression";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "";
}

// Compares against rawValue's own words, so both directions share one spelling. A new category
// must join this list too, or its word gives nullopt.
std::optional<SSHAlgorithmCategory> sshAlgorithmCategory(std::string_view raw) {
    for (auto category : {SSHAlgorithmCategory::keyExchange, SSHAlgorithmCategory::hostKey, SSHAlgorithmCategory::cipher,
                          SSHAlgorithmCategory::mac, SSHAlgorithmCategory::compression}) {
        if (rawValue(category) == raw) return category;
    }
    return std::nullopt;
}

// The base class is initialised before value_, so the visitor reads the value while it is still
// whole and the move comes afterwards.
SSHError::SSHError(Value value) : Error("SSH: " + std::visit(SSHErrorText{}, value)), value_(std::move(value)) {}

SSHError SSHError::authenticationRejected(std::vector<std::string> remainingMethods) {
    return SSHError(AuthenticationRejected{std::move(remainingMethods)});
}

SSHError SSHError::noAuthenticationMethod(std::vector<std::string> serverOffers) {
    return SSHError(NoAuthenticationMethod{std::move(serverOffers)});
}

SSHError SSHError::connectionClosed(std::string text) { return SSHError(ConnectionClosed{std::move(text)}); }
SSHError SSHError::malformedPacket(std::string text) { return SSHError(MalformedPacket{std::move(text)}); }
SSHError SSHError::cryptoFailed(std::string text) { return SSHError(CryptoFailed{std::move(text)}); }
SSHError SSHError::integrityCheckFailed() { return SSHError(IntegrityCheckFailed{}); }

// Built afresh from value_ rather than cut out of what(), so it does not depend on the prefix.
std::string SSHError::plainText() const { return std::visit(SSHErrorText{}, value_); }

// Each case leads to one code, and the groups tested do not overlap. Those not named, such as
// TimedOut, Disconnected or CryptoFailed, fall through to byApplication (11).
SSHDisconnectReason SSHError::disconnectReason() const {
    using R = SSHDisconnectReason;
    if (is<MalformedPacket>() || is<PacketTooLarge>() || is<MalformedMessage>() || is<ProtocolViolation>())
        return {R::protocolError};
    if (is<NoCommonAlgorithm>() || is<KeyExchangeFailed>()) return {R::keyExchangeFailed};
    if (is<IntegrityCheckFailed>()) return {R::macError};
    if (is<HostKeyUnsupported>() || is<HostKeyMismatch>() || is<HostKeyNotPinned>() || is<HostKeySignatureInvalid>())
        return {R::hostKeyNotVerifiable};
    // An unusable private key sends the same code as a refusal but is not one for
    // isCredentialRefusal(), because there the server has refused nothing.
    if (isCredentialRefusal() || is<UserKeyUnusable>()) return {R::noMoreAuthMethodsAvailable};
    return {R::byApplication};
}

bool SSHError::isCredentialRefusal() const { return is<AuthenticationRejected>() || is<NoAuthenticationMethod>(); }

} // namespace muvelo
