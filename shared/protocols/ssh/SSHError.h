/*
 * Models an SSH failure as a variant with one small struct per case, so code can branch on the
 * case and its fields instead of parsing text. SSHError wraps that variant in an exception whose
 * message is made from it at construction. Callers build one from a case struct or through a named
 * factory, then ask is<Case>() or value() for details. Text, disconnect code and credential check
 * are all derived from the same value, so they agree with each other.
 */
#pragma once

// Every failure of the SSH client, with the text it shows and the reason code the client sends when
// the failure ends a connection.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

// A reason code of SSH_MSG_DISCONNECT. Codes from a server are carried as they came.
struct SSHDisconnectReason {
    // A plain integer rather than an enum, so a code without a constant below is kept and printed
    // unchanged. The default 0 matches none of the constants.
    uint32_t rawValue = 0;
    static constexpr uint32_t protocolError = 2;
    static constexpr uint32_t keyExchangeFailed = 3;
    static constexpr uint32_t macError = 5;
    static constexpr uint32_t hostKeyNotVerifiable = 9;
    static constexpr uint32_t byApplication = 11;
    static constexpr uint32_t noMoreAuthMethodsAvailable = 14;
    // Compares the number alone, so a code received as 2 equals {protocolError}.
    friend bool operator==(const SSHDisconnectReason&, const SSHDisconnectReason&) = default;
};

// A reason code of SSH_MSG_CHANNEL_OPEN_FAILURE; 4 is a resource shortage.
struct SSHChannelOpenFailureReason {
    // Numbered apart from SSHDisconnectReason; the separate type keeps a code of one kind from
    // being passed as the other.
    uint32_t rawValue = 0;
    static constexpr uint32_t resourceShortage = 4;
    friend bool operator==(const SSHChannelOpenFailureReason&, const SSHChannelOpenFailureReason&) = default;
};

// A new enumerator needs its word in rawValue() and a place in the list that
// sshAlgorithmCategory() searches.
enum class SSHAlgorithmCategory { keyExchange, hostKey, cipher, mac, compression };
// "key exchange", "host key", "cipher", "MAC", "compression".
std::string_view rawValue(SSHAlgorithmCategory category);
// Exactly the five raw values, case-sensitive.
std::optional<SSHAlgorithmCategory> sshAlgorithmCategory(std::string_view raw);

// Offers no way to alter the value in place, which keeps the message of the base class in step
// with it. Adding a case means a struct with equality, an entry in Value and a text in the
// visitor; it also gets the general disconnect code unless disconnectReason() names it.
class SSHError : public Error {
public:
    // The text is what the server sent, and the message shows it in quotes.
    struct NotSSH { std::string text; friend bool operator==(const NotSSH&, const NotSSH&) = default; };
    struct UnsupportedProtocolVersion {
        std::string text;
        friend bool operator==(const UnsupportedProtocolVersion&, const UnsupportedProtocolVersion&) = default;
    };
    struct MalformedPacket {
        std::string text;
        friend bool operator==(const MalformedPacket&, const MalformedPacket&) = default;
    };
    // Holds the length as a number, which the message prints in decimal bytes.
    struct PacketTooLarge {
        uint64_t length = 0;
        friend bool operator==(const PacketTooLarge&, const PacketTooLarge&) = default;
    };
    struct MalformedMessage {
        uint8_t number = 0;
        friend bool operator==(const MalformedMessage&, const MalformedMessage&) = default;
    };
    struct ProtocolViolation {
        std::string text;
        friend bool operator==(const ProtocolViolation&, const ProtocolViolation&) = default;
    };
    // The server ended the connection itself; its code and words are kept for the message. They do
    // not decide what disconnectReason() returns, which is byApplication for this case.
    struct Disconnected {
        SSHDisconnectReason reason;
        std::string description;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    struct CryptoFailed {
        std::string text;
        friend bool operator==(const CryptoFailed&, const CryptoFailed&) = default;
    };
    // serverOffers lists the server's names for this one category, and the message joins them in
    // the order given.
    struct NoCommonAlgorithm {
        SSHAlgorithmCategory category = SSHAlgorithmCategory::keyExchange;
        std::vector<std::string> serverOffers;
        friend bool operator==(const NoCommonAlgorithm&, const NoCommonAlgorithm&) = default;
    };
    struct KeyExchangeFailed {
        std::string text;
        friend bool operator==(const KeyExchangeFailed&, const KeyExchangeFailed&) = default;
    };
    struct HostKeyUnsupported {
        std::string text;
        friend bool operator==(const HostKeyUnsupported&, const HostKeyUnsupported&) = default;
    };
    // A key was pinned and the server presented another; HostKeyNotPinned is for when there was
    // none to compare with. Both lead to the same disconnect code.
    struct HostKeyMismatch {
        std::string type;
        std::string fingerprint;
        friend bool operator==(const HostKeyMismatch&, const HostKeyMismatch&) = default;
    };
    struct HostKeyNotPinned {
        std::string type;
        std::string fingerprint;
        // Takes part in equality although no message contains it, so two errors with the same type
        // and fingerprint but different lines are unequal.
        std::string line;  // never shown
        friend bool operator==(const HostKeyNotPinned&, const HostKeyNotPinned&) = default;
    };
    // The server turned down credentials, and these are the methods it still lists; the list may
    // be empty.
    struct AuthenticationRejected {
        std::vector<std::string> remainingMethods;
        friend bool operator==(const AuthenticationRejected&, const AuthenticationRejected&) = default;
    };
    // Differs from AuthenticationRejected in that none of the given credentials fits a method the
    // server lists. isCredentialRefusal() is true for both.
    struct NoAuthenticationMethod {
        std::vector<std::string> serverOffers;
        friend bool operator==(const NoAuthenticationMethod&, const NoAuthenticationMethod&) = default;
    };
    struct UserKeyUnusable {
        std::string text;
        friend bool operator==(const UserKeyUnusable&, const UserKeyUnusable&) = default;
    };
    // Concerns opening one channel, with the server's code and description; the message words them
    // in the same form as Disconnected.
    struct ChannelOpenFailed {
        SSHChannelOpenFailureReason reason;
        std::string description;
        friend bool operator==(const ChannelOpenFailed&, const ChannelOpenFailed&) = default;
    };
    struct ConnectionClosed {
        std::string text;
        friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
    };
    struct BridgeFailed {
        std::string text;
        friend bool operator==(const BridgeFailed&, const BridgeFailed&) = default;
    };
    // Aggregate order is text, then seconds, though the message prints the seconds first. The
    // seconds are whole, so a fractional timeout has to be converted before it is stored.
    struct TimedOut {
        std::string text;
        int64_t seconds = 0;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    // Has no fields, so any two are equal. The operator is still needed, as comparing variants
    // requires one on each alternative.
    struct ClosedBeforeIdentification {
        friend bool operator==(const ClosedBeforeIdentification&, const ClosedBeforeIdentification&) = default;
    };
    struct IntegrityCheckFailed {
        friend bool operator==(const IntegrityCheckFailed&, const IntegrityCheckFailed&) = default;
    };
    struct HostKeySignatureInvalid {
        friend bool operator==(const HostKeySignatureInvalid&, const HostKeySignatureInvalid&) = default;
    };
    using Value = std::variant<NotSSH, UnsupportedProtocolVersion, MalformedPacket, PacketTooLarge, MalformedMessage,
                               ProtocolViolation, Disconnected, CryptoFailed, NoCommonAlgorithm, KeyExchangeFailed,
                               HostKeyUnsupported, HostKeyMismatch, HostKeyNotPinned, AuthenticationRejected,
                               NoAuthenticationMethod, UserKeyUnusable, ChannelOpenFailed, ConnectionClosed, BridgeFailed,
                               TimedOut, ClosedBeforeIdentification, IntegrityCheckFailed, HostKeySignatureInvalid>;

    // Explicit, so a bare Value does not silently turn into an error. The message is composed
    // here, once.
    explicit SSHError(Value value);

    // The factories take their argument by value and move it into the case, so a caller can hand
    // over a temporary without a copy.
    static SSHError authenticationRejected(std::vector<std::string> remainingMethods);
    static SSHError noAuthenticationMethod(std::vector<std::string> serverOffers);
    static SSHError connectionClosed(std::string text);
    static SSHError malformedPacket(std::string text);
    static SSHError cryptoFailed(std::string text);
    static SSHError integrityCheckFailed();

    // Refers into this object, so the reference must not outlive the error.
    const Value& value() const { return value_; }
    // Case has to be one of the alternatives of Value; any other type fails to compile rather than
    // giving false.
    template <class Case> bool is() const { return std::holds_alternative<Case>(value_); }
    // The text without the "SSH: " that what() begins with.
    std::string plainText() const;
    // What the client sends in SSH_MSG_DISCONNECT when this error ends the connection.
    SSHDisconnectReason disconnectReason() const;
    // The server refused the credentials: new connections with them would be refused too.
    bool isCredentialRefusal() const;

    // Equal when both hold the same case with equal fields. The base text is not compared, as it
    // follows from the value.
    friend bool operator==(const SSHError& a, const SSHError& b) { return a.value_ == b.value_; }

private:
    // The source of everything the class reports; changing it after construction would leave
    // what() with the old text.
    Value value_;
};

} // namespace muvelo
