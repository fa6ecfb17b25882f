#pragma once

// A multiplexed UDP session of a proxy (Hysteria2, TUIC, MASQUE, HTTP/2 CONNECT-UDP) as the datagram
// pump's relay session. Dropping the last reference closes the session, so that its carrier can go idle
// and its destinations' streams are released even when a pump goes away without ending its tunnels.

#include "extension/udp/UDPRelayTunnel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace muvelo {

template <class Session>
class ClosingUDPRelaySession final : public MultiplexedUDPSession {
public:
    explicit ClosingUDPRelaySession(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    // The session's close() clears its handlers before it lets its destinations go.
    ~ClosingUDPRelaySession() override { session_->close(); }
    ClosingUDPRelaySession(const ClosingUDPRelaySession&) = delete;
    ClosingUDPRelaySession& operator=(const ClosingUDPRelaySession&) = delete;

    void setReceiver(Receiver receiver) override { session_->setReceiver(std::move(receiver)); }
    void setEndHandler(EndHandler handler) override { session_->setEndHandler(std::move(handler)); }
    void send(const Bytes& payload, const std::string& host, std::uint16_t port) override {
        session_->send(payload, host, port);
    }
    void close() override { session_->close(); }

private:
    const std::shared_ptr<Session> session_;
};

} // namespace muvelo
