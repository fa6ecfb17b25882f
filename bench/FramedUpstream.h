// An upstream the kernel cannot splice into, as a proxy's own framing makes one, for the relay
// benchmarks: a TCP connection with a protocol layer on top that passes the bytes on unchanged.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include "platform/net/Connection.h"
#include "platform/net/testing/PassThroughLayer.h"

namespace muvelo::bench {

// A ready connection to 127.0.0.1:`port` with the pass-through layer on top; none when it failed.
inline std::shared_ptr<platform::net::Connection> framedUpstream(std::uint16_t port) {
    namespace net = platform::net;
    auto connection =
        net::Connection::make(net::Endpoint::hostPort("127.0.0.1", port), net::testing::tcpWithPassThroughLayer());
    auto ready = std::make_shared<std::promise<bool>>();
    auto once = std::make_shared<std::once_flag>();
    connection->setStateUpdateHandler([ready, once](net::ConnectionState state) {
        using Kind = net::ConnectionState::Kind;
        if (state.kind == Kind::ready || state.kind == Kind::failed || state.kind == Kind::cancelled)
            std::call_once(*once, [&] { ready->set_value(state.kind == Kind::ready); });
    });
    // As the extension starts a proxy's connection: on the thread its I/O runs on.
    connection->start(connection->makeSameThreadQueue("com.ravik.Muvelo.bench.framed-upstream"));
    if (!ready->get_future().get()) return nullptr;
    connection->setStateUpdateHandler({});
    return connection;
}

}  // namespace muvelo::bench
