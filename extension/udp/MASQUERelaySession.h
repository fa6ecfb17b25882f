#pragma once

// A MASQUE UDP session as the datagram pump's relay session. Dropping the last reference closes the
// session, so that its destinations' streams are released even when a pump goes away without ending its
// tunnels.

#include "extension/udp/UDPRelayTunnel.h"
#include "shared/transport/HTTP3ProxyConnection.h"

#include <memory>

namespace muvelo {

class MASQUERelaySession final : public MultiplexedUDPSession {
public:
    explicit MASQUERelaySession(std::shared_ptr<MASQUEUDPSession> session) : session_(std::move(session)) {}
    ~MASQUERelaySession() override;
    MASQUERelaySession(const MASQUERelaySession&) = delete;
    MASQUERelaySession& operator=(const MASQUERelaySession&) = delete;

    void setReceiver(Receiver receiver) override;
    void setEndHandler(EndHandler handler) override;
    void send(const Bytes& payload, const std::string& host, std::uint16_t port) override;
    void close() override;

private:
    const std::shared_ptr<MASQUEUDPSession> session_;
};

} // namespace muvelo
