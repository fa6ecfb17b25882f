#include "shared/protocols/ssh/SSHTransport.h"

#include "shared/protocols/ssh/SSHIdentification.h"

#include <cmath>

namespace muvelo {

namespace {

constexpr uint8_t msgDisconnect = 1;
constexpr uint8_t msgUnimplemented = 3;
constexpr uint8_t msgKexInit = 20;
constexpr uint8_t msgNewKeys = 21;
constexpr uint8_t msgKexReply = 31;

bool isKeyExchangeNumber(uint8_t n) { return n >= 30 && n <= 49; }

[[noreturn]] void violation(std::string text) { throw SSHError(SSHError::ProtocolViolation{std::move(text)}); }

std::string numbered(std::string_view before, uint8_t n, std::string_view after) {
    return std::string(before) + std::to_string(n) + std::string(after);
}

} // namespace

void SSHHostKeyPolicy::check(const SSHPublicKey& hostKey) const {
    const std::string type = hostKey.kind.typeName();
    if (!pins.empty()) {
        for (const SSHHostKeyPin& pin : pins) {
            if (pin.matches(hostKey.blob)) return;
        }
        throw SSHError(SSHError::HostKeyMismatch{type, sshFingerprint(hostKey.blob)});
    }
    if (acceptsAny || fetching) return;
    throw SSHError(SSHError::HostKeyNotPinned{type, sshFingerprint(hostKey.blob), type + " " + base64Encoded(hostKey.blob)});
}

SSHTransport::SSHTransport(std::string clientIdentification, SSHHostKeyPolicy policy, RekeyLimits limits,
                           ProxyCodecEnvironment environment)
    : clientIdentification_(std::move(clientIdentification)),
      policy_(std::move(policy)),
      limits_(limits),
      environment_(std::move(environment)),
      lastKeyExchange_(environment_.now()) {
    sealer_.environment = environment_;
}

void SSHTransport::start() {
    if (stage_ != Stage::notStarted) return;
    stage_ = Stage::identification;
    outbound_.resize(outboundFill_);
    outbound_.insert(outbound_.end(), clientIdentification_.begin(), clientIdentification_.end());
    outbound_.push_back('\r');
    outbound_.push_back('\n');
    outboundFill_ = outbound_.size();
}

void SSHTransport::receive(SSHByteView bytes) {
    if (stage_ == Stage::identification) {
        preamble_.insert(preamble_.end(), bytes.begin(), bytes.end());
    } else if (stage_ == Stage::running) {
        opener_.feed(bytes);
    }
}

Bytes SSHTransport::receive(Bytes&& bytes) {
    if (stage_ == Stage::running) return opener_.feed(std::move(bytes));
    receive(SSHByteView(bytes));
    return Bytes();
}

Bytes SSHTransport::takeOutbound() {
    outbound_.resize(std::exchange(outboundFill_, 0));
    Bytes out;
    if (sealedPieces_.empty()) {
        out.swap(outbound_);
        return out;
    }
    std::size_t total = outbound_.size();
    for (const Bytes& piece : sealedPieces_) total += piece.size();
    out.reserve(total);
    for (const Bytes& piece : sealedPieces_) out.insert(out.end(), piece.begin(), piece.end());
    out.insert(out.end(), outbound_.begin(), outbound_.end());
    sealedPieces_.clear();
    outbound_ = Bytes();
    return out;
}

void SSHTransport::takeOutbound(std::vector<Bytes>& pieces) {
    for (Bytes& piece : sealedPieces_) pieces.push_back(std::move(piece));
    sealedPieces_.clear();
    // Room with nothing sealed in it yet stays for the next packet.
    if (outboundFill_ == 0) return;
    outbound_.resize(std::exchange(outboundFill_, 0));
    pieces.push_back(std::exchange(outbound_, Bytes()));
}

void SSHTransport::reserveOutbound(std::size_t room) {
    if (roomSource_) return;
    const std::size_t size = outboundFill_;
    const std::size_t wanted = std::min(size + room, std::max(size, outboundPieceBytes));
    if (outbound_.capacity() >= wanted) return;
    outbound_.resize(size);  // what lies past the sealed bytes need not be copied
    outbound_.reserve(std::min(std::max(wanted, 2 * outbound_.capacity()), std::max(wanted, outboundPieceBytes)));
}

void SSHTransport::closePiece() {
    outbound_.resize(std::exchange(outboundFill_, 0));
    sealedPieces_.push_back(std::exchange(outbound_, Bytes()));
}

std::optional<SSHTransport::Event> SSHTransport::nextEvent() {
    try {
        return step();
    } catch (const SSHError&) {
        stage_ = Stage::failed;
        throw;
    }
}

std::optional<SSHTransport::Event> SSHTransport::step() {
    for (;;) {
        if (!events_.empty()) {
            Event event = std::move(events_.front());
            events_.pop_front();
            return event;
        }
        if (stage_ == Stage::identification) {
            auto parsed = parseSSHIdentification(preamble_);
            if (!parsed) return std::nullopt;
            if (auto* error = std::get_if<SSHError>(&*parsed)) throw *error;
            const auto& line = std::get<SSHIdentificationLine>(*parsed);
            serverIdentification_ = line.line;
            stage_ = Stage::running;
            opener_.feed(SSHByteView(preamble_).subspan(line.consumed));
            preamble_.clear();
            startKeyExchange();
            continue;
        }
        if (stage_ != Stage::running) return std::nullopt;
        auto next = opener_.nextPayloadView();
        if (!next) return std::nullopt;
        bytesReceived_ += next->first.size();
        handlePayload(next->first, next->second);
        if (stage_ == Stage::running) rekeyIfDue();
    }
}

void SSHTransport::handlePayload(SSHByteView payload, uint32_t sequenceNumber) {
    if (skipsGuessedPacket_) {
        skipsGuessedPacket_ = false;
        return;
    }
    const uint8_t n = payload.front();
    if (keyExchangeCount_ == 0) {
        if (strictKEX_ && n != msgKexInit && n != msgNewKeys && !isKeyExchangeNumber(n)) {
            violation(numbered("message ", n, " during the first key exchange, under strict KEX"));
        }
        if ((!exchange_ || !exchange_->theirsPayload) && n != msgKexInit) receivedBeforeFirstKexInit_ = true;
    }
    if (exchange_ && exchange_->theirsPayload && !exchange_->receivedNewKeys &&
        (n == 0 || n == 5 || n == 6 || n >= 50)) {
        violation(numbered("message ", n, " between the server's KEXINIT and its NEWKEYS"));
    }
    if (n == msgKexInit) return handleKexInit(payload);
    if (n == msgNewKeys) return handleNewKeys(payload);
    if (isKeyExchangeNumber(n)) return handleKexReply(payload, n);
    switch (n) {
    case msgDisconnect: {
        auto message = SSHMessage::decode(payload);
        const auto* disconnect = message ? message->as<SSHMessage::Disconnect>() : nullptr;
        if (!disconnect) throw SSHError(SSHError::MalformedMessage{msgDisconnect});
        stage_ = Stage::closed;
        events_.push_back(Disconnected{disconnect->reason, disconnect->description});
        return;
    }
    case 2:
    case 3:
    case 4:
    case 192:
    case 193: return;
    default: break;
    }
    if (SSHMessage::knownNumbers()[n]) {
        if (keyExchangeCount_ < 1) violation(numbered("message ", n, " before the first key exchange ended"));
        constexpr uint8_t msgChannelData = 94;
        if (n == msgChannelData && channelDataSink_ && channelDataSink_(payload)) return;
        events_.push_back(Payload{Bytes(payload.begin(), payload.end())});
        return;
    }
    Bytes unimplemented{msgUnimplemented};
    sshAppendUInt32(unimplemented, sequenceNumber);
    sealNow(unimplemented);
}

void SSHTransport::sealNow(SSHByteView head, SSHByteView tail) {
    const std::size_t packet = sealer_.packetLength(head.size() + tail.size());
    if (roomSource_ && packet >= bulkPacketBytes) {
        // Sealed only over bytes the piece holds already: growing it would fill the room first.
        if (outboundFill_ > 0 && outboundFill_ + packet > outbound_.size()) closePiece();
        if (outboundFill_ == 0 && outbound_.size() < packet) outbound_ = roomSource_(packet);
    } else {
        if (outboundFill_ > 0 && outboundFill_ + packet > outboundPieceBytes) {
            closePiece();
            outbound_.reserve(std::max(packet, outboundPieceBytes));
        }
        // A piece that was reserved small grows to a piece's size at most, never past it by doubling.
        reserveOutbound(packet);
    }
    outboundFill_ = sealer_.sealInto(outbound_, outboundFill_, head, tail);
    bytesSent_ += head.size() + tail.size();
}

void SSHTransport::startKeyExchange() {
    const bool isInitial = keyExchangeCount_ == 0;
    Exchange exchange;
    exchange.isInitial = isInitial;
    exchange.ours = sshClientOffer(hostKeyAlgorithmOffer(policy_.pins), isInitial, environment_);
    exchange.ours.append(exchange.oursPayload);
    exchange.started = environment_.now();
    exchange_ = std::move(exchange);
    sealNow(exchange_->oursPayload);
}

void SSHTransport::handleKexInit(SSHByteView payload) {
    auto message = SSHMessage::decode(payload);
    const auto* theirs = message ? message->as<SSHKexInit>() : nullptr;
    if (!theirs) throw SSHError(SSHError::MalformedMessage{msgKexInit});
    if (!exchange_) startKeyExchange();
    if (exchange_->theirsPayload) violation("a second KEXINIT in one key exchange");
    auto algorithms = SSHNegotiatedAlgorithms::negotiate(exchange_->ours, *theirs, exchange_->isInitial);
    if (exchange_->isInitial) {
        strictKEX_ = algorithms.strictKEX;
        if (strictKEX_ && receivedBeforeFirstKexInit_) {
            violation("the server's KEXINIT was not its first message, under strict KEX");
        }
    }
    SSHKeyExchange method(algorithms.keyExchange);
    exchange_->theirsPayload = Bytes(payload.begin(), payload.end());
    exchange_->algorithms = algorithms;
    exchange_->method.emplace(std::move(method));
    skipsGuessedPacket_ = algorithms.ignoresServersGuess;
    sealNow(SSHMessage{SSHMessage::KeyExchangeInit{exchange_->method->clientPublic()}}.encoded());
}

void SSHTransport::handleKexReply(SSHByteView payload, uint8_t number) {
    if (!exchange_ || !exchange_->method || !exchange_->algorithms || !exchange_->theirsPayload || exchange_->keys ||
        !serverIdentification_ || number != msgKexReply) {
        violation(numbered("key exchange message ", number, " out of place"));
    }
    auto message = SSHMessage::decode(payload);
    const auto* reply = message ? message->as<SSHKeyExchangeReply>() : nullptr;
    if (!reply) throw SSHError(SSHError::MalformedMessage{msgKexReply});
    const SSHKeyExchangeTranscript transcript{clientIdentification_, *serverIdentification_, exchange_->oursPayload,
                                              *exchange_->theirsPayload};
    auto result = exchange_->method->finish(*reply, transcript, exchange_->algorithms->hostKey);
    // Before anything sealed with the new keys leaves.
    policy_.check(result.hostKey);
    const Bytes& sessionID = sessionID_ ? *sessionID_ : result.exchangeHash;
    auto keys = SSHSessionKeys::derive(*exchange_->algorithms, result.sharedSecret, result.exchangeHash, sessionID);
    if (!sessionID_) sessionID_ = result.exchangeHash;
    sealNow(Bytes{msgNewKeys});
    sealer_.cipher = SSHPacketCipher(keys.clientToServer);
    if (strictKEX_) {
        if (exchange_->isInitial && sealer_.hasWrapped) {
            violation("the sequence number wrapped during the first key exchange");
        }
        sealer_.sequenceNumber = 0;
        sealer_.hasWrapped = false;
    }
    exchange_->keys = std::move(keys);
    exchange_->hostKey = std::move(result.hostKey);
    std::vector<Bytes> held;
    held.swap(held_);
    for (const Bytes& payloadHeld : held) sealNow(payloadHeld);
    finishKeyExchangeIfComplete();
}

void SSHTransport::handleNewKeys(SSHByteView payload) {
    if (payload.size() != 1 || !exchange_ || !exchange_->keys || exchange_->receivedNewKeys) {
        violation("NEWKEYS out of place");
    }
    opener_.cipher = SSHPacketCipher(exchange_->keys->serverToClient);
    if (strictKEX_) {
        if (exchange_->isInitial && opener_.hasWrapped) {
            violation("the sequence number wrapped during the first key exchange");
        }
        opener_.sequenceNumber = 0;
        opener_.hasWrapped = false;
    }
    exchange_->receivedNewKeys = true;
    finishKeyExchangeIfComplete();
}

void SSHTransport::finishKeyExchangeIfComplete() {
    if (!exchange_ || !exchange_->keys || !exchange_->hostKey || !exchange_->receivedNewKeys) return;
    Exchange done = std::move(*exchange_);
    exchange_.reset();
    ++keyExchangeCount_;
    bytesSent_ = 0;
    bytesReceived_ = 0;
    lastKeyExchange_ = environment_.now();
    algorithms_ = done.algorithms;
    events_.push_back(KeyExchangeCompleted{done.isInitial, std::move(*done.hostKey)});
}

void SSHTransport::send(SSHByteView payload) { send(payload, {}); }

void SSHTransport::send(SSHByteView head, SSHByteView tail) {
    if (stage_ != Stage::identification && stage_ != Stage::running) {
        throw SSHError::connectionClosed("the session is closed");
    }
    if (!sessionID_ || (exchange_ && !exchange_->keys)) {
        Bytes& held = held_.emplace_back(head.begin(), head.end());
        held.insert(held.end(), tail.begin(), tail.end());
        return;
    }
    sealNow(head, tail);
    rekeyIfDue();
}

void SSHTransport::rekeyIfDue() {
    if (stage_ != Stage::running || keyExchangeCount_ < 1) return;
    const Date now = environment_.now();
    if (exchange_) {
        // The clock is read on every packet and on the owner's periodic check, so a server that
        // starts or accepts a rekey and then goes quiet cannot hold the connection forever.
        const double deadline = std::isfinite(limits_.completionDeadline) && limits_.completionDeadline > 0
                                    ? limits_.completionDeadline
                                    : RekeyLimits{}.completionDeadline;
        if (now.timeIntervalSince(exchange_->started) >= deadline) {
            stage_ = Stage::failed;
            throw SSHError(SSHError::TimedOut{"the rekey", static_cast<int64_t>(deadline)});
        }
        return;
    }
    if (bytesSent_ >= limits_.bytes || bytesReceived_ >= limits_.bytes ||
        now.timeIntervalSince(lastKeyExchange_) >= limits_.interval) {
        startKeyExchange();
    }
}

void SSHTransport::disconnect(SSHDisconnectReason reason, std::string_view description) {
    if (stage_ == Stage::running || stage_ == Stage::failed) {
        try {
            sealNow(SSHMessage{SSHMessage::Disconnect{reason, std::string(description)}}.encoded());
        } catch (const SSHError&) {
            // The connection ends either way; a goodbye that cannot be sealed is left out.
        }
    }
    stage_ = Stage::closed;
}

} // namespace muvelo
