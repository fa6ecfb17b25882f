#pragma once

// The client's protocol state above the transport: the "ssh-userauth" service after the first key
// exchange, user authentication, the server's host key and extensions, global requests, and the
// connection-protocol messages handed to the connection. A session made only to learn the server's
// host key ends once the first key exchange has completed. No input or output of its own.

#include "shared/protocols/ssh/SSHAuthentication.h"
#include "shared/protocols/ssh/SSHClientConfiguration.h"
#include "shared/protocols/ssh/SSHTransport.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

class SSHClientSession {
public:
    struct Established {
        SSHPublicKey hostKey;
        friend bool operator==(const Established&, const Established&) = default;
    };
    struct HostKeyFetched {
        SSHPublicKey hostKey;
        friend bool operator==(const HostKeyFetched&, const HostKeyFetched&) = default;
    };
    struct Extensions {
        std::vector<SSHExtension> extensions;
        friend bool operator==(const Extensions&, const Extensions&) = default;
    };
    struct Message {
        SSHMessage message;
        friend bool operator==(const Message&, const Message&) = default;
    };
    using Disconnected = SSHTransport::Disconnected;
    struct Authenticated {
        friend bool operator==(const Authenticated&, const Authenticated&) = default;
    };
    using Event = std::variant<Established, HostKeyFetched, Extensions, Message, Disconnected, Authenticated>;

    // Throws SSHError UserKeyUnusable for a private key that cannot sign.
    explicit SSHClientSession(const SSHClientConfiguration& configuration);

    void start() { transport_.start(); }
    // The next event, or nothing until more bytes come. Throws SSHError; the session is finished after.
    std::optional<Event> nextEvent();
    // A connection-protocol message (numbers 80 to 127), only once authenticated. Throws SSHError.
    void send(const SSHMessage& message);
    // CHANNEL_DATA without encoding the data into a message first. Throws SSHError.
    void sendChannelData(uint32_t recipientChannel, SSHByteView data);
    void disconnect(SSHDisconnectReason reason, std::string_view description);

    // Takes the data of open channels as (local channel, bytes) where it was opened, valid only during
    // the call, instead of as Message events; data it does not take (false) comes as a Message.
    // Throws SSHError to end the session.
    void setChannelDataSink(std::function<bool(uint32_t, SSHByteView)> sink);
    SSHTransport& transport() { return transport_; }
    const SSHTransport& transport() const { return transport_; }
    const std::optional<SSHPublicKey>& hostKey() const { return hostKey_; }
    const std::vector<SSHExtension>& extensions() const { return extensions_; }
    bool isAuthenticated() const { return phase_ == Phase::authenticated; }
    bool isFinished() const { return phase_ == Phase::finished; }

private:
    enum class Phase { keyExchange, serviceRequest, authenticating, authenticated, finished };

    std::optional<Event> step();
    void handleTransportEvent(SSHTransport::Event event);
    void handleMessage(Bytes payload);
    bool takeChannelData(SSHByteView payload);
    void continueAuthentication(const SSHMessage& message);

    SSHClientConfiguration::Purpose purpose_;
    SSHTransport transport_;
    SSHAuthentication authentication_;
    Phase phase_ = Phase::keyExchange;
    std::deque<Event> events_;
    std::function<bool(uint32_t, SSHByteView)> channelDataSink_;
    std::optional<SSHPublicKey> hostKey_;
    std::vector<SSHExtension> extensions_;
};

} // namespace muvelo
