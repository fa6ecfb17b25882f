#pragma once

// The SSH messages the client knows, as values, and their payload encoding. Encoding never fails;
// decoding gives nothing for a payload that does not read, and the layer that asked reports
// SSHError MalformedMessage with the payload's first byte.

#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

// A secret (a password, an answer) that never shows itself.
struct SSHSecretText {
    std::string value;
    // "SSHSecretText(<UTF-8 byte count> bytes)"
    std::string description() const;
    friend bool operator==(const SSHSecretText&, const SSHSecretText&) = default;
};

struct SSHExtension {
    std::string name;
    Bytes value;
    friend bool operator==(const SSHExtension&, const SSHExtension&) = default;

    // The last "server-sig-algs" entry's names (empty names dropped), or nothing without one.
    static std::optional<std::vector<std::string>> serverSignatureAlgorithms(const std::vector<SSHExtension>& extensions);
};

struct SSHKexInit {
    Bytes cookie;  // 16 bytes on the wire
    std::vector<std::string> kexAlgorithms;
    std::vector<std::string> hostKeyAlgorithms;
    std::vector<std::string> ciphersClientToServer;
    std::vector<std::string> ciphersServerToClient;
    std::vector<std::string> macsClientToServer;
    std::vector<std::string> macsServerToClient;
    std::vector<std::string> compressionClientToServer;
    std::vector<std::string> compressionServerToClient;
    std::vector<std::string> languagesClientToServer;
    std::vector<std::string> languagesServerToClient;
    bool firstKexPacketFollows = false;
    friend bool operator==(const SSHKexInit&, const SSHKexInit&) = default;

    // The whole message, number 20 first, as the exchange hash takes it.
    void append(Bytes& out) const;
};

struct SSHKeyExchangeReply {
    Bytes hostKey;
    Bytes serverPublic;
    Bytes signature;
    friend bool operator==(const SSHKeyExchangeReply&, const SSHKeyExchangeReply&) = default;
};

struct SSHUserAuthRequest {
    struct Password {
        SSHSecretText password;
        friend bool operator==(const Password&, const Password&) = default;
    };
    struct PublicKey {
        std::string algorithm;
        Bytes publicKey;
        std::optional<Bytes> signature;
        friend bool operator==(const PublicKey&, const PublicKey&) = default;
    };
    struct KeyboardInteractive {
        std::string submethods;
        friend bool operator==(const KeyboardInteractive&, const KeyboardInteractive&) = default;
    };
    struct Other {
        std::string name;
        Bytes data;
        friend bool operator==(const Other&, const Other&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    using Method = std::variant<Password, PublicKey, KeyboardInteractive, Other, None>;

    std::string user;
    std::string service;
    Method method;
    friend bool operator==(const SSHUserAuthRequest&, const SSHUserAuthRequest&) = default;
};

struct SSHInfoRequest {
    struct Prompt {
        std::string text;
        bool echo = false;
        friend bool operator==(const Prompt&, const Prompt&) = default;
    };
    std::string name;
    std::string instruction;
    std::vector<Prompt> prompts;
    friend bool operator==(const SSHInfoRequest&, const SSHInfoRequest&) = default;
};

struct SSHChannelOpen {
    struct DirectTCPIP {
        std::string host;
        uint32_t port = 0;
        std::string originatorAddress;
        uint32_t originatorPort = 0;
        friend bool operator==(const DirectTCPIP&, const DirectTCPIP&) = default;
    };
    struct Other {
        std::string type;
        Bytes data;
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Kind = std::variant<DirectTCPIP, Other>;

    Kind kind;
    uint32_t senderChannel = 0;
    uint32_t initialWindowSize = 0;
    uint32_t maximumPacketSize = 0;
    friend bool operator==(const SSHChannelOpen&, const SSHChannelOpen&) = default;
};

struct SSHChannelOpenConfirmation {
    uint32_t recipientChannel = 0;
    uint32_t senderChannel = 0;
    uint32_t initialWindowSize = 0;
    uint32_t maximumPacketSize = 0;
    Bytes data;
    friend bool operator==(const SSHChannelOpenConfirmation&, const SSHChannelOpenConfirmation&) = default;
};

// Bodies that several message numbers share; the number keeps the cases apart.
template <uint8_t N> struct SSHEmptyBody {
    friend bool operator==(const SSHEmptyBody&, const SSHEmptyBody&) = default;
};
template <uint8_t N> struct SSHDataBody {
    Bytes data;
    friend bool operator==(const SSHDataBody&, const SSHDataBody&) = default;
};
template <uint8_t N> struct SSHTextBody {
    std::string text;
    friend bool operator==(const SSHTextBody&, const SSHTextBody&) = default;
};
template <uint8_t N> struct SSHChannelBody {
    uint32_t recipientChannel = 0;
    friend bool operator==(const SSHChannelBody&, const SSHChannelBody&) = default;
};

struct SSHMessage {
    struct Disconnect {
        SSHDisconnectReason reason;
        std::string description;
        friend bool operator==(const Disconnect&, const Disconnect&) = default;
    };
    using Ignore = SSHDataBody<2>;  // string data
    struct Unimplemented {
        uint32_t sequenceNumber = 0;
        friend bool operator==(const Unimplemented&, const Unimplemented&) = default;
    };
    struct Debug {
        bool alwaysDisplay = false;
        std::string message;
        friend bool operator==(const Debug&, const Debug&) = default;
    };
    using ServiceRequest = SSHTextBody<5>;
    using ServiceAccept = SSHTextBody<6>;
    struct ExtInfo {
        std::vector<SSHExtension> extensions;
        friend bool operator==(const ExtInfo&, const ExtInfo&) = default;
    };
    using KeyExchangeInit = SSHDataBody<30>;  // the client's public value
    struct UserAuthFailure {
        std::vector<std::string> methods;
        bool partialSuccess = false;
        friend bool operator==(const UserAuthFailure&, const UserAuthFailure&) = default;
    };
    using UserAuthBanner = SSHTextBody<53>;
    using UserAuthPasswordChangeRequest = SSHTextBody<60>;  // the prompt
    struct UserAuthInfoResponse {
        std::vector<SSHSecretText> responses;
        friend bool operator==(const UserAuthInfoResponse&, const UserAuthInfoResponse&) = default;
    };
    struct GlobalRequest {
        std::string name;
        bool wantReply = false;
        Bytes data;
        friend bool operator==(const GlobalRequest&, const GlobalRequest&) = default;
    };
    using RequestSuccess = SSHDataBody<81>;  // the rest of the payload
    struct ChannelOpenFailure {
        uint32_t recipientChannel = 0;
        SSHChannelOpenFailureReason reason;
        std::string description;
        friend bool operator==(const ChannelOpenFailure&, const ChannelOpenFailure&) = default;
    };
    struct ChannelWindowAdjust {
        uint32_t recipientChannel = 0;
        uint32_t bytes = 0;
        friend bool operator==(const ChannelWindowAdjust&, const ChannelWindowAdjust&) = default;
    };
    struct ChannelData {
        uint32_t recipientChannel = 0;
        Bytes data;
        friend bool operator==(const ChannelData&, const ChannelData&) = default;
    };
    struct ChannelExtendedData {
        uint32_t recipientChannel = 0;
        uint32_t type = 0;
        Bytes data;
        friend bool operator==(const ChannelExtendedData&, const ChannelExtendedData&) = default;
    };
    using ChannelEOF = SSHChannelBody<96>;
    using ChannelClose = SSHChannelBody<97>;
    struct ChannelRequest {
        uint32_t recipientChannel = 0;
        std::string type;
        bool wantReply = false;
        Bytes data;
        friend bool operator==(const ChannelRequest&, const ChannelRequest&) = default;
    };
    using ChannelSuccess = SSHChannelBody<99>;
    using ChannelFailure = SSHChannelBody<100>;
    using Ping = SSHDataBody<192>;
    using Pong = SSHDataBody<193>;
    struct Unknown {
        uint8_t number = 0;
        Bytes payload;  // the whole payload, number included
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    using NewKeys = SSHEmptyBody<21>;
    using UserAuthSuccess = SSHEmptyBody<52>;
    using RequestFailure = SSHEmptyBody<82>;

    using Value = std::variant<Disconnect, Ignore, Unimplemented, Debug, ServiceRequest, ServiceAccept, ExtInfo, SSHKexInit,
                               KeyExchangeInit, SSHKeyExchangeReply, SSHUserAuthRequest, UserAuthFailure, UserAuthBanner,
                               SSHInfoRequest, UserAuthPasswordChangeRequest, UserAuthInfoResponse, GlobalRequest,
                               RequestSuccess, SSHChannelOpen, SSHChannelOpenConfirmation, ChannelOpenFailure,
                               ChannelWindowAdjust, ChannelData, ChannelExtendedData, ChannelEOF, ChannelClose,
                               ChannelRequest, ChannelSuccess, ChannelFailure, Ping, Pong, Unknown, NewKeys,
                               UserAuthSuccess, RequestFailure>;

    Value value;

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    Bytes encoded() const;
    // expectingInfoRequest: a keyboard-interactive request is in flight, so number 60 is an info
    // request rather than a password change request.
    static std::optional<SSHMessage> decode(SSHByteView payload, bool expectingInfoRequest = false);
    // The same, taking the payload over: channel data keeps the payload's own buffer, its head cut off
    // in place, so that a download's bytes are not copied once more per packet.
    static std::optional<SSHMessage> decodeTaking(Bytes&& payload, bool expectingInfoRequest = false);
    // The 33 numbers of the messages above; others are answered with SSH_MSG_UNIMPLEMENTED.
    static const std::array<bool, 256>& knownNumbers();

    friend bool operator==(const SSHMessage&, const SSHMessage&) = default;
};

} // namespace muvelo
