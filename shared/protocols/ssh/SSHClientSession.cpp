#include "shared/protocols/ssh/SSHClientSession.h"

#include "shared/protocols/ssh/SSHIdentification.h"

#include <array>

namespace muvelo {

namespace {

constexpr uint8_t msgChannelData = 94;

std::optional<SSHSigningKey> signingKeyOf(const SSHClientConfiguration& configuration) {
    if (!configuration.privateKey) return std::nullopt;
    return SSHSigningKey(*configuration.privateKey);
}

[[noreturn]] void sessionViolation(std::string text) { throw SSHError(SSHError::ProtocolViolation{std::move(text)}); }

std::string messageText(uint8_t n, std::string_view after) { return "message " + std::to_string(n) + std::string(after); }

} // namespace

SSHClientSession::SSHClientSession(const SSHClientConfiguration& configuration)
    : purpose_(configuration.purpose),
      transport_(makeSSHIdentification(configuration.softwareVersion),
                 SSHHostKeyPolicy{configuration.pinnedHostKeys, configuration.acceptsAnyHostKey,
                                  configuration.purpose == SSHClientConfiguration::Purpose::fetchHostKey},
                 configuration.rekeyLimits, configuration.environment),
      authentication_(configuration.user, configuration.password, signingKeyOf(configuration)) {}

std::optional<SSHClientSession::Event> SSHClientSession::nextEvent() {
    try {
        return step();
    } catch (const SSHError&) {
        phase_ = Phase::finished;
        throw;
    }
}

std::optional<SSHClientSession::Event> SSHClientSession::step() {
    for (;;) {
        if (!events_.empty()) {
            Event event = std::move(events_.front());
            events_.pop_front();
            return event;
        }
        if (phase_ == Phase::finished) return std::nullopt;
        auto event = transport_.nextEvent();
        if (!event) return std::nullopt;
        handleTransportEvent(std::move(*event));
    }
}

void SSHClientSession::handleTransportEvent(SSHTransport::Event event) {
    if (auto* completed = std::get_if<SSHTransport::KeyExchangeCompleted>(&event)) {
        hostKey_ = completed->hostKey;
        if (!completed->initial) return;
        if (purpose_ == SSHClientConfiguration::Purpose::fetchHostKey) {
            transport_.disconnect({SSHDisconnectReason::byApplication}, "host key fetched");
            phase_ = Phase::finished;
            events_.push_back(HostKeyFetched{completed->hostKey});
            return;
        }
        phase_ = Phase::serviceRequest;
        events_.push_back(Established{completed->hostKey});
        transport_.send(SSHMessage{SSHMessage::ServiceRequest{"ssh-userauth"}}.encoded());
        return;
    }
    if (auto* payload = std::get_if<SSHTransport::Payload>(&event)) return handleMessage(std::move(payload->bytes));
    phase_ = Phase::finished;
    events_.push_back(std::get<SSHTransport::Disconnected>(event));
}

void SSHClientSession::setChannelDataSink(std::function<bool(uint32_t, SSHByteView)> sink) {
    channelDataSink_ = std::move(sink);
    if (!channelDataSink_) return transport_.setChannelDataSink(nullptr);
    transport_.setChannelDataSink([this](SSHByteView payload) { return takeChannelData(payload); });
}

bool SSHClientSession::takeChannelData(SSHByteView payload) {
    // Anything out of place or malformed takes the Message path, which refuses it.
    constexpr std::size_t head = 9;  // number, recipient channel, data length
    if (phase_ != Phase::authenticated || payload.size() < head) return false;
    SSHWireReader reader(payload.subspan(1));
    const auto recipient = reader.readUInt32();
    const auto count = reader.readUInt32();
    if (!recipient || !count || *count != payload.size() - head) return false;
    return channelDataSink_(*recipient, payload.subspan(head));
}

void SSHClientSession::handleMessage(Bytes payload) {
    const uint8_t n = payload.front();
    const bool expectingInfoRequest =
        authentication_.inFlight() == SSHAuthentication::Method::keyboardInteractive;
    auto decoded = SSHMessage::decodeTaking(std::move(payload), expectingInfoRequest);
    if (!decoded) throw SSHError(SSHError::MalformedMessage{n});
    const SSHMessage& message = *decoded;

    if (const auto* accept = message.as<SSHMessage::ServiceAccept>()) {
        if (accept->text != "ssh-userauth" || phase_ != Phase::serviceRequest) {
            sessionViolation("SERVICE_ACCEPT for " + accept->text + " out of place");
        }
        phase_ = Phase::authenticating;
        transport_.send(authentication_.start().encoded());
        return;
    }
    if (const auto* info = message.as<SSHMessage::ExtInfo>()) {
        extensions_ = info->extensions;
        events_.push_back(Extensions{extensions_});
        return;
    }
    if (const auto* request = message.as<SSHMessage::GlobalRequest>()) {
        if (phase_ != Phase::authenticated) sessionViolation("a global request before authentication");
        if (request->wantReply) transport_.send(SSHMessage{SSHMessage::RequestFailure{}}.encoded());
        return;
    }
    if (n == 51 || n == 52 || n == 53 || n == 60) {
        if (phase_ != Phase::authenticating) sessionViolation(messageText(n, " outside authentication"));
        return continueAuthentication(message);
    }
    if (n >= 80 && n <= 127) {
        if (phase_ != Phase::authenticated) sessionViolation(messageText(n, " before authentication"));
        events_.push_back(Message{std::move(*decoded)});
        return;
    }
    sessionViolation(messageText(n, " is not one a server sends"));
}

void SSHClientSession::continueAuthentication(const SSHMessage& message) {
    const Bytes noSession;
    const auto& sessionID = transport_.sessionID();
    auto step = authentication_.handle(message, sessionID ? SSHByteView(*sessionID) : SSHByteView(noSession),
                                       SSHExtension::serverSignatureAlgorithms(extensions_));
    if (auto* send = std::get_if<SSHAuthentication::Send>(&step)) {
        transport_.send(send->message.encoded());
    } else if (std::holds_alternative<SSHAuthentication::Succeeded>(step)) {
        phase_ = Phase::authenticated;
        events_.push_back(Authenticated{});
    }
}

void SSHClientSession::send(const SSHMessage& message) {
    if (phase_ != Phase::authenticated) throw SSHError::connectionClosed("the session is not authenticated");
    const Bytes payload = message.encoded();
    if (payload.front() < 80 || payload.front() > 127) {
        throw SSHError(SSHError::ProtocolViolation{messageText(payload.front(), " handed to the connection protocol")});
    }
    transport_.send(payload);
}

void SSHClientSession::sendChannelData(uint32_t recipientChannel, SSHByteView data) {
    if (phase_ != Phase::authenticated) throw SSHError::connectionClosed("the session is not authenticated");
    // The message's head on the stack: one allocation less per packet.
    std::array<uint8_t, 9> head{msgChannelData};
    const auto count = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) {
        head[1 + i] = static_cast<uint8_t>(recipientChannel >> (24 - 8 * i));
        head[5 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
    }
    transport_.send(head, data);
}

void SSHClientSession::disconnect(SSHDisconnectReason reason, std::string_view description) {
    transport_.disconnect(reason, description);
    phase_ = Phase::finished;
}

} // namespace muvelo
