#pragma once

#include "platform/runtime/Clock.h"
#include "shared/transport/QUICProxyConnection.h"

#include <optional>
#include <utility>

namespace muvelo::transporttest {

// The platform's sockets with every QUIC connection's own waits on the real clock: for a test that
// moves only the rest of what its settings' clock times (the relay's hops and stop, heartbeats) and
// counts the wake-ups armed on it.
inline QUICProxyConnection::Sockets quicWaitsOnTheRealClock() {
    QUICProxyConnection::Sockets sockets = QUICProxyConnection::Sockets::platform();
    sockets.quic = [make = sockets.quic](platform::net::Endpoint endpoint, platform::quic::QuicOptions options,
                                         std::optional<platform::net::Interface> interface) {
        options.clock = &platform::runtime::Clock::system();
        return make(std::move(endpoint), std::move(options), std::move(interface));
    };
    return sockets;
}

} // namespace muvelo::transporttest
