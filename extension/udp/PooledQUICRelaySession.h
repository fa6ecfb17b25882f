#pragma once

// A UDP session of a pooled Hysteria2 or TUIC connection as the datagram pump's relay session. Dropping
// the last reference closes the session, so that its connection can go idle even when a pump goes away
// without ending its tunnels.

#include "extension/udp/UDPRelayTunnel.h"

#include <memory>
#include <utility>

namespace muvelo {

template <class Session>
class PooledQUICRelaySession final : public MultiplexedUDPSession {
public:
    explicit PooledQUICRelaySession(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    ~PooledQUICRelaySession() override { session_->close(); }
    PooledQUICRelaySession(const PooledQUICRelaySession&) = delete;
    PooledQUICRelaySession& operator=(const PooledQUICRelaySession&) = delete;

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
