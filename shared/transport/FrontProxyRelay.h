#pragma once

// A one-use loopback listener on 127.0.0.1 that joins the proxy's own local hop (which carries the
// proxy's TLS and layers) to a stream opened through a front proxy, and copies bytes both ways until both
// directions have ended or anything fails. Only the hop the caller announces is joined: any other local
// connection to the port is cancelled.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/Listener.h"
#include "platform/runtime/SerialQueue.h"

#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class FrontProxyRelay : public std::enable_shared_from_this<FrontProxyRelay> {
public:
    // Returns the relay listening, its endpoint set. Throws FrontProxyError relayFailed or the
    // cancellation error; a relay that was made has closed itself (which cancels the upstream). The
    // listening and join deadlines run on `clock`.
    static asio::awaitable<std::shared_ptr<FrontProxyRelay>> open(
        std::shared_ptr<platform::net::Connection> upstream, Bytes receivedAhead, double timeout,
        platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // 127.0.0.1 and the listening port.
    platform::net::Endpoint endpoint() const;
    // The caller's local hop to `endpoint()`; the join deadline starts now.
    void expect(std::shared_ptr<platform::net::Connection> hop);
    // Idempotent; never cancels the caller's hop.
    void close();

    FrontProxyRelay(std::shared_ptr<platform::net::Connection> upstream, Bytes receivedAhead, double timeout,
                    platform::runtime::Clock& clock);

private:
    void startListening(std::function<void(std::exception_ptr)> opened);
    void listenerStateChanged(platform::net::ListenerState state);
    void pairStrays();
    void join(std::shared_ptr<platform::net::Connection> accepted);
    void copy(std::shared_ptr<platform::net::Connection> source, std::shared_ptr<platform::net::Connection> target);
    void directionEnded(const std::shared_ptr<platform::net::Connection>& target);
    void closeOnQueue();

    platform::runtime::SerialQueue queue_;
    std::shared_ptr<platform::net::Listener> listener_;
    std::shared_ptr<platform::net::Connection> upstream_;
    Bytes receivedAhead_;
    double timeout_;
    platform::net::Endpoint endpoint_;
    std::function<void(std::exception_ptr)> opened_;
    std::shared_ptr<platform::net::Connection> expected_;
    std::optional<platform::runtime::WorkItem> joinDeadline_;
    std::shared_ptr<platform::net::Connection> accepted_;
    std::vector<std::shared_ptr<platform::net::Connection>> strays_;
    int finishedDirections_ = 0;
    bool isClosed_ = false;
    std::shared_ptr<FrontProxyRelay> keepAlive_;
};

} // namespace muvelo
