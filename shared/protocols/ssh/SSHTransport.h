#pragma once

// The client side of the SSH transport layer of one connection: identification lines, packets through
// the sealer and opener, the first key exchange and every rekey (started by either side), strict key
// exchange, the host-key policy, and holding back upper-layer payloads while keys change. It does no
// input or output: its owner feeds it the bytes that arrive, pulls events, and writes `outbound`.
// One thread at a time.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/protocols/ssh/SSHKeyExchange.h"
#include "shared/protocols/ssh/SSHNegotiation.h"
#include "shared/protocols/ssh/SSHPacket.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

struct SSHHostKeyPolicy {
    std::vector<SSHHostKeyPin> pins;
    bool acceptsAny = false;  // only while no pin is given
    bool fetching = false;    // the connection only fetches the host key

    // Throws SSHError HostKeyMismatch or HostKeyNotPinned.
    void check(const SSHPublicKey& hostKey) const;
};

class SSHTransport {
public:
    struct RekeyLimits {
        uint64_t bytes = 1'073'741'824;  // payload bytes in either direction
        double interval = 3600;          // seconds
        // A rekey the server leaves unfinished this long ends the connection.
        double completionDeadline = 60;
    };

    enum class Stage { notStarted, identification, running, closed, failed };

    struct KeyExchangeCompleted {
        bool initial = false;
        SSHPublicKey hostKey;
        friend bool operator==(const KeyExchangeCompleted&, const KeyExchangeCompleted&) = default;
    };
    struct Payload {
        Bytes bytes;  // message number first
        friend bool operator==(const Payload&, const Payload&) = default;
    };
    struct Disconnected {
        SSHDisconnectReason reason;
        std::string description;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    using Event = std::variant<KeyExchangeCompleted, Payload, Disconnected>;

    SSHTransport(std::string clientIdentification, SSHHostKeyPolicy policy, RekeyLimits limits,
                 ProxyCodecEnvironment environment);

    // Queues the identification line; only from notStarted.
    void start();
    void receive(SSHByteView bytes);
    // The same, keeping the bytes rather than copying them; returns the storage of the read kept before,
    // spent, when there is one (see SSHPacketOpener::feed).
    Bytes receive(Bytes&& bytes);
    // Takes CHANNEL_DATA payloads (message number first) where they were opened, valid only during the
    // call, instead of as Payload events; a payload it does not take (false) comes as an event.
    void setChannelDataSink(std::function<bool(SSHByteView)> sink) { channelDataSink_ = std::move(sink); }
    // Gathering a sink's bytes where they were read, without a copy: see SSHPacketOpener.
    bool gatherInPlace(SSHByteView data) { return opener_.gatherInPlace(data); }
    Bytes takeGathered() { return opener_.takeGathered(); }
    // Bytes received and not yet opened: at most what the payloads still to come from them hold.
    std::size_t unopened() const { return opener_.unopened(); }
    // The next event, or nothing until more bytes come. Throws SSHError; the stage is failed after.
    std::optional<Event> nextEvent();
    // One upper-layer payload, sealed at once or held while keys change. Throws SSHError.
    void send(SSHByteView payload);
    // One payload given in two pieces (a message's head and its data), sealed without joining them.
    void send(SSHByteView head, SSHByteView tail);
    // Starts a rekey when the volume or time limit is reached; ends a rekey the server does not
    // finish within the deadline (TimedOut). Throws SSHError.
    void rekeyIfDue();
    // Queues a DISCONNECT when the binary protocol runs (or failed); the stage becomes closed.
    void disconnect(SSHDisconnectReason reason, std::string_view description);

    // What is sealed is kept in pieces of at most this many bytes (a larger packet has one of its own):
    // the packets a window the server opens releases at once never make one large buffer, which the
    // allocator would map and unmap for every use and grow by copying all of it.
    static constexpr std::size_t outboundPieceBytes = 120 * 1024;

    // Where bulk packets (at least bulkPacketBytes) are sealed: a buffer of the bytes asked for, whose
    // bytes are overwritten. A spent buffer its owner hands back costs no filling before it is written,
    // where new room costs a fill of all of it. Such a packet goes into room of its own unless it fits
    // the bytes the piece being filled holds already.
    using RoomSource = std::function<Bytes(std::size_t)>;
    static constexpr std::size_t bulkPacketBytes = 16 * 1024;
    void setOutboundRoomSource(RoomSource source) { roomSource_ = std::move(source); }

    // Everything sealed and not yet taken, in one buffer.
    Bytes takeOutbound();
    // The same in its pieces, in order, appended to `pieces`.
    void takeOutbound(std::vector<Bytes>& pieces);
    // Room for `room` more bytes in the piece being filled, up to a piece's size, grown by doubling
    // when it must grow; nothing with a room source, which gives bulk packets room of their own.
    void reserveOutbound(std::size_t room);
    // The piece being filled: all that waits to be taken while it fits one piece.
    SSHByteView outbound() const { return SSHByteView(outbound_).first(outboundFill_); }
    const Bytes& preamble() const { return preamble_; }
    Stage stage() const { return stage_; }
    const std::optional<Bytes>& sessionID() const { return sessionID_; }
    const std::optional<std::string>& serverIdentification() const { return serverIdentification_; }
    const std::string& clientIdentification() const { return clientIdentification_; }
    bool strictKEX() const { return strictKEX_; }
    int keyExchangeCount() const { return keyExchangeCount_; }
    bool holdsPayloads() const { return !held_.empty(); }
    // The algorithms of the last completed key exchange.
    const std::optional<SSHNegotiatedAlgorithms>& algorithms() const { return algorithms_; }

private:
    struct Exchange {
        bool isInitial = false;
        SSHKexInit ours;
        Bytes oursPayload;
        std::optional<Bytes> theirsPayload;
        std::optional<SSHNegotiatedAlgorithms> algorithms;
        std::optional<SSHKeyExchange> method;
        std::optional<SSHSessionKeys> keys;
        std::optional<SSHPublicKey> hostKey;
        bool receivedNewKeys = false;
        Date started;
    };

    void handlePayload(SSHByteView payload, uint32_t sequenceNumber);
    void startKeyExchange();
    void handleKexInit(SSHByteView payload);
    void handleKexReply(SSHByteView payload, uint8_t number);
    void handleNewKeys(SSHByteView payload);
    void finishKeyExchangeIfComplete();
    void sealNow(SSHByteView head, SSHByteView tail = {});
    void closePiece();
    std::optional<Event> step();

    std::string clientIdentification_;
    std::optional<std::string> serverIdentification_;
    std::optional<Bytes> sessionID_;
    bool strictKEX_ = false;
    int keyExchangeCount_ = 0;
    SSHHostKeyPolicy policy_;
    RekeyLimits limits_;
    ProxyCodecEnvironment environment_;
    Stage stage_ = Stage::notStarted;
    Bytes preamble_;
    SSHPacketSealer sealer_;
    SSHPacketOpener opener_;
    std::optional<Exchange> exchange_;
    std::vector<Bytes> held_;
    std::vector<Bytes> sealedPieces_;  // full pieces before outbound_
    // The piece being filled: its first outboundFill_ bytes are sealed, the rest is room.
    Bytes outbound_;
    std::size_t outboundFill_ = 0;
    RoomSource roomSource_;
    std::deque<Event> events_;
    bool receivedBeforeFirstKexInit_ = false;
    bool skipsGuessedPacket_ = false;
    uint64_t bytesSent_ = 0;
    uint64_t bytesReceived_ = 0;
    Date lastKeyExchange_;
    std::optional<SSHNegotiatedAlgorithms> algorithms_;
    std::function<bool(SSHByteView)> channelDataSink_;
};

} // namespace muvelo
